#!/usr/bin/env bash
# The lab: a stand-in edge box with its ISPs, shared by the integration
# tests, the benchmarks and the demo. See lab/README.md.
#
#   lab/lab.sh up [--ports N] [--dhcp LIST] [--ipv6 LIST] [--vlan TAGS] [--pppoe LIST]
#   lab/lab.sh down
#   lab/lab.sh status [-q]                -q: only the exit status (0 when healthy)
#   lab/lab.sh exec CMD [ARG...]          run a command inside the box
#   lab/lab.sh shell                      interactive shell inside the box
#   lab/lab.sh isp N CMD [ARG...]         run a command in ISP N's namespace
#   lab/lab.sh daemon-start [--no-wait] [ARG...]
#   lab/lab.sh daemon-stop [--signal SIG] [--timeout SECONDS]
#   lab/lab.sh daemon-log
#   lab/lab.sh isp-cut N                  ISP N drops the test servers' traffic
#   lab/lab.sh isp-restore N              ... and carries it again
#   lab/lab.sh platform-start [--port P]  the test platform on the box's loopback
#   lab/lab.sh platform-stop
#   lab/lab.sh platform-requests          what the platform received, one JSON per line
#   lab/lab.sh guest CMD [ARG...]         full-kernel lab: a command in the guest itself
#
# LIST is a comma-separated list of port numbers. TAGS is a comma-separated
# list of PORT:TAG or PORT:OUTER.INNER: ISP PORT serves on that VLAN (one or
# two 802.1Q tags) instead of untagged. A port in --pppoe also runs a PPPoE
# access concentrator (account userN, password passN). VLANs and PPPoE need
# the full kernel. Environment:
#   QEL_LAB_NAME  name prefix of the namespaces (default qel-lab)
#   QEL_LAB_DIR   run directory on the host (default /run/$QEL_LAB_NAME,
#                 /run/$QEL_LAB_NAME-uml for the full-kernel lab)
#   QEL_NETWORKD  daemon binary; else $QEL_BIN_DIR/qel-networkd, else build/bin/qel-networkd
#   QEL_LAB_KERNEL=uml  the full-kernel lab: everything runs inside a
#                 user-mode Linux guest (lab/lib/uml.sh)
set -euo pipefail

