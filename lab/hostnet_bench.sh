#!/usr/bin/env bash
# Convergence time of the host network module in the lab: from the POST of N
# static MAC-VLAN lines on eth2 to a real tree that matches the desired tree,
# beside a plain shell script that makes the same devices with nmcli and
# waits for their addresses with ip. Prints both and their ratio, and the
# seconds from the POST until every line is connected (its first check
# passed) and has slots in the hash map of the mark-based balance: the
# moment the lines carry traffic. The daemon's side is looked at every 5 ms
# through its tree dumps (the map every 20 ms with iptables), the script's
# every 10 ms with ip. With QEL_BENCH_TIMELINE=FILE each line's moments
# (device, address, connected, in the map; seconds from the POST) go to
# FILE, and the daemon's log lines, each with the wall-clock time it was
# written (the POST's is in FILE), to FILE.log.
#   lab/hostnet_bench.sh [N...]        (default: 1 8 16 64)
# Uses the lab named by QEL_LAB_NAME (default qel-hostnet-bench), brought up
# here and taken down at the end; the daemon is $QEL_NETWORKD or
# build/bin/qel-networkd as for lab/lab.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QEL_LAB_NAME=${QEL_LAB_NAME:-qel-hostnet-bench}
# The lab's run directory, seen as /run/qel-lab inside the box.
QEL_LAB_DIR_HOST=${QEL_LAB_DIR:-/run/$QEL_LAB_NAME}
lab=$root/lab/lab.sh
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 8 16 64)

now() { date +%s.%N; }
box() { "$lab" exec "$@"; }
lines() {  # lines N: N static MAC-VLAN lines on eth2
  local n=$1 i out="["
  for ((i = 1; i <= n; i++)); do
    [ "$i" -gt 1 ] && out+=","
    out+="{\"cardName\":\"eth2\",\"v4Proto\":\"static\",\"ip\":\"10.99.2.$((9 + i))\",\"mask\":\"255.255.255.0\","
    out+="\"gateway\":\"10.99.2.1\",\"v6Proto\":\"none\",\"number\":$i}"
  done
  printf '%s]' "$out"
}
# Runs inside the box: posts a list (file argv[1]) and waits until the
# desired tree holds argv[2] nodes and the real tree matches it (addresses,
# gateway, method and state of every desired node, and no other real node).
# Prints the seconds from the POST to that moment. One process posts and
# looks every 5 ms over the control socket, so that a look costs no process
# start and the figure is the daemon's, not the looking's.
converge_py='
import json, re, socket, subprocess, sys, time, http.client

class Conn(http.client.HTTPConnection):
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect("/run/qel-networkd.sock")

def call(method, path, body=None):
    c = Conn("localhost", timeout=10)
    try:
        c.request(method, path, body=body)
        return json.loads(c.getresponse().read() or b"null")
    finally:
        c.close()

def tree(path):
    try:
        return call("GET", path).get("data") or {}
    except Exception:
        return None

def same(d, r):
    return (r is not None and sorted(r.get("ipv4Addrs") or []) == sorted(d.get("ipv4Addrs") or [])
            and r.get("gateway4") == d.get("gateway4") and r.get("ipv4Method") == d.get("ipv4Method")
            and r.get("state") == d.get("state"))

def map_marks():
    try:
        out = subprocess.run(["iptables", "-w", "-t", "mangle", "-S", "QEL_MARK_OUT_HASH_LINE_MAP"],
                             capture_output=True, text=True, timeout=10).stdout
    except Exception:
        return set()
    return {int(m, 16) for m in re.findall(r"--set-xmark (0x[0-9a-f]+)", out)}

body = open(sys.argv[1], "rb").read()
nodes = int(sys.argv[2])
lines = int(sys.argv[3]) if len(sys.argv) > 3 else 0
timeline = sys.argv[4] if len(sys.argv) > 4 else ""
t0 = time.monotonic()
call("POST", "/netconf/config", body)
deadline = t0 + 300
desire = None
converged = None
seen = {}   # (line, moment) -> seconds from the POST
names = {"wan%d" % i: i for i in range(1, lines + 1)}
next_map = 0.0
while True:
    now = time.monotonic() - t0
    if desire is None:
        d = tree("/reconcile/desire")
        if d is not None and len(d) == nodes:
            desire = d
    real = tree("/reconcile/real")
    if real is not None:
        for path, node in real.items():
            n = names.get(path.rsplit("/", 1)[-1])
            if n is None:
                continue
            seen.setdefault((n, "device"), now)
            if node.get("ipv4Addrs"):
                seen.setdefault((n, "address"), now)
            if node.get("ipv4Connected"):
                seen.setdefault((n, "connected"), now)
    if converged is None and desire is not None and real is not None:
        if all(same(v, real.get(k)) for k, v in desire.items()) and set(real) <= set(desire):
            converged = now
            if not lines:
                break
    if lines and now >= next_map:
        next_map = now + 0.02
        marks = map_marks()
        for n in names.values():
            if 0x10 + n in marks:
                seen.setdefault((n, "map"), now)
    if lines and converged is not None and all((n, m) in seen for n in names.values() for m in ("connected", "map")):
        break
    if time.monotonic() - t0 > 300:
        sys.exit("timeout waiting for convergence")
    time.sleep(0.005)
