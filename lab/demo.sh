#!/usr/bin/env bash
# Demo of qel-networkd in the lab: brings up the stand-in box with its ISPs,
# starts the daemon there, asks it for its version over its control socket,
# shows its log and takes everything down again.
#   lab/demo.sh [--keep]     --keep leaves the lab and the daemon running
# The daemon binary: $QEL_NETWORKD, else $QEL_BIN_DIR/qel-networkd, else
# build/bin/qel-networkd.
set -euo pipefail
LAB=$(cd "$(dirname "$0")" && pwd)/lab.sh
keep=0
[ "${1:-}" = --keep ] && keep=1

if [ -t 1 ]; then
  step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  step() { printf '\n== %s\n' "$*"; }
fi
box() { "$LAB" exec "$@"; }
api() { box curl -sS --max-time 5 --unix-socket /run/qel-networkd.sock "http://localhost$1"; echo; }

root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${QEL_NETWORKD:-}" ] && [ -z "${QEL_BIN_DIR:-}" ]; then
  step "Building qel-networkd"
  cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
  ninja -C "$root/build" qel-networkd qelnetconf
fi

if [ $keep -eq 0 ]; then
  trap 'step "Taking the lab down"; "$LAB" down' EXIT
fi

step "Bringing up the lab: the box, three ISPs, NetworkManager in the box"
"$LAB" up --ports 3
"$LAB" status

step "Starting qel-networkd serve in the box"
"$LAB" daemon-start

step "GET /version over /run/qel-networkd.sock"
api /version

step "Posting three lines: DHCP MAC-VLAN on eth1, static MAC-VLAN on eth2, static on the eth3 port itself"
lines='[
 {"cardName":"eth1","v4Proto":"dhcp","gateway":"10.99.1.1","v6Proto":"none","number":1},
 {"cardName":"eth2","v4Proto":"static","ip":"10.99.2.20","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2},
 {"cardName":"eth3","usePhysical":true,"v4Proto":"static","ip":"10.99.3.30","mask":"255.255.255.0","gateway":"10.99.3.1","v6Proto":"none","number":3}
]'
box curl -sS --max-time 5 --unix-socket /run/qel-networkd.sock -X POST --data "$lines" http://localhost/netconf/config; echo

step "Waiting for the host to match the desired tree"
# The devices exist and hold their addresses once wan1 has its lease.
for _ in $(seq 60); do
  if box ip -4 -br addr show wan1 2>/dev/null | grep -q 10.99.1. &&
     box ip -4 -br addr show wan2 2>/dev/null | grep -q 10.99.2.20; then break; fi
  sleep 1
done

step "Desired tree (GET /reconcile/desire)"
api /reconcile/desire | jq -c '.data | to_entries[] | {path: .key, type: .value.type, number: .value.number}'

sleep 6  # the reconciler refreshes the real tree a few seconds after a pass
step "Real tree (GET /reconcile/real)"
api /reconcile/real | jq -c '.data | to_entries[] | {path: .key, state: .value.state, ipv4: .value.ipv4Addrs, gw: .value.gateway4}'

step "NetworkManager profiles made by the daemon"
box nmcli -t -f NAME,TYPE,DEVICE connection show

step "Addresses and default routes in the box (metric = line number + 400)"
box ip -br addr
box ip route show default

step "Reaching the ISPs' test server through each line"
for dev in wan1 wan2 eth3; do
  printf '%s -> ' "$dev"
  box curl -sS --max-time 3 --interface "$dev" "http://10.99.254.1/" || echo "(no answer)"
done

step "Line status from the connectivity checks (qel-networkd status)"
# Each line probes the test server through its own device; the public
# address is what its ISP saw.
for _ in $(seq 30); do
  n=$(box qel-networkd status --json 2>/dev/null | jq '[.data.Lines[]? | select(.connected)] | length' 2>/dev/null || echo 0)
  [ "${n:-0}" -ge 3 ] && break
  sleep 1
done
box qel-networkd status

step "Daemon log (last 20 lines)"
"$LAB" daemon-log | tail -n 20

if [ $keep -eq 1 ]; then
  step "Left running: lab/lab.sh shell to look around, lab/lab.sh down to finish"
fi
