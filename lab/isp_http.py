#!/usr/bin/env python3
"""Test server of a lab ISP: answers every HTTP request with the caller's
address and port as "ADDRESS:PORT\n" ("[ADDRESS]:PORT\n" for an IPv6
caller), the way a public "what is my address" service does. Listens on
every address of its network namespace (IPv4 and IPv6), which holds only lab
addresses."""
import argparse
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    server_version = "qel-lab-isp/1"

    def answer(self, with_body=True):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        host, port = self.client_address[0], self.client_address[1]
        if ":" in host:
            host = f"[{host}]"
        body = f"{host}:{port}\n".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body:
            self.wfile.write(body)

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def do_HEAD(self):
        self.answer(with_body=False)

    def log_message(self, fmt, *args):
        sys.stderr.write(f"{self.server.name}: {self.client_address[0]} {fmt % args}\n")
        sys.stderr.flush()


class Server4(ThreadingHTTPServer):
    daemon_threads = True
    address_family = socket.AF_INET


class Server6(Server4):
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", default="isp")
    parser.add_argument("--port", type=int, default=80)
    args = parser.parse_args()
    servers = [Server4(("0.0.0.0", args.port), Handler), Server6(("::", args.port), Handler)]
    for s in servers:
        s.name = args.name
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(f"{args.name}: serving on port {args.port}", file=sys.stderr, flush=True)
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
