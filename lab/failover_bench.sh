#!/usr/bin/env bash
# Failover with real traffic: a client in the box opens a new TCP connection
# to the test address every 20 ms over three static lines; each ISP records
# the time of every SYN that arrives through it. Line 2's upstream is cut
# (lab isp-cut: carrier and address stay) and restored, COUNT times per
# setting; per cut it prints the time from the cut to the last new
# connection's SYN that reached ISP 2 (retransmissions of connections begun
# before are left out), and from the restore to the first one again.
# Settings:
#   marks   the mark-based balance, line probes at their defaults
#   ecmp    the ECMP balance, line probes at their defaults
#   off     the mark-based balance, probes off (probeIntervalMs 0),
#           connCheckIntervalSec 10: the behaviour without the probes
# Then line 3's carrier is lost (the ISP's end of the veth goes down) COUNT
# times in the mark-based balance: time from the loss to the last SYN the
# box routed out by wan3.
#   lab/failover_bench.sh [--cuts COUNT] [--settings "marks ecmp off"]
#                         [--carrier COUNT] [--flap SECONDS] [--blips COUNT]
#   --cuts     cuts per setting (default 20)
#   --carrier  carrier losses (default: as --cuts; 0 skips them)
#   --flap     20 % random loss on line 1 for SECONDS (default 0: skipped):
#              how often it was declared down and degraded
#   --blips    then COUNT times: 100 % loss on line 1 for 1 s, once a minute
# Uses the lab named by QEL_LAB_NAME (default qel-failover-bench), brought up
# here and taken down at the end; the daemon is $QEL_NETWORKD or
# build/bin/qel-networkd as for lab/lab.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QEL_LAB_NAME=${QEL_LAB_NAME:-qel-failover-bench}
lab=$root/lab/lab.sh
cuts=20 carrier="" flap=0 blips=0 settings="marks ecmp off"
while [ $# -gt 0 ]; do
  case $1 in
    --cuts) cuts=$2; shift 2 ;;
    --carrier) carrier=$2; shift 2 ;;
    --flap) flap=$2; shift 2 ;;
    --blips) blips=$2; shift 2 ;;
    --settings) settings=$2; shift 2 ;;
    *) echo "usage: $0 [--cuts N] [--settings LIST] [--carrier N] [--flap SECONDS] [--blips N]" >&2; exit 2 ;;
  esac
done
carrier=${carrier:-$cuts}
run=${QEL_LAB_DIR:-/run/$QEL_LAB_NAME}/failover-bench
# shellcheck source=lib/bench.sh
. "$root/lab/lib/bench.sh"
isp() { local n=$1; shift; "$lab" isp "$n" "$@"; }
now() { date +%s.%N; }

cleanup() {
  touch "$run/stop" 2>/dev/null || true
  sleep 0.5
  "$lab" daemon-stop >/dev/null 2>&1 || true
  "$lab" down >/dev/null 2>&1 || true
}
trap cleanup EXIT

# Records the time of each new connection's SYN to the test address seen on
# a device of the namespace it runs in, one per line in argv[2], until
# argv[3] exists. A retransmitted SYN (same source address and port within
# 5 s) is no new connection: its route was chosen before.
sniffer='
import os, socket, struct, sys, time
dev, out, stop = sys.argv[1:4]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
s.bind((dev, 0))
s.settimeout(0.2)
dst = socket.inet_aton("10.99.254.1")
seen = {}
with open(out, "a", buffering=1) as f:
    while not os.path.exists(stop):
        try:
            pkt = s.recv(128)
        except socket.timeout:
            continue
        except OSError:  # the device is down for a while
            time.sleep(0.05)
            continue
        t = time.time()
        ip = pkt[14:]
        if len(ip) < 40 or ip[9] != 6 or ip[16:20] != dst:
            continue
        tcp = ip[(ip[0] & 15) * 4:]
        if struct.unpack("!H", tcp[2:4])[0] == 5201 and tcp[13] & 0x12 == 0x02:
            key = ip[12:16] + tcp[0:2]
            if t - seen.get(key, 0.0) > 5.0:
                f.write(f"{t:.6f}\n")
            seen[key] = t
            if len(seen) > 100000:
                seen = {k: v for k, v in seen.items() if t - v <= 5.0}
'
# The box-side count of SYNs routed out by a line, with the time it last
# grew, polled every 10 ms until argv[2] exists: for a line without carrier,
# whose packets no device tap sees.
poller='
import os, subprocess, sys, time
dev, stop, out = sys.argv[1:4]
last, last_t = None, 0.0
with open(out, "a", buffering=1) as f:
    while not os.path.exists(stop):
        text = subprocess.run(["iptables", "-w", "-t", "mangle", "-L", "POSTROUTING", "-v", "-n", "-x"], capture_output=True, text=True).stdout
        t = time.time()
        for l in text.splitlines():
            if "qel-syn-count" in l and f" {dev} " in l:
                n = int(l.split()[0])
                if n != last:
                    if last is not None:
                        f.write(f"{t:.6f} {n}\n")
                    last = n
                break
        time.sleep(0.01)
