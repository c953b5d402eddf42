# Pieces the lab benchmarks with three static lines share. Source it after
# setting $lab to lab/lab.sh.

# The daemon's settings file inside the box.
conf=/opt/zuno/qel-network/conf/appconfig.json
# Three static IPv4 lines, one on each of ports eth1..eth3.
lines='[
  {"cardName":"eth1","v4Proto":"static","ip":"10.99.1.10","mask":"255.255.255.0","gateway":"10.99.1.1","v6Proto":"none","number":1},
  {"cardName":"eth2","v4Proto":"static","ip":"10.99.2.10","mask":"255.255.255.0","gateway":"10.99.2.1","v6Proto":"none","number":2},
  {"cardName":"eth3","v4Proto":"static","ip":"10.99.3.10","mask":"255.255.255.0","gateway":"10.99.3.1","v6Proto":"none","number":3}
]'

# A command inside the box.
box() { "$lab" exec "$@"; }
# The daemon's API inside the box: api METHOD PATH [BODY].
api() { box curl -s -m 10 --unix-socket /run/qel-networkd.sock -X "$1" --data-binary "${3:-}" "http://localhost$2"; }