self=${BASH_SOURCE[0]}
[ ! -L "$self" ] || self=$(readlink -f "$self")
case $self in
  /*/*) LAB_HOME=${self%/*} ;;
  */*) LAB_HOME=$PWD/${self%/*} ;;
  *) LAB_HOME=$PWD ;;
esac
SRC_DIR=${LAB_HOME%/*}
NAME=${QEL_LAB_NAME:-qel-lab}
KERNEL=${QEL_LAB_KERNEL:-}
[ -z "$KERNEL" ] || [ "$KERNEL" = uml ] || { echo "lab: QEL_LAB_KERNEL may only be uml" >&2; exit 1; }
if [ "$KERNEL" = uml ] && [ -z "${QEL_LAB_GUEST:-}" ]; then RUN=${QEL_LAB_DIR:-/run/$NAME-uml}; else RUN=${QEL_LAB_DIR:-/run/$NAME}; fi
RUN=${RUN%/}
BOX_RUN=/run/qel-lab            # the run directory as seen inside the box
SHIMS=$LAB_HOME/shims
BOX_NS=$NAME-box
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3)

MAX_PORTS=16
TEST_V4=10.99.254.1             # the "internet" test server, answered by every ISP
TEST_V6=2001:db8:99:fe::1
PLATFORM_URL=http://10.99.0.1:8080
DAEMON_UNIT=qel-networkd

die() { echo "lab: $*" >&2; exit 1; }
say() { echo "lab: $*"; }

[[ $NAME =~ ^[A-Za-z0-9_-]{1,32}$ ]] || die "QEL_LAB_NAME may hold letters, digits, - and _ only"

isp_ns() { echo "$NAME-isp$1"; }
v4_prefix() { echo "10.99.$1"; }
v6_prefix() { echo "2001:db8:99:$1:"; }
box_mac() { printf '02:99:00:00:00:%02x' "$1"; }
isp_mac() { printf '02:99:00:00:01:%02x' "$1"; }
in_list() { [[ ",$2," == *",$1,"* ]]; }
# VLAN tags ISP $1 serves on ("TAG" or "OUTER.INNER"), empty when untagged.
vlan_of() {
  local e
  for e in ${VLAN//,/ }; do
    [ "${e%%:*}" != "$1" ] || { echo "${e#*:}"; return; }
  done
}
pppoe_prefix() { echo "10.99.$((100 + $1))"; }

# Time limits are multiplied by this (the full-kernel guest is slower).
SCALE=${QEL_LAB_TIME_SCALE:-1}
[[ $SCALE =~ ^[1-9][0-9]?$ ]] || die "QEL_LAB_TIME_SCALE takes 1 to 99"

# wait_for SECONDS CMD... : polls CMD every 0.1 s until it succeeds or
# SECONDS (times SCALE) have passed.
wait_for() {
  local end=$((SECONDS + $1 * SCALE + 1))
  shift
  while [ $SECONDS -lt $end ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

lock() {
  mkdir -p "$(dirname "$RUN")"
  exec 8>"$RUN.lock"
  flock -w 300 8 || die "another lab command holds $RUN.lock"
}

load_conf() {
  PORTS=0 DHCP= IPV6= VLAN= PPPOE=
  # Written by up from validated values only.
  # shellcheck disable=SC1091
  [ -f "$RUN/lab.conf" ] && . "$RUN/lab.conf"
  return 0
}

# Pid of the box's holder process, when the box is alive.
holder_pid() {
  local pid=
  IFS= read -r pid 2>/dev/null <"$RUN/holder.pid" || [ -n "$pid" ] || return 1
  [ -n "$pid" ] && [ "/proc/$pid/ns/net" -ef "/run/netns/$BOX_NS" ] || return 1
  echo "$pid"
}

# box CMD... : runs a command inside the box (network, mount and UTS
# namespace), with the shims first in PATH.
box() {
  local pid
  pid=$(holder_pid) || die "the lab is not up (lab/lab.sh up)"
  nsenter -t "$pid" -m -n -u -- env PATH="$SHIMS:$PATH" QEL_LAB=1 "$@"
}

isp() {
  local ns
  ns=$(isp_ns "$1")
  shift
  [ -e "/run/netns/$ns" ] || die "no ISP namespace $ns"
  nsenter --net="/run/netns/$ns" -- "$@"
}

# ---------------------------------------------------------------- the box

# Runs as the holder, inside the new namespaces: prepares the box's private
# file system, then keeps the namespaces alive.
holder_main() {
  local run=$1 host_net=$2 s d
  [ "$(readlink /proc/$$/ns/net)" != "$host_net" ] || die "holder: still in the host's network namespace"
  hostname qel-lab-box
  ip link set lo up
  # No duplicate address detection: addresses are usable at once, and the
  # lab's addresses are unique by construction.
  sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0

  s=$run/scratch
  mkdir -p "$s"
  mount -t tmpfs -o mode=0755 qel-lab "$s"
  # Copy-on-write views of the system directories the daemon writes.
  for d in /etc:etc /usr/sbin:usrsbin; do
    mkdir -p "$s/${d#*:}/upper" "$s/${d#*:}/work"
    mount -t overlay overlay -o "lowerdir=${d%%:*},upperdir=$s/${d#*:}/upper,workdir=$s/${d#*:}/work" "${d%%:*}"
  done
  # The run directory stays reachable at $BOX_RUN once /run is private.
  exec 9<"$run"
  # Copies of other named namespaces would keep those alive as long as the box.
  umount -R /run/netns 2>/dev/null || true
  for d in /run /opt/zuno /var/log/qel-network /tolmo /var/lib/NetworkManager; do
    mkdir -p "$d"
    mount -t tmpfs -o mode=0755 qel-lab "$d"
  done
  mkdir -p /dev/shm/qel-network
  mount -t tmpfs qel-lab /dev/shm/qel-network
  mkdir -p /run/lock /var/log/qel-network/ppp
  mkdir -p "$BOX_RUN"
  mount --no-canonicalize --bind "/proc/$$/fd/9" "$BOX_RUN"
  exec 9<&-
  # sysfs shows the network devices of the namespace that mounts it.
  mount -t sysfs -o nosuid,nodev,noexec qel-lab /sys

  # NetworkManager: keyfile profiles only, no automatic profiles, hands off
  # the hostname and DNS.
  rm -rf /etc/NetworkManager/system-connections/* /etc/NetworkManager/conf.d/*
  cat >/etc/NetworkManager/conf.d/00-qel-lab.conf <<'EOF'
[main]
plugins=keyfile
no-auto-default=*
dns=none
rc-manager=unmanaged
hostname-mode=none
auth-polkit=false

[logging]
level=INFO
EOF
  # udev: only the rules about network devices. The box's udevd also hears
  # the host's other device events; it must not act on them.
  # (One process for all the files: starting processes is slow in the
  # full-kernel guest.)
  "$PY" - <<'EOF'
import glob, os, re
net = re.compile(r'SUBSYSTEM[!=]="net"')
for f in sorted(glob.glob("/usr/lib/udev/rules.d/*.rules")):
    b = os.path.basename(f)
    with open(f, errors="replace") as rules:
        if b != "99-systemd.rules" and net.search(rules.read()):
            continue
    if not os.path.lexists("/etc/udev/rules.d/" + b):
        os.symlink("/dev/null", "/etc/udev/rules.d/" + b)
EOF
  # D-Bus: the standard system bus without service activation.
  mkdir -p /run/dbus
  sed -e 's|<standard_system_servicedirs */>|<servicedir>/run/dbus/no-services</servicedir>|' \
      -e 's|<includedir>system.d</includedir>|<includedir>/usr/share/dbus-1/system.d</includedir>|' \
      -e '/<fork *\/>/d' -e '/<pidfile>/d' -e '/<syslog *\/>/d' \
      /usr/share/dbus-1/system.conf >/etc/dbus-1/qel-lab-system.conf

  # The daemon's application configuration.
  mkdir -p /opt/zuno/qel-network/conf
  (umask 0117 && cat >/opt/zuno/qel-network/conf/appconfig.json) <<EOF
{
  "marvixHost": "$PLATFORM_URL",
  "marvixAuth": "Bearer lab",
  "testV4Servers": ["http://$TEST_V4/"],
  "testV6Servers": ["http://[$TEST_V6]/"],
  "forceIPv6": false,
  "enableAutoConf": false,
  "enableReport": false,
  "enableReconcile": true,
  "enableDebugLog": false,
  "enableTcpBalance": true,
  "enableUdpBalance": true,
  "enableDnsBalance": false,
  "balanceMode": "",
  "macPrefix": "",
  "macInfix": "",
  "logReportUrl": "",
  "logReportAuth": ""
}
EOF
  echo $$ >"$BOX_RUN/holder.ready"
  exec sleep infinity
}

