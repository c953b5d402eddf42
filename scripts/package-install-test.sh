#!/usr/bin/env bash
# Installs the amd64 packages from dist/ into a clean Debian 12 root made
# with debootstrap, as a box would get them, and checks files, modes,
# conffiles, units and dependencies; that the programs run; and that remove
# and purge leave nothing behind but what policy keeps.
#   scripts/package-install-test.sh
# The clean root is made once from Debian's mirror and kept under
# $QEL_INSTALL_BASE (default /var/tmp/qel-bookworm-base); each run works on a
# copy of it. apt fetches the packages' dependencies from the same mirror.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dist=${QEL_DIST_DIR:-$root/dist}
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
base=${QEL_INSTALL_BASE:-/var/tmp/qel-bookworm-base}
mirror=${QEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}

debs=("$dist/qel-network_${version}_${arch}.deb" "$dist/corvane-localapi_${version}_${arch}.deb")
for d in "${debs[@]}"; do [ -f "$d" ] || { echo "missing $d: run scripts/package.sh $arch first" >&2; exit 1; }; done

if [ ! -f "$base.complete" ]; then
  echo "== debootstrap bookworm into $base"
  rm -rf "$base"
  debootstrap --variant=minbase --arch="$arch" bookworm "$base" "$mirror" >/var/tmp/qel-debootstrap.log 2>&1 ||
    { tail -30 /var/tmp/qel-debootstrap.log; exit 1; }
  touch "$base.complete"
fi

