#!/usr/bin/env bash
# The line probes' verdicts on slow and lossy lines. Three static lines at
# the probe defaults; ISP 1's kernel stops answering echo requests and
# lab/isp_echo.py answers them instead, late or not at all, as each case
# says. Per case it prints how often the daemon declared wan1 down and
# degraded while the case ran (from the daemon's log), and the round trips
# the prober saw (its status figures of the last 10 s at the end).
#   lab/probe_bench.sh [--hold SECONDS] [--steps "600 700"] [--loss SECONDS]
#                      [--runs N] [--cases "ramp step loss"]
#   ramp   the round trip rises from 0 to 900 ms over 2 s, held --hold s
#   step   it jumps at once to each of --steps ms (default 600), held --hold s
#   loss   20 % of the echo requests unanswered for --loss s (default 600)
#   --hold   seconds each slow case is held (default 40)
#   --runs   times each case runs (default 1)
# Between cases ISP 1 answers at once again and the line is left to come
# back up. Uses the lab named by QEL_LAB_NAME (default qel-probe-bench),
# brought up here and taken down at the end; the daemon is $QEL_NETWORKD or
# build/bin/qel-networkd as for lab/lab.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QEL_LAB_NAME=${QEL_LAB_NAME:-qel-probe-bench}
lab=$root/lab/lab.sh
hold=40 steps=600 loss=600 runs=1 cases="ramp step loss"
while [ $# -gt 0 ]; do
  case $1 in
    --hold) hold=$2; shift 2 ;;
    --steps) steps=$2; shift 2 ;;
    --loss) loss=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    *) echo "usage: $0 [--hold S] [--steps LIST] [--loss S] [--runs N] [--cases LIST]" >&2; exit 2 ;;
  esac
done
run=${QEL_LAB_DIR:-/run/$QEL_LAB_NAME}/probe-bench
# shellcheck source=lib/bench.sh
. "$root/lab/lib/bench.sh"

cleanup() {
  touch "$run/stop" 2>/dev/null || true
  sleep 0.5
  "$lab" daemon-stop >/dev/null 2>&1 || true
  "$lab" down >/dev/null 2>&1 || true
}
trap cleanup EXIT

"$lab" up --ports 3 --dhcp "" >/dev/null
rm -rf "$run"
mkdir -p "$run"
box python3 -c '
import json, sys
p = sys.argv[1]
c = json.load(open(p))
c.update({"enableReport": False, "enableTcpBalance": True, "enableUdpBalance": False, "enableDnsBalance": False})
for k in ("probeIntervalMs", "probeTimeoutMs", "probeDownRounds", "probeHoldSec", "probeTargets"):
    c.pop(k, None)
json.dump(c, open(p, "w"), indent=2)
' "$conf"
"$lab" daemon-start >/dev/null
api POST /netconf/config "$lines" >/dev/null

# wan1's IPv4 probe state as the status shows it ("" while not there yet).
probe_state() {
  api GET /report/status "" | python3 -c '
import json, sys
try:
    j = json.load(sys.stdin)
except ValueError:
    sys.exit(0)
for l in (j.get("data") or {}).get("Lines") or []:
    p = l.get("probe") or {}
    if l.get("ifname") == "wan1" and "ipv4" in p:
        f = p["ipv4"]
        print(f["state"], (f.get("last10s") or {}).get("rttMedianMs"), (f.get("last10s") or {}).get("lossPct"))
' 2>/dev/null || true
}
wait_up() {
  local deadline=$(( $(date +%s) + 180 ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    [ "$(probe_state | awk '{print $1}')" = up ] && return 0
    sleep 1
  done
  echo "wan1 never came up on its probes" >&2
  "$lab" daemon-log | grep -i "prober\|wan1" | tail -20 >&2
  return 1
}
log_lines() { "$lab" daemon-log | wc -l; }
count_since() {  # from pattern
  "$lab" daemon-log | tail -n +"$1" | grep -c "$2" || true
}

# One case: the responder with a schedule and loss for seconds.
summary=()
one() {  # label schedule loss seconds
  local label=$1 schedule=$2 lossp=$3 secs=$4 from ready=$run/ready
  wait_up
  sleep 12  # a clean 10 s window before the case
  from=$(( $(log_lines) + 1 ))
  rm -f "$ready"
  "$lab" isp 1 python3 "$root/lab/isp_echo.py" --quiet-kernel --schedule "$schedule" --loss "$lossp" \
    --seconds "$secs" --ready "$ready" >"$run/echo.out" 2>&1 &
  local pid=$!
  local t=0
  while [ ! -e "$ready" ] && [ $t -lt 100 ]; do sleep 0.1; t=$((t + 1)); done
  local seen
  sleep $(( secs > 5 ? secs - 5 : 0 ))
  seen=$(probe_state)
  wait "$pid" || true
  local downs degraded
  downs=$(count_since "$from" "wan1 IPv4: .* -> down")
  degraded=$(count_since "$from" "wan1 IPv4: .* -> degraded")
  local line
  line=$(printf "%-34s down %s, degraded %s; at its end: %s (state, rtt ms, loss %%); %s" \
    "$label" "$downs" "$degraded" "${seen:-?}" "$(tail -1 "$run/echo.out")")
  echo "$line"
  summary+=("$line")
}

for ((r = 1; r <= runs; r++)); do
  for c in $cases; do
    case $c in
      ramp) one "run $r: ramp 0->900 ms in 2 s, ${hold} s" "0:0,2:900" 0 "$hold" ;;
      step) for s in $steps; do one "run $r: step to $s ms, ${hold} s" "0:$s" 0 "$hold"; done ;;
      loss) one "run $r: 20 % loss, ${loss} s" "0:0" 0.2 "$loss" ;;
      *) echo "unknown case $c" >&2; exit 2 ;;
    esac
  done
done

echo "== summary"
printf "%s\n" "${summary[@]}"