start_holder() {
  local host_net pid ino
  host_net=$(readlink /proc/$$/ns/net)
  setsid unshare --mount --net --uts --propagation private -- \
    "$LAB_HOME/lab.sh" _holder "$RUN" "$host_net" </dev/null >>"$RUN/logs/box.log" 2>&1 8>&- &
  pid=$!
  echo "$pid" >"$RUN/holder.pid"
  wait_for 15 test -e "$RUN/holder.ready" || die "the box did not come up (see $RUN/logs/box.log)"
  [ "$(cat "$RUN/holder.ready")" = "$pid" ] || die "unexpected holder $(cat "$RUN/holder.ready"), expected $pid"
  ino=$(readlink "/proc/$pid/ns/net")
  [ -n "$ino" ] && [ "$ino" != "$host_net" ] || die "the box has no network namespace of its own"
  echo "$ino" >"$RUN/box.netns"
  # Named, so that ip netns sees it and down finds it even without the holder.
  ip netns attach "$BOX_NS" "$pid"
}

# The ISP's accounts for PPPoE: userN / passN on ISP N, for CHAP and PAP.
# Only inside the full-kernel guest, whose /etc/ppp is a private copy.
write_ppp_accounts() {
  local i f
  [ -n "$PPPOE" ] || return 0
  for f in chap-secrets pap-secrets; do
    {
      echo "# The lab's PPPoE accounts: client, server, secret, addresses."
      for i in ${PPPOE//,/ }; do printf '"user%s" "isp%s" "pass%s" *\n' "$i" "$i" "$i"; done
    } >"/etc/ppp/$f"
    chmod 0600 "/etc/ppp/$f"
  done
}

# ISP $1's access concentrator on its device $2: pppd over a pty per session,
# CHAP, the ISP's side at 10.99.(100+N).1 and clients from .10 on.
start_pppoe() {
  local i=$1 dev=$2 p opts
  p=$(pppoe_prefix "$i")
  opts=$RUN/isp/isp$i-pppoe.options
  printf '%s\n' "name isp$i" require-chap "lcp-echo-interval 10" "lcp-echo-failure 3" \
    nodefaultroute "mtu 1480" "mru 1480" "logfile $RUN/logs/isp$i-pppd.log" >"$opts"
  nsenter --net="/run/netns/$(isp_ns "$i")" -- setsid pppoe-server -F -I "$dev" -C "isp$i" \
    -L "$p.1" -R "$p.10" -N 16 -O "$opts" \
    </dev/null >>"$RUN/logs/isp$i-pppoe.log" 2>&1 8>&- &
}

start_isp() {
  local i=$1 pid=$2 ns v4 v6 args=() dev=box tags t
  ns=$(isp_ns "$i")
  v4=$(v4_prefix "$i")
  v6=$(v6_prefix "$i")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$TEST_V4/32" dev lo
  ip -n "$ns" -6 addr add "$TEST_V6/128" dev lo
  isp "$i" sysctl -qw net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0
  # The pair is made inside the ISP namespace with its other end already in
  # the box: it never appears on the host.
  ip -n "$ns" link add box address "$(isp_mac "$i")" type veth \
    peer name "eth$i" address "$(box_mac "$i")" netns "$pid"
  ip -n "$ns" link set box up
  # A VLAN ISP serves on its tagged device only (outer tag, then inner).
  tags=$(vlan_of "$i")
  for t in ${tags//./ }; do
    ip -n "$ns" link add link "$dev" name "$dev.$t" type vlan id "$t" ||
      die "isp$i: cannot make VLAN $t on $dev"
    dev=$dev.$t
    ip -n "$ns" link set "$dev" up
  done
  ip -n "$ns" addr add "$v4.1/24" dev "$dev"
  ip -n "$ns" -6 addr add "${v6}:1/64" dev "$dev" nodad
  nsenter -t "$pid" -n -- ip link set "eth$i" up

  # Background jobs get neither the caller's output nor the lab lock.
  nsenter --net="/run/netns/$ns" -- setsid "$PY" "$LAB_HOME/isp_http.py" --name "isp$i" --port 80 \
    </dev/null >>"$RUN/logs/isp$i-http.log" 2>&1 8>&- &
  if in_list "$i" "$DHCP" || in_list "$i" "$IPV6"; then
    args=(--keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --port=0
          --interface="$dev" --bind-interfaces --user=root --group=root
          --pid-file="$RUN/isp/isp$i-dnsmasq.pid" --dhcp-leasefile="$RUN/isp/isp$i.leases"
          --dhcp-authoritative --log-dhcp --log-facility=-)
    if in_list "$i" "$DHCP"; then
      args+=(--dhcp-range="$v4.100,$v4.199,255.255.255.0,1h" --dhcp-option=option:router,"$v4.1")
    fi
    if in_list "$i" "$IPV6"; then
      args+=(--enable-ra --ra-param="$dev",10 --dhcp-range="${v6}:100,${v6}:1ff,64,1h")
    fi
    nsenter --net="/run/netns/$ns" -- setsid dnsmasq "${args[@]}" \
      </dev/null >>"$RUN/logs/isp$i-dnsmasq.log" 2>&1 8>&- &
  fi
  if in_list "$i" "$PPPOE"; then start_pppoe "$i" "$dev"; fi
}

start_box_services() {
  local i
  box systemd-run -r --unit dbus -- dbus-daemon --config-file=/etc/dbus-1/qel-lab-system.conf \
    --nofork --nopidfile --nosyslog 2>/dev/null
  wait_for 10 box test -S /run/dbus/system_bus_socket || die "the box's D-Bus did not start"
  box systemd-run -r --unit systemd-udevd -E SYSTEMD_LOG_TARGET=console -- \
    /lib/systemd/systemd-udevd 2>/dev/null
  wait_for 10 box test -S /run/udev/control || die "the box's udevd did not start"
  box udevadm trigger --action=add --subsystem-match=net
  box udevadm settle --timeout=$((10 * SCALE))
  for ((i = 1; i <= PORTS; i++)); do
    box udevadm info -q property "/sys/class/net/eth$i" | grep -q '^ID_NET_DRIVER=veth' ||
      die "udevd in the box did not handle eth$i"
  done
  box systemd-run -r --unit NetworkManager -- NetworkManager --debug 2>/dev/null
  wait_for 30 box nmcli -t general status || die "NetworkManager in the box does not answer"
  box nm-online -s -q -t $((30 * SCALE)) || true
  for ((i = 1; i <= PORTS; i++)); do
    wait_for 10 eval "box nmcli -g GENERAL.STATE device show eth$i | grep -qv unmanaged" ||
      die "NetworkManager does not manage eth$i"
  done
}

# The lab is healthy when the box and its services run with this layout.
healthy() {
  local i
  holder_pid >/dev/null || return 1
  [ "$PORTS" = "$1" ] && [ "$DHCP" = "$2" ] && [ "$IPV6" = "$3" ] && [ "$VLAN" = "$4" ] && [ "$PPPOE" = "$5" ] || return 1
  box systemctl is-active -q dbus systemd-udevd NetworkManager || return 1
  for ((i = 1; i <= PORTS; i++)); do
    [ -e "/run/netns/$(isp_ns "$i")" ] || return 1
  done
}

cmd_up() {
  local ports=3 dhcp=1 ipv6= vlan= pppoe= i pid t
  while [ $# -gt 0 ]; do
    case $1 in
      --ports) ports=${2:-}; shift 2 ;;
      --dhcp) dhcp=${2-}; shift 2 ;;
      --ipv6) ipv6=${2-}; shift 2 ;;
      --vlan) vlan=${2-}; shift 2 ;;
      --pppoe) pppoe=${2-}; shift 2 ;;
      *) die "up: unknown argument $1" ;;
    esac
  done
  [[ $ports =~ ^[0-9]+$ ]] && [ "$ports" -ge 1 ] && [ "$ports" -le $MAX_PORTS ] ||
    die "up: --ports takes 1 to $MAX_PORTS"
  for i in "$dhcp" "$ipv6" "$pppoe"; do
    [[ -z $i || $i =~ ^[0-9]+(,[0-9]+)*$ ]] || die "up: bad port list: $i"
  done
  for i in ${vlan//,/ }; do
    [[ $i =~ ^[0-9]+:[0-9]+(\.[0-9]+)?$ ]] || die "up: bad VLAN entry $i (PORT:TAG or PORT:OUTER.INNER)"
    t=${i#*:}
    for t in ${t//./ }; do [ "$t" -ge 1 ] && [ "$t" -le 4094 ] || die "up: VLAN tag $t out of 1..4094"; done
  done
  if [ -n "$vlan$pppoe" ] && [ -z "${QEL_LAB_GUEST:-}" ]; then
    die "up: VLAN ISPs and PPPoE need the full-kernel lab (QEL_LAB_KERNEL=uml)"
  fi
  lock
  load_conf
  if healthy "$ports" "$dhcp" "$ipv6" "$vlan" "$pppoe"; then
    say "already up"
    return 0
  fi
  teardown
  mkdir -p "$RUN"
  rm -rf "$RUN/logs" "$RUN/isp" "$RUN/units"
  mkdir -p "$RUN/logs" "$RUN/isp" "$RUN/units"
  PORTS=$ports DHCP=$dhcp IPV6=$ipv6 VLAN=$vlan PPPOE=$pppoe
  printf 'PORTS=%s\nDHCP=%s\nIPV6=%s\nVLAN=%s\nPPPOE=%s\n' "$PORTS" "$DHCP" "$IPV6" "$VLAN" "$PPPOE" >"$RUN/lab.conf"
  # A half-made lab is taken down again.
  trap 'rc=$?; if [ $rc -ne 0 ]; then echo "lab: up failed, taking the lab down" >&2; teardown >&2; fi' EXIT

  say "starting the box"
  start_holder
  pid=$(holder_pid)
  say "starting $PORTS ISPs"
  write_ppp_accounts
  for ((i = 1; i <= PORTS; i++)); do start_isp "$i" "$pid"; done
  for ((i = 1; i <= PORTS; i++)); do
    wait_for 10 isp "$i" curl -sf -o /dev/null --max-time 1 "http://$(v4_prefix "$i").1/" ||
      die "the test server of isp$i does not answer"
  done
  say "starting D-Bus, udevd and NetworkManager in the box"
  start_box_services
  install_programs
  trap - EXIT
  say "up"
}

# Ends every process of the lab's namespaces and deletes the namespaces.
teardown() {
  local ns pids pid i
  if holder_pid >/dev/null; then
    box systemctl stop "$DAEMON_UNIT" >/dev/null 2>&1 || true
  fi
  local spaces
  spaces=$(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$NAME-(box|isp[0-9]+)\$" || true)
  for sig in TERM KILL; do
    pids=
    for ns in $spaces; do pids+=" $(ip netns pids "$ns" 2>/dev/null || true)"; done
    # A holder whose namespace never got its name.
    if pid=$(cat "$RUN/holder.pid" 2>/dev/null) && [ -n "$pid" ] &&
       [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$(readlink /proc/$$/ns/net)" ] &&
       grep -qa -e 'sleep' -e '_holder' "/proc/$pid/cmdline" 2>/dev/null; then
      pids+=" $pid"
    fi
    pids=$(echo $pids)
    [ -n "$pids" ] || break
    kill -s "$sig" $pids 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      # Zombies are gone for this purpose: they hold no namespace.
      pids=$(for p in $pids; do
        if grep -qs '^State:[[:space:]]*[^Z[:space:]]' "/proc/$p/status"; then echo "$p"; fi
      done)
      [ -n "$pids" ] || break
      sleep 0.1
    done
  done
  for ns in $spaces; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$RUN/units" "$RUN/isp"
  rm -f "$RUN/holder.pid" "$RUN/holder.ready" "$RUN/box.netns" "$RUN/lab.conf" "$RUN/systemd-run.calls"
  rmdir "$RUN/scratch" 2>/dev/null || true
}

cmd_down() {
  lock
  teardown
  local left
  left=$(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$NAME-" || true)
  [ -z "$left" ] || die "namespaces left: $left"
  say "down"
}

cmd_status() {
  local pid i v4 v6 mode u state
  if [ "${1:-}" = -q ]; then   # health only, by exit status
    holder_pid >/dev/null && box systemctl is-active -q dbus systemd-udevd NetworkManager
    return
  fi
  load_conf
  if ! pid=$(holder_pid); then
    echo "lab $NAME: down"
    return 3
  fi
  echo "lab $NAME: up"
  echo "  run directory: $RUN (logs in $RUN/logs); inside the box: $BOX_RUN"
  echo "  box: holder $pid, namespace $BOX_NS $(cat "$RUN/box.netns"), enter with: lab/lab.sh exec CMD"
  echo "  services:"
  for u in dbus systemd-udevd NetworkManager "$DAEMON_UNIT"; do
    if [ -f "$RUN/units/$u/argv" ]; then state=$(box systemctl is-active "$u" || true); else state="not started"; fi
    printf '    %-16s %s\n' "$u" "$state"
  done
  echo "  ports (box side <-> ISP namespace, subnets, gateway):"
  for ((i = 1; i <= PORTS; i++)); do
    v4=$(v4_prefix "$i") v6=$(v6_prefix "$i")
    if in_list "$i" "$DHCP"; then mode="DHCPv4 $v4.100-199"; else mode="static, use $v4.2-99"; fi
    if in_list "$i" "$IPV6"; then mode+=", RA + DHCPv6 ${v6}:100-1ff"; fi
    if [ -n "$(vlan_of "$i")" ]; then mode+=", on VLAN $(vlan_of "$i")"; fi
    if in_list "$i" "$PPPOE"; then mode+=", PPPoE AC isp$i (user$i/pass$i, pool $(pppoe_prefix "$i").10+)"; fi
    printf '    eth%-2s <-> %s: %s.0/24 gw %s.1, %s:/64 gw %s:1; %s\n' \
      "$i" "$(isp_ns "$i")" "$v4" "$v4" "$v6" "$v6" "$mode"
  done
  echo "  test server, answered by every ISP with the caller's address: http://$TEST_V4/ http://[$TEST_V6]/"
  echo "  platform address (nothing listens): $PLATFORM_URL"
  echo "  box addresses:"
  box ip -br addr | sed 's/^/    /'
}

# ------------------------------------------------------------- the daemon

daemon_bin() {
  local bin=${QEL_NETWORKD:-}
  if [ -z "$bin" ]; then
    if [ -n "${QEL_BIN_DIR:-}" ]; then bin=$QEL_BIN_DIR/qel-networkd; else bin=$SRC_DIR/build/bin/qel-networkd; fi
  fi
  [ -x "$bin" ] || die "no daemon binary at $bin (set QEL_NETWORKD or QEL_BIN_DIR)"
  readlink -f "$bin"
}

# Makes the built programs reachable in the box as on a real one, through
# links in the box's /usr/sbin.
install_programs() {
  local dir=${QEL_BIN_DIR:-$SRC_DIR/build/bin} prog
  for prog in qel-networkd qelnetconf corvane-localapi; do
    [ -x "$dir/$prog" ] && box ln -sfn "$(readlink -f "$dir/$prog")" "/usr/sbin/$prog"
  done
  if [ -n "${QEL_NETWORKD:-}" ] && [ -x "$QEL_NETWORKD" ]; then
    box ln -sfn "$(readlink -f "$QEL_NETWORKD")" /usr/sbin/qel-networkd
  fi
  return 0
}

cmd_daemon_start() {
  local wait=1 bin
  if [ "${1:-}" = --no-wait ]; then wait=0; shift; fi
  bin=$(daemon_bin)
  lock
  holder_pid >/dev/null || die "the lab is not up (lab/lab.sh up)"
  if box systemctl is-active -q "$DAEMON_UNIT"; then die "$DAEMON_UNIT is already running"; fi
  rm -rf "${RUN:?}/units/$DAEMON_UNIT"
  install_programs
  box systemd-run -r --unit "$DAEMON_UNIT" -- "$bin" serve "$@" 2>/dev/null
  if [ $wait -eq 1 ]; then
    local end=$((SECONDS + ${QEL_LAB_DAEMON_WAIT:-20} * SCALE))
    # A socket file may be left from an earlier run: wait for an answer.
    answers() { box curl -s -o /dev/null --max-time 1 --unix-socket /run/qel-networkd.sock http://localhost/version; }
    while [ $SECONDS -le $end ]; do
      answers && break
      box systemctl is-active -q "$DAEMON_UNIT" || break
      sleep 0.1
    done
    if ! answers; then
      tail -n 20 "$RUN/logs/$DAEMON_UNIT.log" >&2 2>/dev/null || true
      die "$DAEMON_UNIT did not answer on /run/qel-networkd.sock"
    fi
  fi
  say "$DAEMON_UNIT started (pid $(box systemctl show -p MainPID --value "$DAEMON_UNIT"), log $RUN/logs/$DAEMON_UNIT.log)"
}

cmd_daemon_stop() {
  local sig=TERM limit=${QEL_LAB_STOP_TIMEOUT:-10} end rc
  while [ $# -gt 0 ]; do
    case $1 in
      --signal) sig=${2#SIG}; shift 2 ;;
      --timeout) limit=$2; shift 2 ;;
      *) die "daemon-stop: unknown argument $1" ;;
    esac
  done
  lock
  holder_pid >/dev/null || die "the lab is not up"
  if ! box systemctl is-active -q "$DAEMON_UNIT"; then
    say "$DAEMON_UNIT is not running"
    return 0
  fi
  touch "$RUN/units/$DAEMON_UNIT/stopped"
  box systemctl kill -s "$sig" "$DAEMON_UNIT"
  end=$((SECONDS + limit))
  while [ $SECONDS -le $end ]; do
    box systemctl is-active -q "$DAEMON_UNIT" || break
    sleep 0.1
  done
  box systemctl stop "$DAEMON_UNIT" # SIGKILL when it is still there
  rc=$(cat "$RUN/units/$DAEMON_UNIT/result" 2>/dev/null || echo 137)
  say "$DAEMON_UNIT exit status $rc"
}

# -------------------------------------------------------- upstream cuts

# The ISP's upstream is cut when its namespace drops every packet to the
# shared test addresses: the line keeps its carrier, its address and its
# gateway, and only "the internet" stops answering.
cmd_isp_cut() {
  local i=${1:-} ns
  [[ $i =~ ^[0-9]+$ ]] || die "isp-cut: usage: isp-cut N"
  ns=$(isp_ns "$i")
  [ -e "/run/netns/$ns" ] || die "no ISP namespace $ns"
  isp "$i" iptables -w -C INPUT -d "$TEST_V4" -j DROP 2>/dev/null ||
    isp "$i" iptables -w -I INPUT -d "$TEST_V4" -j DROP
  isp "$i" ip6tables -w -C INPUT -d "$TEST_V6" -j DROP 2>/dev/null ||
    isp "$i" ip6tables -w -I INPUT -d "$TEST_V6" -j DROP
  say "isp$i: upstream cut"
}

cmd_isp_restore() {
  local i=${1:-} ns
  [[ $i =~ ^[0-9]+$ ]] || die "isp-restore: usage: isp-restore N"
  ns=$(isp_ns "$i")
  [ -e "/run/netns/$ns" ] || die "no ISP namespace $ns"
  while isp "$i" iptables -w -D INPUT -d "$TEST_V4" -j DROP 2>/dev/null; do :; done
  while isp "$i" ip6tables -w -D INPUT -d "$TEST_V6" -j DROP 2>/dev/null; do :; done
  say "isp$i: upstream restored"
}

# ------------------------------------------------------------ the platform

PLATFORM_UNIT=qel-lab-platform

# A stand-in for the control platform on the box's loopback; point
# marvixHost at http://127.0.0.1:PORT.
cmd_platform_start() {
  local port=8080
  if [ "${1:-}" = --port ]; then port=${2:-}; shift 2; fi
  [[ $port =~ ^[0-9]+$ ]] || die "platform-start: bad port"
  lock
  holder_pid >/dev/null || die "the lab is not up (lab/lab.sh up)"
  box systemctl stop "$PLATFORM_UNIT" >/dev/null 2>&1 || true
  box systemctl reset-failed "$PLATFORM_UNIT" >/dev/null 2>&1 || true
  mkdir -p "$RUN/platform"
  : >"$RUN/platform/requests.jsonl"
  box systemd-run -r --unit "$PLATFORM_UNIT" -- "$PY" "$LAB_HOME/platform.py" --port "$port" \
    --record "$BOX_RUN/platform/requests.jsonl" 2>/dev/null
  wait_for 10 box curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/ready" ||
    die "the test platform does not answer on port $port"
  : >"$RUN/platform/requests.jsonl"
  say "platform on http://127.0.0.1:$port (requests in $RUN/platform/requests.jsonl)"
}

cmd_platform_stop() {
  lock
  holder_pid >/dev/null || die "the lab is not up"
  box systemctl stop "$PLATFORM_UNIT" >/dev/null 2>&1 || true
  say "platform stopped"
}

# ------------------------------------------------------------------- main

cmd=${1:-}
[ $# -gt 0 ] && shift
if [ "$KERNEL" = uml ] && [ -z "${QEL_LAB_GUEST:-}" ] && [ -n "$cmd" ] && [ "$cmd" != help ]; then
  . "$LAB_HOME/lib/uml.sh"
  uml_main "$cmd" "$@"
  exit
fi
case $cmd in
  up) cmd_up "$@" ;;
  down) cmd_down ;;
  status) cmd_status "$@" ;;
  exec)
    [ $# -gt 0 ] || die "exec: command required"
    pid=$(holder_pid) || die "the lab is not up (lab/lab.sh up)"
    exec nsenter -t "$pid" -m -n -u -- env PATH="$SHIMS:$PATH" QEL_LAB=1 \
      bash -c 'cd -- "$1" 2>/dev/null || cd /; shift; exec "$@"' lab-exec "$PWD" "$@" ;;
  shell)
    pid=$(holder_pid) || die "the lab is not up (lab/lab.sh up)"
    exec nsenter -t "$pid" -m -n -u -- env PATH="$SHIMS:$PATH" QEL_LAB=1 PS1='[lab \W]# ' bash --norc -i ;;
  isp)
    [[ ${1:-} =~ ^[0-9]+$ ]] && [ $# -gt 1 ] || die "isp: usage: isp N CMD [ARG...]"
    n=$1
    shift
    ns=$(isp_ns "$n")
    [ -e "/run/netns/$ns" ] || die "no ISP namespace $ns"
    exec nsenter --net="/run/netns/$ns" -- "$@" ;;
  daemon-start) cmd_daemon_start "$@" ;;
  daemon-stop) cmd_daemon_stop "$@" ;;
  daemon-log) cat "$RUN/logs/$DAEMON_UNIT.log" 2>/dev/null || true ;;
  isp-cut) cmd_isp_cut "$@" ;;
  isp-restore) cmd_isp_restore "$@" ;;
  platform-start) cmd_platform_start "$@" ;;
  platform-stop) cmd_platform_stop ;;
  platform-requests) cat "$RUN/platform/requests.jsonl" 2>/dev/null || true ;;
  _holder) holder_main "$@" ;;
  *) awk 'NR > 1 && /^set -euo/ { exit } NR > 1' "$0" | sed 's/^# \{0,1\}//'; [ -z "$cmd" ] || [ "$cmd" = help ] || exit 1 ;;
esac
