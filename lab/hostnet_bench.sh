#!/usr/bin/env bash
# Convergence time of the host network module in the lab: from the POST of N
# static MAC-VLAN lines on eth2 to a real tree that matches the desired tree,
# beside a plain shell script that makes the same devices with nmcli and
# waits for their addresses with ip. Prints both and their ratio.
#   lab/hostnet_bench.sh [N...]        (default: 1 8 16)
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
[ ${#counts[@]} -gt 0 ] || counts=(1 8 16)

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
# Runs inside the box: posts a list (file $1) and waits until the desired
# tree holds $2 nodes and the real tree matches it (addresses, gateway,
# method and state of every desired node, and no other real node). Prints
# the seconds from the POST to that moment.
converge_script='
set -euo pipefail
list=$1 nodes=$2
sock=/run/qel-networkd.sock
get() { curl -s -m 10 --unix-socket $sock "http://localhost$1"; }
pending() {
  local d r
  d=$(get /reconcile/desire) && r=$(get /reconcile/real) || { echo -1; return; }
  jq -n --argjson d "$d" --argjson r "$r" "
    (\$d.data // {}) as \$D | (\$r.data // {}) as \$R |
    if (\$D | length) != $nodes then -1 else
    ([\$D | to_entries[] | select(.key as \$k | \$R[\$k] == null
        or (\$R[\$k].ipv4Addrs | sort) != (.value.ipv4Addrs | sort)
        or \$R[\$k].gateway4 != .value.gateway4 or \$R[\$k].ipv4Method != .value.ipv4Method
        or \$R[\$k].state != .value.state)] | length)
    + ([\$R | keys[] | select(\$D[.] == null)] | length) end" 2>/dev/null || echo -1
}
t0=$(date +%s.%N)
curl -s -m 10 --unix-socket $sock -X POST --data-binary @"$list" http://localhost/netconf/config >/dev/null
deadline=$(( $(date +%s) + 300 ))
until [ "$(pending)" = 0 ]; do
  [ "$(date +%s)" -lt "$deadline" ] || { echo "timeout waiting for convergence" >&2; exit 1; }
  sleep 0.05
done
t1=$(date +%s.%N)
awk -v a="$t1" -v b="$t0" "BEGIN { printf \"%.3f\", a - b }"
'
converge() {  # converge LIST NODES -> seconds
  printf '%s' "$1" >"$QEL_LAB_DIR_HOST/bench-list.json"
  box bash -c "$converge_script" _ /run/qel-lab/bench-list.json "$2"
}

daemon_run() {  # daemon_run N -> seconds
  local n=$1 secs
  secs=$(converge "$(lines "$n")" $((n + 2)))  # Host, eth2 and the N MAC-VLANs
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
      until ip -4 -o addr show dev "wan$i" 2>/dev/null | grep -q "10.99.2.$((9 + i))/24"; do sleep 0.05; done
      until ip -4 route show default dev "wan$i" 2>/dev/null | grep -q "via 10.99.2.1"; do sleep 0.05; done
    done' _ "$n"
  t1=$(now)
  box bash -c 'for c in $(nmcli -g NAME connection show | grep "^bench-wan"); do nmcli connection delete "$c" >/dev/null; done'
  awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.3f", a - b }'
}

trap '"$lab" down >/dev/null 2>&1 || true' EXIT
"$lab" up --ports 2 >/dev/null
"$lab" daemon-start >/dev/null
converge "[]" 1 >/dev/null
printf "%-4s %14s %14s %8s\n" N "qel-networkd_s" "nmcli+ip_s" ratio
for n in "${counts[@]}"; do
  d=$(daemon_run "$n")
  s=$(shell_run "$n")
  printf "%-4s %14.2f %14.2f %8.2f\n" "$n" "$d" "$s" "$(awk -v a="$d" -v b="$s" 'BEGIN { printf "%.3f", a / b }')"
done
"$lab" daemon-stop >/dev/null
