#!/usr/bin/env python3
"""Answers ICMP echo requests to the test address late, in an ISP namespace.

The lab host has no netem: this gives a line any round trip a test needs.
Run it inside an ISP namespace whose kernel answers are off
(net.ipv4.icmp_echo_ignore_all=1, which --quiet-kernel sets and puts back at
exit); every echo request to ADDRESS gets its reply after the delay the
schedule gives for the moment it arrived, and a share of them (--loss) gets
none.

  isp_echo.py [--address A] [--schedule S] [--loss P] [--seconds N]
              [--quiet-kernel] [--ready FILE] [--stop FILE]

  --schedule  the delay in ms over time, as points SECONDS:MS joined by
              commas, straight between points and held after the last one:
              "0:600" a step to 600 ms at once; "0:0,2:900" a ramp from 0
              to 900 ms over 2 s (default "0:0")
  --loss      share of requests left unanswered, 0 to 1 (default 0)
  --seconds   answer for that long, then exit (default: until --stop exists
              or a signal)
  --ready     file written once the socket listens
Prints one line at the end: requests seen, answered, dropped.
"""
import argparse
import heapq
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import time


def parse_schedule(text):
    points = []
    for part in text.split(","):
        t, ms = part.split(":")
        points.append((float(t), float(ms) / 1000.0))
    points.sort()
    if not points:
        raise ValueError("empty schedule")
    return points


def delay_at(points, t):
    if t <= points[0][0]:
        return points[0][1]
    for (t0, d0), (t1, d1) in zip(points, points[1:]):
        if t <= t1:
            return d0 + (d1 - d0) * (t - t0) / (t1 - t0) if t1 > t0 else d1
    return points[-1][1]


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def reply_of(icmp):
    """The echo reply to an echo request (ICMP header and payload)."""
    body = bytes([0, 0, 0, 0]) + icmp[4:]
    c = checksum(body)
    return body[:2] + struct.pack("!H", c) + body[4:]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default="10.99.254.1")
    ap.add_argument("--schedule", default="0:0")
    ap.add_argument("--loss", type=float, default=0.0)
    ap.add_argument("--seconds", type=float, default=0.0)
    ap.add_argument("--quiet-kernel", action="store_true")
    ap.add_argument("--ready", default="")
    ap.add_argument("--stop", default="")
    a = ap.parse_args()
    points = parse_schedule(a.schedule)
    target = socket.inet_aton(a.address)

    restore = None
    if a.quiet_kernel:
        with open("/proc/sys/net/ipv4/icmp_echo_ignore_all") as f:
            restore = f.read().strip()
        subprocess.run(["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"], check=True)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))

    rx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    tx.bind((a.address, 0))  # replies come from the address asked
    if a.ready:
        with open(a.ready, "w") as f:
            f.write("ready\n")

    start = time.monotonic()
    pending = []  # (due, seq, destination, reply)
    seen = answered = dropped = 0
    n = 0
    try:
        while not stopping:
            now = time.monotonic()
            if a.seconds and now - start >= a.seconds:
                break
            if a.stop and os.path.exists(a.stop):
                break
            while pending and pending[0][0] <= now:
                _, _, dst, pkt = heapq.heappop(pending)
                try:
                    tx.sendto(pkt, (dst, 0))
                    answered += 1
                except OSError:
                    pass
            wait = 0.2
            if pending:
                wait = min(wait, max(0.0, pending[0][0] - now))
            try:
                ready, _, _ = select.select([rx], [], [], wait)
            except InterruptedError:
                continue
            if not ready:
                continue
            data, _ = rx.recvfrom(2048)
            got = time.monotonic()
            ihl = (data[0] & 0x0F) * 4
            if len(data) < ihl + 8 or data[16:20] != target:
                continue
            icmp = data[ihl:]
            if icmp[0] != 8 or icmp[1] != 0:
                continue  # not an echo request (our own replies come by too)
            seen += 1
            if a.loss > 0 and random.random() < a.loss:
                dropped += 1
                continue
            src = socket.inet_ntoa(data[12:16])
            n += 1
            heapq.heappush(pending, (got + delay_at(points, got - start), n, src, reply_of(icmp)))
    finally:
        if restore is not None:
            subprocess.run(["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=" + restore], check=False)
    print(f"echo requests {seen}, answered {answered}, dropped {dropped}, still pending {len(pending)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