'
# The client: a new connection every 20 ms, each given up after a second, to
# port 5201 (the ISP refuses it): the HTTP checks' SYNs (port 80) leave by
# their line whatever the balance says and are not counted.
client='
import os, socket, sys, time
stop = sys.argv[1]
open_, nxt = [], time.monotonic()
while not os.path.exists(stop):
    now = time.monotonic()
    while open_ and now - open_[0][1] > 1.0:
        open_.pop(0)[0].close()
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("10.99.254.1", 5201))
    open_.append((s, now))
    nxt += 0.02
    time.sleep(max(0.0, nxt - time.monotonic()))
'

"$lab" up --ports 3 --dhcp "" >/dev/null
rm -rf "$run"
mkdir -p "$run"
# The run directory is /run/qel-lab inside the box.
inbox=/run/qel-lab/failover-bench
count_rule() { echo "POSTROUTING -o wan$1 -p tcp --syn -d 10.99.254.1 --dport 5201 -m comment --comment qel-syn-count"; }
for n in 1 2 3; do
  "$lab" isp-restore "$n" >/dev/null
  isp "$n" ip link set box up
  # shellcheck disable=SC2046
  while box iptables -w -t mangle -D $(count_rule "$n") 2>/dev/null; do :; done
  # shellcheck disable=SC2046
  box iptables -w -t mangle -I $(count_rule "$n")
done

configure() {  # probeIntervalMs connCheckIntervalSec balanceMode
  box python3 -c '
import json, sys
p, probe, check, mode = sys.argv[1:5]
c = json.load(open(p))
c.update({"enableReport": False, "enableTcpBalance": True, "enableUdpBalance": False,
          "enableDnsBalance": False, "flushDeadLineConns": True, "balanceMode": ""})
for k, v in (("probeIntervalMs", probe), ("connCheckIntervalSec", check)):
    if v: c[k] = int(v)
    else: c.pop(k, None)
json.dump(c, open(p, "w"), indent=2)
' "$conf" "$1" "$2" "$3"
  "$lab" daemon-stop >/dev/null 2>&1 || true
  "$lab" daemon-start >/dev/null
  api POST /netconf/config "$lines" >/dev/null
  # The mode is switched through the API, which takes the other mode's
  # balance away (a start in a mode leaves the other's in place).
  if [ "$3" = ecmp ]; then
    box sysctl -qw net.ipv4.fib_multipath_hash_policy=1
    api POST /flowcontrol/set_lbs_mode '{"mode":"ecmp"}' >/dev/null
  else
    api POST /flowcontrol/set_lbs_mode '{"mode":"iptables"}' >/dev/null
  fi
  # Settled: every line gets new connections.
  local deadline=$(( $(date +%s) + 120 ))
  while :; do
    local t0; t0=$(now)
    sleep 3
    local ok=1
    for n in 1 2 3; do
      [ "$(syns_between "$run/isp$n.syn" "$t0" "$(now)")" -gt 0 ] || ok=0
    done
    [ $ok = 1 ] && break
    [ "$(date +%s)" -lt "$deadline" ] || { echo "the balance never settled ($4)" >&2; "$lab" daemon-log | tail -40 >&2; exit 1; }
  done
}
syns_between() { awk -v a="$2" -v b="$3" '$1 > a && $1 <= b { n++ } END { print n + 0 }' "$1"; }
last_between() { awk -v a="$2" -v b="$3" '$1 > a && $1 <= b { t = $1 } END { printf "%.6f\n", t }' "$1"; }
first_after() { awk -v a="$2" '$1 > a { print $1; exit }' "$1"; }
# Waits until file gets no entry for quiet seconds (at most limit).
wait_quiet() {
  local file=$1 quiet=$2 limit=$3 start; start=$(date +%s)
  while [ $(( $(date +%s) - start )) -lt "$limit" ]; do
    local t0; t0=$(now)
    sleep "$quiet"
    [ "$(syns_between "$file" "$t0" "$(now)")" -eq 0 ] && return 0
  done
  return 1
}
wait_syn_after() {  # file time limit
  local start; start=$(date +%s)
  while [ $(( $(date +%s) - start )) -lt "$3" ]; do
    [ -n "$(first_after "$1" "$2")" ] && return 0
    sleep 0.5
  done
  return 1
}
stats() {  # label values...
  local label=$1; shift
  printf "%s\n" "$@" | sort -g | awk -v l="$label" '
    { v[NR] = $1 } END {
      if (NR == 0) { printf "%-34s no figures\n", l; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-34s n=%d median %.3f s, worst %.3f s, best %.3f s\n", l, NR, m, v[NR], v[1] }'
}

for n in 1 2 3; do
  isp "$n" python3 -c "$sniffer" box "$run/isp$n.syn" "$run/stop" &
done
box python3 -c "$client" "$inbox/stop" &
sleep 1

summary=()
for setting in $settings; do
  case $setting in
    marks) configure "" "" "" marks ;;
    ecmp) configure "" "" ecmp ecmp ;;  # started in the mark mode, switched
    off) configure 0 10 "" off ;;
    *) echo "unknown setting $setting" >&2; exit 2 ;;
  esac
  echo "== $setting"
  printf "%-4s %-12s %s\n" cut cut_to_last restore_to_first
  down=() back=()
  for ((i = 1; i <= cuts; i++)); do
    t_cut=$(now)
    "$lab" isp-cut 2 >/dev/null
    if ! wait_quiet "$run/isp2.syn" 3 120; then echo "$i: line 2 kept its connections" >&2; continue; fi
    last=$(last_between "$run/isp2.syn" "$t_cut" "$(now)")
    d=$(awk -v a="$last" -v b="$t_cut" 'BEGIN { printf "%.3f", (a > b ? a - b : 0) }')
    t_restore=$(now)
    "$lab" isp-restore 2 >/dev/null
    if wait_syn_after "$run/isp2.syn" "$t_restore" 180; then
      b=$(awk -v a="$(first_after "$run/isp2.syn" "$t_restore")" -v b="$t_restore" 'BEGIN { printf "%.3f", a - b }')
    else
      b=never
    fi
    printf "%-4s %-12s %s\n" "$i" "$d" "$b"
    down+=("$d")
    [ "$b" != never ] && back+=("$b")
    sleep 2
  done
  summary+=("$(stats "$setting: cut to last SYN" "${down[@]}")")
  summary+=("$(stats "$setting: restore to first SYN" "${back[@]}")")
  if [ "$setting" = marks ] && [ "$carrier" -gt 0 ]; then
    echo "== carrier loss (marks)"
    box python3 -c "$poller" wan3 "$inbox/poll-stop" "$inbox/wan3.out" &
    sleep 1
    losses=()
    for ((i = 1; i <= carrier; i++)); do
      t_loss=$(now)
      isp 3 ip link set box down
      sleep 4
      last=$(last_between "$run/wan3.out" "$t_loss" "$(now)")
      d=$(awk -v a="$last" -v b="$t_loss" 'BEGIN { printf "%.3f", (a > b ? a - b : 0) }')
      printf "%-4s %s\n" "$i" "$d"
      losses+=("$d")
      isp 3 ip link set box up
      wait_syn_after "$run/isp3.syn" "$(now)" 120 || echo "$i: line 3 never came back" >&2
      sleep 2
    done
    touch "$run/poll-stop"
    summary+=("$(stats "carrier loss: loss to last SYN" "${losses[@]}")")
  fi
