#!/bin/bash
# Stand-in for docker, ip, tc, sysctl, ss and nsenter in the script tests:
# records each call as one line in $STUB_STATE/calls and answers the queries
# the box network script makes from files under $STUB_STATE (a box's own
# device listings: nsaddr/PID.DEV or nsaddr/PID for every device).
S=$STUB_STATE
tool=${0##*/}
printf '%s' "$tool" >>"$S/calls"
printf ' %s' "$@" >>"$S/calls"
printf '\n' >>"$S/calls"
show() { [ -e "$1" ] && cat "$1"; return 0; }
case "$tool" in
  docker)
    case "$1" in
      ps) show "$S/ps" ;;
      inspect)
        # By name or ID prefix, as docker finds containers.
        ref=${!#}
        for f in "$S"/inspect/*; do
          n=${f##*/}
          if [ -e "$f" ] && [[ $ref == "$n"* || $n == "$ref"* ]]; then cat "$f"; exit 0; fi
        done
        echo "Error: No such container: $ref" >&2
        exit 1
        ;;
    esac
    ;;
  nsenter)
    pid=$2
    shift 3
    case "$*" in
      "sysctl -n net.ipv4.ip_local_port_range") [ -e "$S/range/$pid" ] && cat "$S/range/$pid" || echo "32768	60999" ;;
      "ip -4 -br addr show dev "*) [ -e "$S/nsaddr/$pid.$7" ] && cat "$S/nsaddr/$pid.$7" || show "$S/nsaddr/$pid" ;;
      "ip -br link show dev "*) [ -e "$S/nslink/$pid.$6" ] && cat "$S/nslink/$pid.$6" || show "$S/nslink/$pid" ;;
    esac
    ;;
  ip)
    case "$*" in
      "-4 -br addr show") show "$S/addr_all" ;;
      "-4 -br addr show dev "*) show "$S/addr/$6" ;;
      "-br link show dev "*) [ -e "$S/link/$5" ] || exit 1; cat "$S/link/$5" ;;
      "link show dev "*) [ -e "$S/link/$4" ] || exit 1 ;;
      "-4 route show table main default") show "$S/routes" ;;
      "link add "*) echo "$3 DOWN 9a:00:00:00:00:0$((RANDOM % 10)) <BROADCAST,MULTICAST>" >"$S/link/$3" ;;
      "link del dev "*) rm -f "$S/link/$4" ;;
    esac
    ;;
  tc)
    case "$*" in
      "filter show dev "*" parent ffff:") show "$S/tc/$4" ;;
      "qdisc show dev "*" ingress") show "$S/qdisc/$4" ;;
    esac
    ;;
  ss) show "$S/ss" ;;
esac
exit 0
