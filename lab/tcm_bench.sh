#!/usr/bin/env bash
# Times the box wiring in the full-kernel lab, measured inside the guest:
#   - one box: from set-link-up until the box's request to the test address
#     is answered through the line;
#   - six boxes wired one after another on that line, each until its own
#     request works;
#   - one link check of six boxes on LINES lines (default 4): check-link once
#     per (line, box) pair, as the container monitor's check runs it.
# The boxes are stand-ins (lab/tcm_boxes.sh). The engine's start-event path
# is timed by kernel_lab_test (BoxLinks.MonitorWiresTheBoxesTheEngineStarts
# prints "engine start to a working line").
# The lines: eth3 with 10.99.3.50 and MAC-VLAN lines wan31... on it with
# .51..., all through ISP 3's plain gateway 10.99.3.1. Any full-kernel lab
# whose ISP 3 is untagged will do, e.g. the one kernel_lab_test uses:
#   QEL_LAB_KERNEL=uml QEL_LAB_NAME=qel-kern lab/lab.sh up --ports 3 --vlan 1:10,2:20.30 --pppoe 3
#   QEL_LAB_KERNEL=uml QEL_LAB_NAME=qel-kern lab/tcm_bench.sh [LINES]
# Leaves the box as it found it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lines=${1:-4}
[[ $lines =~ ^[1-6]$ ]] || { echo "usage: $0 [LINES 1-6]" >&2; exit 2; }
export QEL_LAB_KERNEL=${QEL_LAB_KERNEL:-uml}

"$here/lab.sh" exec bash -c '
. "$1"/lab/tcm_boxes.sh
script=$1/daemon/tcm/tcm.sh
lines=$2
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" "BEGIN { printf \"%.1f\", b - a }"; }
devs=(eth3)
for ((i = 1; i < lines; i++)); do devs+=("wan3$i"); done
trap "tcm_clean ${devs[*]}; for d in ${devs[*]:1}; do ip link del \$d 2>/dev/null; done; ip route del default via 10.99.3.1 dev eth3 2>/dev/null; ip addr flush dev eth3" EXIT
tcm_standin
tcm_line eth3 10.99.3.50/24 10.99.3.1
for ((i = 1; i < lines; i++)); do
  ip link add "wan3$i" link eth3 type macvlan mode bridge
  ip link set "wan3$i" up
  ip addr add "10.99.3.$((50 + i))/24" dev "wan3$i"
done
# up NAME DEVS: set-link-up, then waits for the box request to be answered.
up() {
  qel-networkd set-link-up "$1" "$2" "" >/dev/null 2>&1 || { echo "set-link-up $1 $2 failed" >&2; return 1; }
  for _ in $(seq 100); do tcm_in "$1" curl -s -m 5 -o /dev/null http://10.99.254.1/ && return 0; sleep 0.2; done
  echo "box $1 gets no answer" >&2
  return 1
}
for b in 1 2 3 4 5 6; do tcm_newbox "qel-box-b$b-1" >/dev/null; done
t0=$(now)
up qel-box-b1-1 eth3
t1=$(now)
echo "1 box on 1 line: $(secs "$t0" "$t1") s to a working line"
for b in 2 3 4 5 6; do up "qel-box-b$b-1" eth3; done
t2=$(now)
echo "6 boxes on 1 line: $(secs "$t0" "$t2") s to the sixth working line ($(secs "$t1" "$t2") s for boxes 2-6)"
if ((lines > 1)); then
  more=$(IFS=,; echo "${devs[*]:1}")
  t3=$(now)
  for b in 1 2 3 4 5 6; do qel-networkd set-link-up "qel-box-b$b-1" "$more" "" >/dev/null 2>&1; done
  echo "6 boxes onto $((lines - 1)) more lines: $(secs "$t3" "$(now)") s"
fi
# The link check: one check-link per (line, box) pair; every answer must be 0.
t4=$(now)
bad=0
for d in "${devs[@]}"; do
  for b in 1 2 3 4 5 6; do
    code=$(cd /tmp && bash -s check-link "qel-box-b$b-1" "$d" "" <"$script" 2>/dev/null)
    [ "$code" = "qel-box-b$b-1 0" ] || { echo "check-link qel-box-b$b-1 on $d: [$code]" >&2; bad=$((bad + 1)); }
  done
done
t5=$(now)
echo "link check, 6 boxes on $lines lines ($((6 * lines)) check-link runs): $(secs "$t4" "$t5") s, $bad not 0"
' tcm-bench "$(cd "$here/.." && pwd)" "$lines"
