#!/usr/bin/env bash
# Times PPPoE lines posted to the daemon in the full-kernel lab: for each
# count N (default 1 4 16), N lines over MAC-VLANs of eth3 dial ISP 3's
# access concentrator (user3 / pass3). Prints per count:
#   - wall: from the POST until the real tree shows every session connected
#     (the tree dump is polled: it is cheaper than the status answer, which
#     reads the dial logs of every line that is down);
#   - dial: per line, from pppd's first log line to its "local  IP address"
#     line (pppd's IPCP done), as the dial logs show them; min / median / max.
# Both are timed inside the guest (a command from the host costs more than
# the poll). The lines are removed again between counts.
#   lab/ppp_bench.sh [N...]        (run under the lab lock: flock /tmp/qel-lab.lock)
# Brings up and takes down a lab of its own (QEL_LAB_NAME qel-bench-ppp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lab=$here/lab.sh
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 4 16)
for n in "${counts[@]}"; do
  [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le 16 ] || { echo "counts are 1..16 (the concentrator's limit)" >&2; exit 1; }
done

export QEL_LAB_NAME=qel-bench-ppp QEL_LAB_KERNEL=uml
trap '"$lab" down >/dev/null 2>&1 || true' EXIT
"$lab" up --ports 3 --dhcp "" --pppoe 3 >/dev/null
"$lab" daemon-start --reconcile-interval 16 >/dev/null

for n in "${counts[@]}"; do
  list="["
  for ((i = 1; i <= n; i++)); do
    num=$((40 + i))
    [ "$i" -eq 1 ] || list+=","
    list+="{\"cardName\":\"eth3\",\"mac\":\"02:99:10:00:04:$(printf '%02x' "$i")\",\"v4Proto\":\"none\",\"v6Proto\":\"none\","
    list+="\"account\":\"user3\",\"password\":\"pass3\",\"number\":$num}"
  done
  list+="]"
  out=$("$lab" exec bash -c '
    sock=/run/qel-networkd.sock n=$1 list=$2
    rm -f /var/log/qel-network/ppp/pppd-4[0-9].log /var/log/qel-network/ppp/pppd-5[0-9].log
    declare -A first done_at
    now() { date +%s%N; }
    start=$(now)
    curl -s -o /dev/null --unix-socket $sock --data-raw "$list" http://localhost/netconf/config
    wall=
    for ((k = 0; k < 6000; k++)); do
      t=$(now)
      for ((i = 1; i <= n; i++)); do
        f=/var/log/qel-network/ppp/pppd-$((40 + i)).log
        [ -s "$f" ] || continue
        [ -n "${first[$i]:-}" ] || first[$i]=$t
        [ -n "${done_at[$i]:-}" ] || ! grep -q "local  IP address" "$f" || done_at[$i]=$t
      done
      if [ -z "$wall" ]; then
        c=$(curl -s --unix-socket $sock http://localhost/reconcile/real |
          grep -o -E "/ppp[0-9]+\":\{[^}]*\"ipv4Connected\":true" | wc -l)
        [ "$c" -lt "$n" ] || wall=$(( (t - start) / 1000000 ))
      fi
      if [ -n "$wall" ] && [ ${#done_at[@]} -ge "$n" ]; then break; fi
      sleep 0.5
    done
    dials=()
    for ((i = 1; i <= n; i++)); do
      [ -n "${done_at[$i]:-}" ] && dials+=($(( (done_at[$i] - first[$i]) / 1000000 )))
    done
    echo "${wall:-timeout} ${#dials[@]} $(printf "%s\n" "${dials[@]}" | sort -n | tr "\n" " ")"' ppp-bench "$n" "$list")
  read -r wall got rest <<<"$out"
  read -r -a dials <<<"$rest"
  if [ "$got" -gt 0 ]; then
    med=${dials[$((got / 2))]}
    dial=$(awk -v a="${dials[0]}" -v m="$med" -v b="${dials[$((got - 1))]}" \
      'BEGIN { printf "min %.1f / median %.1f / max %.1f s", a / 1000, m / 1000, b / 1000 }')
  else
    dial="none seen"
  fi
  if [ "$wall" = timeout ]; then wall_s="timeout"; else wall_s=$(awk -v w="$wall" 'BEGIN { printf "%.1f s", w / 1000 }'); fi
  echo "PPPoE lines: $n: POST to all connected $wall_s; pppd dial (first log line to IPCP address, $got lines) $dial"
  # Take the lines away again; wait until their sessions are gone.
  "$lab" exec bash -c '
    curl -s -o /dev/null --unix-socket /run/qel-networkd.sock --data-raw "[]" http://localhost/netconf/config
    for ((k = 0; k < 600; k++)); do ls /sys/class/net | grep -q "^ppp" || exit 0; sleep 0.5; done; exit 1' ||
    echo "the sessions of $n lines did not end" >&2
done
"$lab" daemon-stop >/dev/null
"$lab" down >/dev/null
trap - EXIT