work=$(mktemp -d /var/tmp/qel-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
chroot_dir=$work/root
cp -a "$base" "$chroot_dir"
cp "${debs[@]}" "$chroot_dir/tmp/"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"

fails=0
check() {  # check DESCRIPTION COMMAND... (run in the root)
  local what=$1; shift
  if in_root "$@" >/dev/null 2>&1; then echo "ok   $what"; else echo "FAIL $what"; fails=$((fails + 1)); fi
}
# Runs a shell text in the root, with /proc of its own, in a private mount
# namespace so nothing stays mounted.
in_root() {
  unshare -m -- bash -c 'mount -t proc proc "$1/proc" && shift && exec chroot "$0" /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive bash -c "$*"' "$chroot_dir" "$chroot_dir" "$@"
}
# Names of this project's files anywhere in the root, but for dpkg's and
# apt's own records.
ours() {
  in_root "find / -xdev \\( -path /proc -o -path /var/lib/dpkg -o -path /var/cache/apt -o -path /var/log -o -path /tmp \\) -prune -o \
    \\( -iname '*qel*' -o -iname '*corvane*' -o -path '/opt/zuno*' -o -name 'ppplog*' -o -name 'ip-up.local' \
    -o -name 'ip-down.local' -o -name 'znnetconf*' \\) -print" | sort
}

echo "== before installing: none of our files"
before=$(ours)
[ -z "$before" ] || { echo "the clean root holds: $before"; exit 1; }

echo "== apt-get install"
start=$(date +%s)
in_root "apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/qel-network_${version}_${arch}.deb /tmp/corvane-localapi_${version}_${arch}.deb" \
  >"$work/install.log" 2>&1 || { tail -40 "$work/install.log"; exit 1; }
echo "   installed with dependencies in $(( $(date +%s) - start )) s"

mode() { echo "[ \"\$(stat -c %a:%U:%G '$1')\" = '$2' ]"; }
check "qel-networkd 0755 root" "$(mode /usr/bin/qel-networkd 755:root:root)"
check "qelnetconf 0755 root" "$(mode /usr/bin/qelnetconf 755:root:root)"
check "corvane-localapi 0755 root" "$(mode /usr/bin/corvane-localapi 755:root:root)"
check "ppp hooks executable" "$(mode /etc/ppp/ip-up.local 755:root:root) && $(mode /etc/ppp/ip-down.local 755:root:root)"
check "units 0644" "$(mode /lib/systemd/system/qel-networkd.service 644:root:root) && $(mode /lib/systemd/system/corvane-localapi.service 644:root:root)"
check "settings directory root-only" "$(mode /opt/zuno/qel-network/conf 700:root:root)"
check "data directory" "$(mode /opt/zuno/qel-network/data 750:root:root)"
check "console secret directory root-only" "$(mode /etc/corvane-localapi 700:root:root)"
check "log directory" "$(mode /var/log/qel-network 750:root:root)"
check "conffiles" "dpkg-query -W -f='\${Conffiles}' qel-network | grep -q /etc/logrotate.d/ppplog &&
  dpkg-query -W -f='\${Conffiles}' qel-network | grep -q /etc/rsyslog.d/ppplog.conf &&
  dpkg-query -W -f='\${Conffiles}' qel-network | grep -q /etc/ppp/ip-up.local"
check "qel-networkd enabled" "[ -L /etc/systemd/system/multi-user.target.wants/qel-networkd.service ]"
check "corvane-localapi enabled" "[ -L /etc/systemd/system/multi-user.target.wants/corvane-localapi.service ]"
check "dependencies installed" "dpkg -s network-manager iptables ppp curl gawk jq >/dev/null"
# The box network script needs GNU awk; Debian's awk may stay mawk.
check "awk set to mawk" "update-alternatives --set awk /usr/bin/mawk && awk -W version 2>&1 | grep -q mawk"
check "box network script passes its own checks under mawk" "unshare -n qel-networkd list-rules lo"
check "shared libraries resolved" "! ldd /usr/bin/qel-networkd /usr/bin/corvane-localapi | grep -q 'not found'"
check "qel-networkd --version" "[ \"\$(qel-networkd --version)\" = 'qel-network version $version' ]"
check "corvane-localapi -v" "corvane-localapi -v | grep -q '^1\\.0\\.0-'"
check "qelnetconf answers" "qelnetconf --help | grep -qi usage"
# The manual pages, as man finds them (man-db is not in a minimal root).
in_root "apt-get install -y -qq --no-install-recommends man-db" >"$work/man-db.log" 2>&1 || { tail -20 "$work/man-db.log"; exit 1; }
for page in qel-networkd qelnetconf corvane-localapi znnetconf.sh; do
  check "manual page of $page" "[ \"\$(man -w $page)\" = /usr/share/man/man1/$page.1.gz ] && man -l /usr/share/man/man1/$page.1.gz | grep -q '^NAME'"
done
check "unit file parses" "grep -q '^ExecStart=/usr/bin/qel-networkd serve' /lib/systemd/system/qel-networkd.service"
for deb in "${debs[@]}"; do
  echo "   $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
done

# The units under a real systemd: the root boots in a container with a
# network of its own (nothing reaches the machine's), the services start as
# a box would start them, answer, and stop cleanly.
if command -v systemd-nspawn >/dev/null; then
  echo "== boot under systemd"
  in_root "apt-get install -y -qq --no-install-recommends systemd-sysv dbus" >"$work/systemd.log" 2>&1 ||
    { tail -20 "$work/systemd.log"; exit 1; }
  # The settings a platform would provision, pointing nowhere reachable.
  in_root "printf '%s' '{\"marvixHost\":\"http://127.0.0.1:9\",\"marvixAuth\":\"Bearer b\",\"testV4Servers\":[\"127.0.0.1\"],\"testV6Servers\":[\"::1\"]}' \
    >/opt/zuno/qel-network/conf/appconfig.json && chmod 0600 /opt/zuno/qel-network/conf/appconfig.json"
  # The agent's log, for the console's log dialog.
  in_root "mkdir -p /opt/.corvane && printf 'agent log marker 7\n' >/opt/.corvane/corvane.log"
  systemd-nspawn -D "$chroot_dir" --private-network --register=no --keep-unit -q -b >"$work/boot.log" 2>&1 &
  nspawn=$!
  leader=
  for _ in $(seq 100); do
    leader=$(pgrep -P "$nspawn" -x systemd || true)
    [ -n "$leader" ] && break
    sleep 0.2
  done
  in_boot() {
    [ -n "$leader" ] && nsenter -t "$leader" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin bash -c "$*"
  }
  boot_check() {  # boot_check DESCRIPTION COMMAND
    if in_boot "$2" >/dev/null 2>&1; then echo "ok   $1"; else echo "FAIL $1"; fails=$((fails + 1)); fi
  }
  start=$(date +%s)
  for _ in $(seq 120); do
    in_boot "systemctl is-active -q multi-user.target" 2>/dev/null && break
    sleep 0.5
  done
  echo "   booted in $(( $(date +%s) - start )) s"
  boot_check "qel-networkd active (ready notified)" "systemctl is-active -q qel-networkd"
  boot_check "qel-networkd answers on its socket" \
    "curl -sf --unix-socket /run/qel-networkd.sock http://localhost/version | grep -q '\"$version\"'"
  boot_check "corvane-localapi active" "systemctl is-active -q corvane-localapi"
  api() { echo "for i in \$(seq 40); do curl -s -m 5 -X POST http://127.0.0.1:5678/api/$1 && break; sleep 0.5; done"; }
  boot_check "console log dialog shows the agent's log" "$(api get-log) | grep -q 'agent log marker 7'"
  boot_check "console component check reads the workspace" "$(api verify-component) | grep -q '^check bash error: /opt/.corvane/.psh/bin/bash not found'"
  # dpkg --verify answers 0 whatever it finds: what it prints is the verdict.
  unchanged='[ -z "$(dpkg --verify corvane-localapi)" ]'
  boot_check "network script as packaged" "$unchanged && [ -x /usr/bin/znnetconf.sh ]"
  boot_check "an older network script is replaced at the console's start" \
    "printf '#!/bin/bash\n[ \"\$1\" = version ] && echo 0.9.0\n' >/usr/bin/znnetconf.sh && systemctl restart corvane-localapi &&
     for i in \$(seq 40); do $unchanged && break; sleep 0.5; done && $unchanged &&
     [ \"\$(znnetconf.sh version)\" = 1.0.0 ]"
  boot_check "no restarts" "[ \"\$(systemctl show -P NRestarts qel-networkd)\" = 0 ] && [ \"\$(systemctl show -P NRestarts corvane-localapi)\" = 0 ]"
  boot_check "only the daemon speaks for its service" "! journalctl -b -u qel-networkd | grep -q 'Got notification message'"
  boot_check "qel-networkd stops cleanly" "systemctl stop qel-networkd && ! systemctl is-failed -q qel-networkd &&
    [ \"\$(systemctl show -P ExecMainStatus qel-networkd)\" = 0 ]"
  if [ "$fails" -gt 0 ]; then
    in_boot "systemctl --failed --no-pager; journalctl -b --no-pager -u qel-networkd -u corvane-localapi | tail -40" || tail -40 "$work/boot.log"
  fi
  in_boot "systemctl poweroff" >/dev/null 2>&1 || true
  for _ in $(seq 60); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.5; done
  kill "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
else
  echo "== no systemd-nspawn (package systemd-container): units not booted"
fi

# The agent's workspace is not the packages' to remove.
in_root "rm -rf /opt/.corvane"

echo "== remove: programs go, conffiles stay"
in_root "apt-get remove -y -qq qel-network corvane-localapi" >"$work/remove.log" 2>&1 || { tail -20 "$work/remove.log"; exit 1; }
check "programs removed" "[ ! -e /usr/bin/qel-networkd ] && [ ! -e /usr/bin/corvane-localapi ]"
check "conffiles kept" "[ -f /etc/logrotate.d/ppplog ]"

echo "== purge: nothing left"
in_root "apt-get purge -y -qq qel-network corvane-localapi && apt-get autoremove --purge -y -qq" >"$work/purge.log" 2>&1 ||
  { tail -20 "$work/purge.log"; exit 1; }
left=$(ours)
if [ -n "$left" ]; then echo "FAIL left after purge:"; echo "$left"; fails=$((fails + 1)); else echo "ok   nothing left after purge"; fi
check "units no longer enabled" "[ ! -e /etc/systemd/system/multi-user.target.wants/qel-networkd.service ] &&
  [ ! -e /etc/systemd/system/multi-user.target.wants/corvane-localapi.service ]"

if [ "$fails" -gt 0 ]; then echo "install test: $fails check(s) failed"; exit 1; fi
echo "install test: all checks passed"
