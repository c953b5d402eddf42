#!/usr/bin/env bash
# A burst of line lists, as a console or a script in a loop sends them: K
# POSTs of "/netconf/config" spread over S seconds, each moving one static
# MAC-VLAN line on eth2 to another address. Prints how many reconcile passes
# the burst cost and how long after the last POST its list was in force.
#   lab/burst_bench.sh [K] [S]          (default: 102 posts over 20 s)
# Uses the lab named by QEL_LAB_NAME (default qel-burst-bench), brought up
# here and taken down at the end; the daemon is $QEL_NETWORKD or
# build/bin/qel-networkd as for lab/lab.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QEL_LAB_NAME=${QEL_LAB_NAME:-qel-burst-bench}
lab=$root/lab/lab.sh
posts=${1:-102}
span=${2:-20}

box() { "$lab" exec "$@"; }
trap '"$lab" down >/dev/null 2>&1 || true' EXIT
"$lab" up --ports 2 >/dev/null
"$lab" daemon-start >/dev/null
passes_before=$("$lab" daemon-log | grep -c "Check environment" || true)

# The burst runs inside the box; it prints the second of its last POST and
# the address that POST asked for.
burst='
set -euo pipefail
posts=$1 span=$2
sock=/run/qel-networkd.sock
gap=$(awk -v s="$span" -v n="$posts" "BEGIN { printf \"%.3f\", s / n }")
for ((i = 1; i <= posts; i++)); do
  body=$(printf "[{\"cardName\":\"eth2\",\"v4Proto\":\"static\",\"ip\":\"10.99.2.%d\",\"mask\":\"255.255.255.0\",\"gateway\":\"10.99.2.1\",\"v6Proto\":\"none\",\"number\":1}]" $((10 + i % 80)))
  curl -s -m 30 --unix-socket $sock -X POST --data-binary "$body" http://localhost/netconf/config >/dev/null
  last=$(date +%s.%N)
  sleep "$gap"
done
echo "$last 10.99.2.$((10 + posts % 80))"
'
read -r t_last want < <(box bash -c "$burst" _ "$posts" "$span")
deadline=$(( $(date +%s) + 300 ))
until box ip -4 -o addr show dev wan1 2>/dev/null | grep -q " $want/24"; do
  [ "$(date +%s)" -lt "$deadline" ] || { echo "the last list never reached the host" >&2; exit 1; }
  sleep 0.05
done
t_done=$(date +%s.%N)
passes=$(( $("$lab" daemon-log | grep -c "Check environment" || true) - passes_before ))
printf "%-6s %-8s %-8s %s\n" posts span_s passes last_post_to_host_s
printf "%-6s %-8s %-8s %.2f\n" "$posts" "$span" "$passes" "$(awk -v a="$t_done" -v b="$t_last" 'BEGIN { print a - b }')"
"$lab" daemon-stop >/dev/null
