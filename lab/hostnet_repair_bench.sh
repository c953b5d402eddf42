#!/usr/bin/env bash
# Repair time of the host network module in the lab. A running three-line
# setup (a DHCP MAC-VLAN with a gateway on eth1, a static MAC-VLAN on eth2,
# the static port eth3) is broken one way at a time, by hand as an operator
# would, and the seconds until every line is back are taken: its address,
# its default route, its MAC, its profile, NetworkManager showing the device
# connected, and no stray device left on a managed port.
#   lab/hostnet_repair_bench.sh [BREAK...]   (default: all of them)
# A break that is not repaired within $QEL_REPAIR_LIMIT seconds (default
# 150) prints "> LIMIT"; the lines are then put back by a daemon restart
# before the next break. Before each break the lines stay as configured for
# $QEL_REPAIR_QUIET seconds (default 35: long enough for the daemon to make
# a calm pass after a repair), then for a random further 0 to
# $QEL_REPAIR_JITTER seconds (default 60), so that breaks fall at any point
# of the daemon's pass interval; the column "after_s" shows when the break
# came, counted from the first moment the lines were back. Uses the lab named by
# QEL_LAB_NAME (default qel-repair-bench), brought up here and taken down at
# the end; the daemon is $QEL_NETWORKD or build/bin/qel-networkd as for
# lab/lab.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QEL_LAB_NAME=${QEL_LAB_NAME:-qel-repair-bench}
QEL_LAB_DIR_HOST=${QEL_LAB_DIR:-/run/$QEL_LAB_NAME}
limit=${QEL_REPAIR_LIMIT:-150}
quiet=${QEL_REPAIR_QUIET:-35}
jitter=${QEL_REPAIR_JITTER:-60}
lab=$root/lab/lab.sh
box() { "$lab" exec "$@"; }

all=(address-deleted dhcp-address-flushed default-route-deleted link-down mac-changed profile-deleted
     link-deleted stray-macvlan)
breaks=("$@")
[ ${#breaks[@]} -gt 0 ] || breaks=("${all[@]}")

list='[{"cardName":"eth1","mac":"02:99:10:00:00:01","v4Proto":"dhcp","gateway":"10.99.1.1","v6Proto":"none","number":1},
{"cardName":"eth2","mac":"02:99:10:00:00:02","v4Proto":"static","ip":"10.99.2.10","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2},
{"cardName":"eth3","mac":"02:99:00:00:00:03","usePhysical":true,"v4Proto":"static","ip":"10.99.3.10","mask":"255.255.255.0","gateway":"10.99.3.1","v6Proto":"none","number":3}]'

# Runs inside the box. "ok" succeeds when every line is as configured;
# "break NAME" breaks it; "wait SECONDS [STEADY]" waits until ok has held
# for STEADY seconds and prints the seconds to the first ok, or fails.
inbox='
set -uo pipefail
line_ok() {  # DEV ADDRESS GATEWAY MAC
  ip -4 -o addr show dev "$1" 2>/dev/null | grep -q "inet $2" || return 1
  ip -4 route show default dev "$1" 2>/dev/null | grep -q "via $3 " || return 1
  ip -o link show dev "$1" | grep -q "link/ether $4 " || return 1
  [ "$(nmcli -g GENERAL.STATE device show "$1" 2>/dev/null)" = "100 (connected)" ] || return 1
  [ "$(nmcli -g GENERAL.CONNECTION device show "$1" 2>/dev/null)" = "zn-net-$1" ]
}
ok() {
  line_ok wan1 10.99.1.1 10.99.1.1 02:99:10:00:00:01 &&
    line_ok wan2 10.99.2.10/24 10.99.2.1 02:99:10:00:00:02 &&
    line_ok eth3 10.99.3.10/24 10.99.3.1 02:99:00:00:00:03 &&
    ! ip link show dev stray1 >/dev/null 2>&1
}
now() { date +%s.%N; }
case $1 in
  ok) ok ;;
  break)
    case $2 in
      address-deleted) ip addr del 10.99.3.10/24 dev eth3 ;;
      dhcp-address-flushed) ip -4 addr flush dev wan1 ;;
      default-route-deleted) ip -4 route del default dev wan1 ;;
      link-down) ip link set wan2 down ;;
      mac-changed) ip link set wan2 address 02:99:10:00:00:ff ;;
      profile-deleted) nmcli connection delete zn-net-eth3 >/dev/null ;;
      link-deleted) ip link del wan2 ;;
      stray-macvlan) ip link add stray1 link eth2 type macvlan mode private && ip link set stray1 up ;;
      *) echo "unknown break $2" >&2; exit 2 ;;
    esac ;;
  wait)
    t0=$(now) end=$(( $(date +%s) + $2 )) steady=${3:-0} first=
    while [ "$(date +%s)" -le "$end" ]; do
      if ok; then
        [ -n "$first" ] || first=$(now)
        if awk -v a="$(now)" -v b="$first" -v s="$steady" "BEGIN { exit !(a - b >= s) }"; then
          awk -v a="$first" -v b="$t0" "BEGIN { printf \"%.1f\", a - b }"
          exit 0
        fi
      else
        first=
      fi
      sleep 0.1
    done
    exit 1 ;;
esac
'
inbox() { box bash -c "$inbox" _ "$@"; }

post() {
  printf '%s' "$list" >"$QEL_LAB_DIR_HOST/repair-list.json"
  box curl -s -m 10 --unix-socket /run/qel-networkd.sock -X POST \
    --data-binary @/run/qel-lab/repair-list.json http://localhost/netconf/config >/dev/null
}

# Puts the lines back from scratch: a daemon restart over a box without the
# daemon's devices and profiles.
restore() {
  "$lab" daemon-stop >/dev/null || true
  box bash -c 'for c in $(nmcli -g NAME connection show | grep "^zn-net-"); do nmcli connection delete "$c"; done
    ip link del stray1; ip link del wan1; ip link del wan2; ip addr flush dev eth3' >/dev/null 2>&1 || true
  "$lab" daemon-start >/dev/null
  inbox wait 120 "$quiet" >/dev/null || { echo "the lines do not come back" >&2; exit 1; }
}

trap '"$lab" down >/dev/null 2>&1 || true' EXIT
"$lab" up --ports 3 --dhcp 1 >/dev/null
"$lab" daemon-start >/dev/null
post
inbox wait 120 "$quiet" >/dev/null || { echo "the lines do not come up" >&2; exit 1; }
printf "%-24s %8s %10s\n" break after_s repair_s
for b in "${breaks[@]}"; do
  extra=$((RANDOM % (jitter + 1)))
  sleep "$extra"
  inbox break "$b"
  if secs=$(inbox wait "$limit" "$quiet"); then
    printf "%-24s %8s %10s\n" "$b" "$((quiet + extra))" "$secs"
  else
    printf "%-24s %8s %10s\n" "$b" "$((quiet + extra))" "> $limit"
    restore
  fi
done
"$lab" daemon-stop >/dev/null
