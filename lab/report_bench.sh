#!/usr/bin/env bash
# Lab figures of the connectivity checks: LINES static MAC-VLAN lines spread
# over PORTS ports, all lines checked every 5 seconds. Prints the time from
# posting the list until every line is connected, and for the last full
# rounds how far apart the first and the last result of a round finished
# (one round = every line checked once by the twenty workers).
#   lab/report_bench.sh [LINES] [PORTS]      defaults: 64 16
# Uses its own lab (QEL_LAB_NAME, default qel-report-bench) and takes it
# down at the end unless KEEP_LAB=1.
set -euo pipefail
lines=${1:-64}
ports=${2:-16}
export QEL_LAB_NAME=${QEL_LAB_NAME:-qel-report-bench}
here=$(cd "$(dirname "$0")" && pwd)
lab=$here/lab.sh
[ "$lines" -ge 1 ] && [ "$ports" -ge 1 ] && [ "$ports" -le 16 ] || { echo "usage: $0 [LINES] [PORTS<=16]" >&2; exit 2; }
[ $(((lines + ports - 1) / ports)) -le 80 ] || { echo "at most 80 lines per port" >&2; exit 2; }

cleanup() { [ "${KEEP_LAB:-0}" = 1 ] || "$lab" down >/dev/null 2>&1 || true; }
trap cleanup EXIT

"$lab" up --ports "$ports" --dhcp "" >/dev/null
"$lab" daemon-stop >/dev/null 2>&1 || true
"$lab" exec python3 - <<'EOF'
import json
p = "/opt/zuno/qel-network/conf/appconfig.json"
c = json.load(open(p))
c.update({"enableReport": True, "connCheckIntervalSec": 5, "marvixHost": "http://127.0.0.1:9"})
open(p, "w").write(json.dumps(c, indent=2))
EOF
"$lab" daemon-start >/dev/null

list=$(python3 - "$lines" "$ports" <<'EOF'
import json, sys
lines, ports = int(sys.argv[1]), int(sys.argv[2])
out = []
for i in range(1, lines + 1):
    p = (i - 1) % ports + 1
    host = 10 + (i - 1) // ports
    out.append({"cardName": f"eth{p}", "v4Proto": "static", "ip": f"10.99.{p}.{host}", "mask": "255.255.255.0",
                "gateway": f"10.99.{p}.1", "v6Proto": "none", "number": i})
print(json.dumps(out))
EOF
)
start=$(date +%s.%N)
echo "$list" | "$lab" exec curl -s -o /dev/null --unix-socket /run/qel-networkd.sock -X POST --data-binary @- \
  http://localhost/netconf/config

status() { "$lab" exec qel-networkd status --json 2>/dev/null || true; }
connected() {
  python3 -c '
import json, sys
try:
    d = json.loads(sys.stdin.read())["data"]
except Exception:
    print(0); sys.exit()
print(sum(1 for l in d["Lines"] if l.get("connected")))'
}
deadline=$((SECONDS + 900))
while :; do
  n=$(status | connected)
  [ "$n" -ge "$lines" ] && break
  [ $SECONDS -lt $deadline ] || { echo "only $n of $lines lines connected after 900 s" >&2; exit 1; }
  sleep 1
done
up=$(date +%s.%N)
# Let a few full rounds run.
sleep 22
status | python3 -c '
import json, sys
from datetime import datetime
lines, since = int(sys.argv[1]), float(sys.argv[2])
d = json.loads(sys.stdin.read())["data"]
def t(s):
    # Python reads at most microseconds.
    head, _, rest = s.partition(".")
    if rest:
        digits = "".join(c for c in rest if c.isdigit())
        zone = rest[len(digits):]
        s = head + "." + digits[:6].ljust(6, "0") + zone
    return datetime.fromisoformat(s.replace("Z", "+00:00")).timestamp()
times = sorted(t(r["time"]) for l in d["Lines"] for r in (l["history"] or []) if t(r["time"]) > since)
# Rounds are 5 s or more apart: split the finish times at gaps of over 2 s.
rounds, cur = [], [times[0]] if times else []
for x in times[1:]:
    if x - cur[-1] > 2:
        rounds.append(cur)
        cur = []
    cur.append(x)
if cur:
    rounds.append(cur)
full = [r for r in rounds if len(r) >= lines]
print(f"lines: {lines}")
for r in full[-3:]:
    print(f"round of {len(r)} results: first to last finish {1000 * (r[-1] - r[0]):.1f} ms")
' "$lines" "$up"
echo "list posted to all lines connected: $(python3 -c "print(f'{$up - $start:.1f}')") s"
