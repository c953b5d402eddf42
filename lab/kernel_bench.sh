#!/usr/bin/env bash
# Times the lab in both modes and one VLAN line in the full-kernel lab:
#   - start and stop of the namespace lab (3 ports);
#   - start of the full-kernel lab (guest boot, then the same lab inside it,
#     with ISP 1 on VLAN 10), its stop;
#   - one VLAN line (eth1.10 -> wan1, DHCP) posted to the daemon in the guest
#     until the line has its lease and the real tree shows it, timed inside
#     the guest.
#   lab/kernel_bench.sh [--skip-namespace]
# Brings up and takes down labs of its own (QEL_LAB_NAME qel-bench-*).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lab=$here/lab.sh
skip_ns=0
[ "${1:-}" != --skip-namespace ] || skip_ns=1

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

if [ $skip_ns -eq 0 ]; then
  export QEL_LAB_NAME=qel-bench-ns
  t0=$(now)
  "$lab" up --ports 3 >/dev/null
  t1=$(now)
  "$lab" down >/dev/null
  t2=$(now)
  echo "namespace lab: start $(secs "$t0" "$t1") s, stop $(secs "$t1" "$t2") s"
fi

export QEL_LAB_NAME=qel-bench-uml QEL_LAB_KERNEL=uml
trap '"$lab" down >/dev/null 2>&1 || true' EXIT
t0=$(now)
out=$("$lab" up --ports 2 --dhcp 1 --vlan 1:10)
t1=$(now)
boot=$(sed -n 's/.*guest booted in \([0-9.]*\) s.*/\1/p' <<<"$out")
echo "full-kernel lab: start $(secs "$t0" "$t1") s (guest boot ${boot:-?} s)"
"$lab" daemon-start >/dev/null
line='[{"cardName":"eth1","vlanID":"10","mac":"02:99:10:00:00:01","v4Proto":"dhcp","v6Proto":"none","number":1}]'
# Timed inside the guest: a command from the host costs more than the poll.
took=$("$lab" exec bash -c '
  sock=/run/qel-networkd.sock
  start=$(date +%s.%N)
  curl -s --unix-socket $sock -X POST --data-raw "$1" http://localhost/netconf/config >/dev/null
  for ((i = 0; i < 3000; i++)); do
    if curl -s --unix-socket $sock http://localhost/reconcile/real |
       grep -q "\"Host/eth1/eth1.10/wan1\":{[^}]*\"ipv4Addrs\":\[\"10.99.1.1"; then
      awk -v a="$start" -v b="$(date +%s.%N)" "BEGIN { printf \"%.1f\", b - a }"
      exit 0
    fi
    sleep 0.2
  done
  echo timeout; exit 1' vlan-bench "$line")
echo "full-kernel lab: one VLAN line (eth1.10 -> wan1, DHCP) converged in $took s"
t2=$(now)
"$lab" down >/dev/null
t3=$(now)
trap - EXIT
echo "full-kernel lab: stop $(secs "$t2" "$t3") s"
