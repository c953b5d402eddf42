#!/usr/bin/env bash
# Wires stand-in box containers to line eth1 of the lab's box with the
# daemon's box network script and checks the traffic end to end. The tc
# actions it needs (gact, skbedit, bpf) exist in the full-kernel lab:
#   QEL_LAB_KERNEL=uml lab/lab.sh up --ports 1
#   QEL_LAB_KERNEL=uml lab/tcm_kernel_check.sh
# The "containers" are processes in network namespaces of their own inside
# the box; a docker stand-in answers the calls the script makes (inspect, ps).
# Prints one ok/FAIL line per check and a few timings; status 1 when any check
# failed. Leaves the box as it found it (boxes ended, links taken down).
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
LAB=("$HERE/lab.sh")
LINE=eth1
W=/run/tcm-check
fails=0
bx() { "${LAB[@]}" exec bash -c "export PATH=$W/bin:\$PATH TCM_BOXES=$W/boxes; $1"; }
isp() { "${LAB[@]}" isp 1 bash -c "$1"; }
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; fails=$((fails + 1)); }
expect() {  # expect WHAT WANT GOT
  if [ "$2" = "$3" ]; then ok "$1"; else bad "$1: want [$2], got [$3]"; fi
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# The stand-in docker and the box list, inside the box.
bx "rm -rf $W; mkdir -p $W/bin; : >$W/boxes; cat >$W/bin/docker <<'STUB'
#!/usr/bin/env bash
case \"\$1\" in
  ps) while read -r pid name; do printf '%08x0000 %s\n' \"\$pid\" \"\$name\"; done <\"\$TCM_BOXES\" ;;
  inspect)
    ref=\${!#}
    while read -r pid name; do
      id=\$(printf '%08x0000' \"\$pid\")
      if [ \"\$ref\" = \"\$name\" ] || [[ \$id == \"\$ref\"* ]]; then
        printf '[{\"Id\":\"%s\",\"Name\":\"/%s\",\"State\":{\"Pid\":%s}}]\n' \"\$id\" \"\$name\" \"\$pid\"; exit 0
      fi
    done <\"\$TCM_BOXES\"
    echo \"Error: No such container: \$ref\" >&2; exit 1 ;;
esac
STUB
chmod +x $W/bin/docker"
# Waits (up to 60 s) until a listener on PORT is up in box process PID.
listening() {  # listening PID PORT
  bx "for i in \$(seq 120); do nsenter -t $1 -n ss -Hltn 'sport = :$2' | grep -q . && exit 0; sleep 0.5; done; exit 1"
}
newbox() {  # newbox NAME: prints the box's process id
  bx "setsid unshare -n sleep 3600 </dev/null >/dev/null 2>&1 & echo \$! >$W/pid.$1; sleep 0.3; echo \"\$(cat $W/pid.$1) $1\" >>$W/boxes; cat $W/pid.$1"
}

# The line as the daemon would leave it: a static address of ISP 1's range
# and the default route through it.
bx "ip link set $LINE up; ip addr replace 10.99.1.50/24 dev $LINE; ip route replace default via 10.99.1.1 dev $LINE metric 100"
addr=$(bx "ip -4 -br addr show dev $LINE | awk '{ print \$3 }'")
ip4=${addr%%/*}
[ -n "$ip4" ] || { echo "FAIL $LINE has no address"; exit 1; }
hostmac=$(bx "cat /sys/class/net/$LINE/address")

B1=$(newbox qel-box-web-1)
t=$(now)
if bx "qel-networkd set-link-up qel-box-web-1 $LINE ''"; then ok "set-link-up box 1"; else bad "set-link-up box 1"; fi
echo "time set-link-up, 1 box on 1 line: $(since "$t") s"
expect "box end has the line's address" "$addr" "$(bx "nsenter -t $B1 -n ip -4 -br addr show dev $LINE | awk '{ print \$3 }'")"
expect "box end has the line's MAC" "$hostmac" "$(bx "nsenter -t $B1 -n cat /sys/class/net/$LINE/address")"
expect "box has the default route" "1" "$(bx "nsenter -t $B1 -n ip route show default | grep -c 'dev $LINE'")"
expect "box 1 port range" "8192	12287" "$(bx "nsenter -t $B1 -n sysctl -n net.ipv4.ip_local_port_range")"
seen=$(bx "nsenter -t $B1 -n curl -s -m 10 http://10.99.254.1/")
port=${seen##*:}
expect "box request leaves through the line with its address" "$ip4" "${seen%%:*}"
if [ "${port:-0}" -ge 8192 ] && [ "${port:-0}" -le 12287 ]; then ok "reply reached box 1 on port $port"; else bad "box 1 source port [$seen]"; fi

# A listener in box 1 on a port of its range, reached from the ISP.
bx "setsid nsenter -t $B1 -n python3 -m http.server 9100 --bind 0.0.0.0 </dev/null >/dev/null 2>&1 & echo \$! >$W/http.pid"
listening "$B1" 9100 || bad "listener on 9100 did not start"
expect "ISP reaches box 1's listener on 9100" "200" "$(isp "curl -s -m 10 -o /dev/null -w '%{http_code}' http://$ip4:9100/")"
# Ping and ARP: the host answers once, the box stays silent.
expect "ping answered once" "1" "$(isp "ping -c 1 -W 3 $ip4 | grep -c 'bytes from'")"

# expose-ports of two ports: handles 1 and 2 of box 1, reserved everywhere.
if bx "qel-networkd expose-ports qel-box-web-1 $LINE 8080,8081 ''"; then ok "expose-ports"; else bad "expose-ports"; fi
expect "handles 1 and 2 hold the ports" "2" "$(bx "tc filter show dev $LINE parent ffff: | grep -cE 'fh 1::(1|2) '")"
expect "host reserves the ports" "8080-8081" "$(bx "sysctl -n net.ipv4.ip_local_reserved_ports")"
bx "setsid nsenter -t $B1 -n python3 -m http.server 8081 --bind 0.0.0.0 </dev/null >/dev/null 2>&1 & echo \$! >>$W/http.pid"
listening "$B1" 8081 || bad "listener on 8081 did not start"
expect "ISP reaches exposed port 8081 in box 1" "200" "$(isp "curl -s -m 10 -o /dev/null -w '%{http_code}' http://$ip4:8081/")"

# Box 2 gets id 2 and its own range.
B2=$(newbox qel-box-db-1)
if bx "qel-networkd set-link-up qel-box-db-1 $LINE ''"; then ok "set-link-up box 2"; else bad "set-link-up box 2"; fi
expect "box 2 port range" "12288	16383" "$(bx "nsenter -t $B2 -n sysctl -n net.ipv4.ip_local_port_range")"
seen2=$(bx "nsenter -t $B2 -n curl -s -m 10 http://10.99.254.1/")
p2=${seen2##*:}
if [ "${p2:-0}" -ge 12288 ] && [ "${p2:-0}" -le 16383 ]; then ok "reply reached box 2 on port $p2"; else bad "box 2 [$seen2]"; fi

# The link check, before and after the veth pair is deleted by hand.
chk() { bx "cd $W && bash -s check-link $1 $LINE '' <$HERE/../daemon/tcm/tcm.sh 2>/dev/null"; }
expect "check-link in place" "qel-box-web-1 0" "$(chk qel-box-web-1)"
bx "ip link del v1$LINE"
expect "check-link after the veth was deleted" "qel-box-web-1 1" "$(chk qel-box-web-1)"

# Taking the links down removes the box's rules.
if bx "qel-networkd set-link-down qel-box-db-1 $LINE 2"; then ok "set-link-down box 2"; else bad "set-link-down box 2"; fi
expect "box 2 rules gone" "0" "$(bx "tc filter show dev $LINE parent ffff: | grep -cE 'fh (1::902|4::2) '")"
bx "qel-networkd list-rules $LINE" 2>&1 | sed 's/^/  /'
bx "qel-networkd set-link-down qel-box-web-1 $LINE 1 >/dev/null 2>&1; kill \$(cat $W/http.pid) \$(cat $W/pid.*) 2>/dev/null; tc qdisc del dev $LINE ingress 2>/dev/null; ip addr del 10.99.1.50/24 dev $LINE; rm -rf $W" || true

if [ "$fails" -gt 0 ]; then echo "$fails checks failed"; exit 1; fi
echo "all checks passed"
