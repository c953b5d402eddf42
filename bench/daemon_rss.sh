#!/usr/bin/env bash
# Idle resident memory of qel-networkd after start, measured in the test
# sandbox (private namespaces, private copies of the fixed paths).
#   bench/daemon_rss.sh [path/to/qel-networkd]
# An arm64 build runs under qemu user emulation:
#   bench/daemon_rss.sh build-arm64/bin/qel-networkd
# its figure is then the emulator's own resident memory, which holds the
# daemon's plus the emulator's code and translation buffers: an upper bound.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/bin/qel-networkd}
run=()
case $(file -b "$bin") in
  *"ARM aarch64"*) [ "$(uname -m)" = aarch64 ] || run=(qemu-aarch64-static) ;;
esac
exec "$root/lab/sandbox" bash -c '
set -euo pipefail
bin=$1
shift
mkdir -p /opt/zuno/qel-network/conf /run/bench-bin
printf "%s" "{\"marvixHost\":\"http://127.0.0.1:9\",\"marvixAuth\":\"Bearer b\",\"testV4Servers\":[\"127.0.0.1\"],\"testV6Servers\":[\"::1\"],\"enableReconcile\":true}" \
  >/opt/zuno/qel-network/conf/appconfig.json
printf "#!/bin/sh\nexit 0\n" >/run/bench-bin/systemctl && chmod +x /run/bench-bin/systemctl
PATH=/run/bench-bin:$PATH "$@" "$bin" serve 2>/dev/null &
pid=$!
for _ in $(seq 300); do
  curl -s -o /dev/null --unix-socket /run/qel-networkd.sock http://localhost/version && break
  sleep 0.1
done
sleep 3
rss=$(awk "/VmRSS/ {print \$2}" /proc/$pid/status)
hwm=$(awk "/VmHWM/ {print \$2}" /proc/$pid/status)
threads=$(awk "/Threads/ {print \$2}" /proc/$pid/status)
anon=$(awk "/^Anonymous:/ {print \$2}" /proc/$pid/smaps_rollup)
kill -TERM $pid; wait $pid || true
echo "qel-networkd ($(file -b "$bin" | cut -d, -f2 | sed "s/^ *//")${1:+, under $1}) idle: VmRSS ${rss} kB, peak ${hwm} kB, anonymous ${anon} kB, ${threads} threads"
' _ "$bin" "${run[@]}"