done

if [ "$flap" -gt 0 ] || [ "$blips" -gt 0 ]; then
  configure "" "" "" flap
  log_from=$("$lab" daemon-log | wc -l)
  if [ "$flap" -gt 0 ]; then
    echo "== 20 % loss on line 1 for $flap s"
    isp 1 iptables -w -I INPUT -d 10.99.254.1 -m statistic --mode random --probability 0.2 -j DROP
    sleep "$flap"
    isp 1 iptables -w -D INPUT -d 10.99.254.1 -m statistic --mode random --probability 0.2 -j DROP
    verdicts=$("$lab" daemon-log | tail -n +"$log_from" | grep -c "wan1 IPv4: .* -> down" || true)
    degraded=$("$lab" daemon-log | tail -n +"$log_from" | grep -c "wan1 IPv4: .* -> degraded" || true)
    summary+=("20 % loss for $flap s: declared down $verdicts times, degraded $degraded times")
  fi
  if [ "$blips" -gt 0 ]; then
    echo "== 100 % loss on line 1 for 1 s, once a minute, $blips times"
    log_from=$("$lab" daemon-log | wc -l)
    for ((i = 1; i <= blips; i++)); do
      "$lab" isp-cut 1 >/dev/null
      sleep 1
      "$lab" isp-restore 1 >/dev/null
      sleep 59
    done
    downs=$("$lab" daemon-log | tail -n +"$log_from" | grep -c "wan1 IPv4: .* -> down" || true)
    ups=$("$lab" daemon-log | tail -n +"$log_from" | grep -c "wan1 IPv4: down -> up" || true)
    summary+=("1 s blips x $blips: declared down $downs times, up again $ups times")
  fi
fi

echo "== summary"
printf "%s\n" "${summary[@]}"
