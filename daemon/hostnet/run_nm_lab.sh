#!/usr/bin/env bash
# Runs a command next to a private NetworkManager: a new mount and network
# namespace with its own system D-Bus, udevd and NetworkManager (state on
# tmpfs) and a veth pair eth10/eth11. Nothing reaches the host's services.
#   daemon/hostnet/run_nm_lab.sh CMD [ARG...]
set -euo pipefail
if [ "${QEL_IN_NM_LAB:-}" != 1 ]; then
  exec unshare --mount --net --propagation private -- env QEL_IN_NM_LAB=1 "$0" "$@"
fi

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
}
trap cleanup EXIT

mount -t tmpfs nmlab /run
mount -t sysfs sysfs /sys
for d in /etc/NetworkManager /var/lib/NetworkManager; do
  mkdir -p "$d" && mount -t tmpfs nmlab "$d"
done
mkdir -p /run/dbus /run/udev /run/NetworkManager /etc/NetworkManager/system-connections \
  /etc/NetworkManager/conf.d
cat >/etc/NetworkManager/NetworkManager.conf <<'CONF'
[main]
plugins=keyfile
no-auto-default=*
dhcp=internal

[logging]
level=INFO

[keyfile]
unmanaged-devices=type:ppp,type:wifi,type:wwan
CONF

ip link set lo up
ip link add eth10 type veth peer name eth11

dbus-daemon --system --fork --print-pid=3 3>/run/nmlab-dbus.pid
pids+=("$(cat /run/nmlab-dbus.pid)")

/lib/systemd/systemd-udevd >/run/nmlab-udevd.log 2>&1 &
pids+=("$!")
for _ in $(seq 100); do udevadm control --ping 2>/dev/null && break; sleep 0.1; done
udevadm trigger --subsystem-match=net --action=add 2>/dev/null || true
udevadm settle --timeout=10 2>/dev/null || true

NetworkManager --debug --config=/etc/NetworkManager/NetworkManager.conf \
  --config-dir=/etc/NetworkManager/conf.d --system-config-dir=/etc/NetworkManager/conf.d \
  >/run/nmlab-nm.log 2>&1 &
pids+=("$!")

for _ in $(seq 100); do
  if nmcli -t -f RUNNING general 2>/dev/null | grep -q running; then break; fi
  sleep 0.1
done
nmcli -t -f RUNNING general | grep -q running || { echo "NetworkManager did not start" >&2; cat /run/nmlab-nm.log >&2; exit 1; }
# Wait for the start-up to finish, so the veth ports are managed.
nm-online -s -q --timeout=30 || true

set +e
"$@"
rc=$?
if [ "$rc" != 0 ] && [ -n "${QEL_NM_LAB_LOG:-}" ]; then cat /run/nmlab-nm.log >&2; fi
exit "$rc"
