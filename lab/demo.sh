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

step "The box's NetworkManager devices"
box nmcli -t -f DEVICE,TYPE,STATE device

step "Daemon log (last 20 lines)"
"$LAB" daemon-log | tail -n 20

if [ $keep -eq 1 ]; then
  step "Left running: lab/lab.sh shell to look around, lab/lab.sh down to finish"
fi