used = max([seen[k] for k in seen if k[1] in ("connected", "map")] or [converged])
if timeline:
    with open(timeline, "w") as f:
        f.write("# POST at %.3f (wall clock)\n" % (time.time() - (time.monotonic() - t0)))
        f.write("line device address connected map\n")
        for n in sorted(names.values()):
            f.write("wan%d %s\n" % (n, " ".join("%.3f" % seen[(n, m)] if (n, m) in seen else "-"
                                                 for m in ("device", "address", "connected", "map"))))
print("%.3f %.3f" % (converged, used), end="")
'
converge() {  # converge LIST NODES [LINES] -> seconds to converge [and to all connected and in the map]
  printf '%s' "$1" >"$QEL_LAB_DIR_HOST/bench-list.json"
  box python3 -c "$converge_py" /run/qel-lab/bench-list.json "$2" "${3:-0}" "${4:-}"
}

daemon_run() {  # daemon_run N -> "converged_s in_map_s"
  local n=$1 secs
  secs=$(converge "$(lines "$n")" $((n + 2)) "$n" ${QEL_BENCH_TIMELINE:+/run/qel-lab/bench-timeline})  # Host, eth2 and the N MAC-VLANs
  if [ -n "${QEL_BENCH_TIMELINE:-}" ]; then
    { echo "# $n lines"; cat "$QEL_LAB_DIR_HOST/bench-timeline"; } >>"$QEL_BENCH_TIMELINE"
  fi
  converge "[]" 1 >/dev/null
  echo "$secs"
}

shell_run() {  # shell_run N -> seconds
  local n=$1 t0 t1
  t0=$(now)
  box bash -c '
    n=$1
    for ((i = 1; i <= n; i++)); do
      nmcli connection add type macvlan con-name "bench-wan$i" ifname "wan$i" dev eth2 mode private \
        ipv4.method manual ipv4.addresses "10.99.2.$((9 + i))/24" ipv4.gateway 10.99.2.1 \
        ipv4.route-metric $((400 + i)) ipv6.method ignore >/dev/null
      nmcli connection up "bench-wan$i" >/dev/null
    done
    for ((i = 1; i <= n; i++)); do
      until ip -4 -o addr show dev "wan$i" 2>/dev/null | grep -q "10.99.2.$((9 + i))/24"; do sleep 0.01; done
      until ip -4 route show default dev "wan$i" 2>/dev/null | grep -q "via 10.99.2.1"; do sleep 0.01; done
    done' _ "$n"
  t1=$(now)
  box bash -c 'for c in $(nmcli -g NAME connection show | grep "^bench-wan"); do nmcli connection delete "$c" >/dev/null; done'
  awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.3f", a - b }'
}

stamper=
trap '[ -z "$stamper" ] || kill "$stamper" 2>/dev/null; "$lab" down >/dev/null 2>&1 || true' EXIT
"$lab" up --ports 2 >/dev/null
"$lab" daemon-start >/dev/null
if [ -n "${QEL_BENCH_TIMELINE:-}" ]; then
  : >"$QEL_BENCH_TIMELINE"
  # Each new line of the daemon's log with the time it appeared.
  python3 -u -c '
import sys, time
f = open(sys.argv[1])
f.seek(0, 2)
while True:
    line = f.readline()
    if line:
        sys.stdout.write("%.3f %s" % (time.time(), line))
    else:
        time.sleep(0.002)
' "$QEL_LAB_DIR_HOST/logs/qel-networkd.log" >"$QEL_BENCH_TIMELINE.log" &
  stamper=$!
fi
converge "[]" 1 >/dev/null
printf "%-4s %14s %14s %8s %18s\n" N "qel-networkd_s" "nmcli+ip_s" ratio "connected+map_s"
# Each side starts on a quiet box: the daemon's work behind a pass (its
# environment check, the refresh a few seconds later) is over first.
for n in "${counts[@]}"; do
  sleep 6
  read -r d m <<<"$(daemon_run "$n")"
  sleep 6
  s=$(shell_run "$n")
  printf "%-4s %14.2f %14.2f %8.2f %18.2f\n" "$n" "$d" "$s" "$(awk -v a="$d" -v b="$s" 'BEGIN { printf "%.3f", a / b }')" "$m"
done
"$lab" daemon-stop >/dev/null
