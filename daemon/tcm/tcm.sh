# Box network script (type tcm, version 0.8.8): wires box containers to the
# line devices of the host with veth pairs and tc redirect rules.
# Run as "bash -s ACTION ARGS..." with this text on standard input, from the
# directory that holds tc_push_ether.bpf.o. Messages go to standard error as
# "tcm: ..." lines; check-link answers on standard output.
#
# Every outside value (box names, device names, ports, ids, marks, and what
# docker, ip and tc print) is validated before use and always expanded in
# quotes: it is never evaluated as shell text.
# The whole text is one brace group: bash reads all of it from standard input
# before running any of it, and the commands then get /dev/null as input
# instead of the rest of the script.
{
exec </dev/null
set -o errexit -o pipefail
export LC_ALL=C

TCM_VERSION=0.8.8
NSENTER=${TCM_NSENTER:-/usr/bin/nsenter}
BPF_OBJ=tc_push_ether.bpf.o
NOMAC=12:12:12:12:12:12
BOX_PREFIX=qel-box
MAX_BOXES=6

log() { printf 'tcm: %s\n' "$*" >&2; }
fail() { log "$*"; exit 1; }

usage() {
  cat >&2 <<'USAGE'
Usage: tcm ACTION ARGUMENTS
  set-link-up BOX DEVICES [BOXID] [MARK]            e.g. set-link-up qel-box-a1 eth0,wan1 1
  set-link-down BOX DEVICES [BOXID]                 e.g. set-link-down qel-box-a1 eth0 1
  expose-ports BOX DEVICES PORTS [BOXID] [MARK]     e.g. expose-ports qel-box-a1 eth0 8080,8081 2
  check-link BOX DEVICES [BOXID]

USAGE
  exit 1
}

for tool in jq ip tc; do
  command -v "$tool" >/dev/null 2>&1 || fail "missing $tool"
done
# The rules are read with GNU awk (three-argument match, strtonum); another
# awk (mawk, Debian's default, or busybox) misreads them. gawk by its own
# name, else awk when it is GNU awk; every awk below is that one.
GAWK=
for tool in gawk awk; do
  if command -v "$tool" >/dev/null 2>&1 &&
    "$tool" 'BEGIN { if (!match("h1f", /h([0-9a-f]+)/, m) || strtonum("0x" m[1]) != 31) exit 1 }' >/dev/null 2>&1; then
    GAWK=$(command -v "$tool")
    break
  fi
done
[ -n "$GAWK" ] || fail "missing GNU awk (gawk); awk here is $( (awk -W version 2>&1 || true) | head -n 1)"
awk() { "$GAWK" "$@"; }

# ---- validation of outside values -------------------------------------

# A container name or ID prefix as docker accepts it.
valid_box_name() { [[ $1 =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$ ]]; }
# An interface name: at most 15 characters, no blanks, slashes or colons,
# and none that a tool could take for an option.
valid_dev_name() { [[ $1 =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,14}$ ]]; }
valid_box_id() { [[ $1 =~ ^[1-6]$ ]]; }

# Prints the mark as 0x and eight hex digits; fails for anything but a
# decimal or 0x-hex number below 2^32.
mark_text() {
  local v
  if [[ $1 =~ ^0[xX][0-9A-Fa-f]{1,8}$ ]]; then
    v=$((16#${1:2}))
  elif [[ $1 =~ ^[0-9]{1,10}$ ]]; then
    v=$((10#$1))
    ((v <= 4294967295)) || return 1
  else
    return 1
  fi
  printf '0x%08x\n' "$v"
}

# Splits a comma-separated device list into DEVS, "ALL" meaning the line
# devices; every name must be an interface name.
parse_devs() {
  local list=$1 d
  [ "$list" = ALL ] && list=$(line_devices)
  DEVS=()
  IFS=, read -r -a parts <<<"$list"
  for d in "${parts[@]}"; do
    [ -n "$d" ] || continue
    valid_dev_name "$d" || fail "invalid device name: $d"
    # The host end of a box link is v<id><device>, at most 15 characters.
    ((${#d} <= 13)) || fail "device name too long for a box link: $d"
    DEVS+=("$d")
  done
  [ ${#DEVS[@]} -gt 0 ] || fail "no device to work on"
}

# ---- host queries ------------------------------------------------------

# The line devices: PPP devices with a peer address; else UP "wan" devices
# with an address; else UP physical (or bond) devices with an address.
line_devices() {
  local out devs n st addr rest
  out=$(ip -4 -br addr show 2>/dev/null || true)
  devs=$(awk '$1 ~ /^ppp/ && / peer / { n = $1; sub(/@.*/, "", n); print n }' <<<"$out")
  [ -n "$devs" ] || devs=$(awk '{ n = $1; sub(/@.*/, "", n) } n ~ /wan/ && $2 == "UP" && $3 ~ /\// { print n }' <<<"$out")
  if [ -z "$devs" ]; then
    while read -r n st addr rest; do
      n=${n%%@*}
      [ "$st" = UP ] && [[ $addr == */* ]] || continue
      if [[ $n == bond* ]] || [[ $(readlink "/sys/class/net/$n" 2>/dev/null || true) != */virtual/* ]]; then
        devs+="$n"$'\n'
      fi
    done <<<"$out"
  fi
  tr '\n' ',' <<<"$devs" | sed 's/,,*/,/g; s/^,//; s/,$//'
}

# The IPv4 address of a device as the brief listing shows it (with prefix
# length, or bare for a peer address); empty when it has none.
dev_addr() {
  ip -4 -br addr show dev "$1" 2>/dev/null | awk 'NR == 1 { print $3 }' || true
}

# The Ethernet address of a device from the brief link listing; empty for
# devices without one (PPP). Run with "ns" in front for the box's device.
dev_mac() {
  local mac
  mac=$("$@" 2>/dev/null | awk 'NR == 1 { print $3 }' || true)
  [[ $mac =~ ^[0-9a-f]{2}(:[0-9a-f]{2}){5}$ ]] && [ "$mac" != 00:00:00:00:00:00 ] && echo "$mac"
  return 0
}
host_mac() { dev_mac ip -br link show dev "$1"; }
box_mac() { dev_mac ns ip -br link show dev "$1"; }

# "GATEWAY METRIC" of the first default route of the main table through D.
dev_gateway() {
  ip -4 route show table main default 2>/dev/null | awk -v dev="$1" '
    { via = ""; metric = ""; d = ""
      for (i = 1; i < NF; i++) {
        if ($i == "via") via = $(i + 1)
        if ($i == "dev") d = $(i + 1)
        if ($i == "metric") metric = $(i + 1)
      }
      if (tolower(d) == tolower(dev) && via != "") { print via, metric; exit }
    }' || true
}

# ---- docker ------------------------------------------------------------

# The inspection record of a container, or nothing. The record of the box an
# action works on is read once (remember_box): it does not change while the
# script runs, and every docker call costs seconds on a slow or busy box.
BOX_REF=
BOX_RECORD=
remember_box() {
  BOX_REF=$1
  BOX_RECORD=$(docker inspect --type container -- "$1" 2>/dev/null || true)
}
box_inspect() {
  if [ -n "$BOX_RECORD" ] && [ "$1" = "$BOX_REF" ]; then
    printf '%s\n' "$BOX_RECORD"
    return 0
  fi
  docker inspect --type container -- "$1" 2>/dev/null || true
}

box_pid() {
  local pid
  pid=$(box_inspect "$1" | jq -r '.[0].State.Pid // empty' 2>/dev/null || true)
  [[ $pid =~ ^[1-9][0-9]{0,9}$ ]] && echo "$pid"
  return 0
}

# "ID NAME" of every running container, and of the box containers.
running_containers() { docker ps --no-trunc --format '{{.ID}} {{.Names}}' 2>/dev/null || true; }
running_boxes() { running_containers | awk -v p="$BOX_PREFIX" 'index($2, p) == 1' || true; }

# The mark of a box from its name: the first three hex digits of the MD5 of
# the task name (third dash-separated field of qel-box-TASK-...).
box_mark() {
  local name task sum
  name=$(box_inspect "$1" | jq -r '.[0].Name // empty' 2>/dev/null || true)
  name=${name#/}
  if [[ $name != "$BOX_PREFIX"-* ]]; then
    log "failed to get mark of box"
    echo 0x00000000
    return 0
  fi
  task=$(cut -d- -f3 <<<"$name")
  sum=$(printf '%s' "$task" | md5sum | cut -c1-3)
  printf '0x%08x\n' "$((16#$sum))"
}

ns() { "$NSENTER" -t "$PID" -n "$@"; }

# Start and end of the local port range inside a process's namespace.
ns_port_range() {
  "$NSENTER" -t "$1" -n sysctl -n net.ipv4.ip_local_port_range 2>/dev/null | awk 'NR == 1 { print $1, $2 }' || true
}

range_start() { echo $((8192 + 4096 * ($1 - 1))); }

# The box id recorded in a container's port range, or nothing.
find_box_id() {
  local pid start end
  pid=$(box_pid "$1")
  if [ -z "$pid" ]; then
    log "Error: Can not find container: $1"
    return 0
  fi
  read -r start end <<<"$(ns_port_range "$pid")"
  [[ $start =~ ^[0-9]+$ ]] || return 0
  if ((start >= 8192 && start <= 28672 && (start - 8192) % 4096 == 0)); then
    echo $(((start - 8192) / 4096 + 1))
  fi
  return 0
}

# The smallest id whose range no running box uses.
allocate_box_id() {
  local -a taken=()
  local id pid start end s e map=""
  while read -r id _; do
    [ -n "$id" ] || continue
    pid=$(box_pid "$id")
    [ -n "$pid" ] || continue
    read -r start end <<<"$(ns_port_range "$pid")"
    [[ $start =~ ^[0-9]+$ && $end =~ ^[0-9]+$ ]] || continue
    for ((n = 1; n <= MAX_BOXES; n++)); do
      s=$(range_start "$n")
      e=$((s + 4095))
      if ((s >= start && s <= end)) || ((e >= start && e <= end)); then taken[n]=1; fi
    done
  done <<<"$(running_boxes)"
  for ((n = 1; n <= MAX_BOXES; n++)); do map+="$n:${taken[n]:-0} "; done
  log "Port Ranges Map: $map"
  for ((n = 1; n <= MAX_BOXES; n++)); do
    if [ -z "${taken[n]}" ]; then
      echo "$n"
      return 0
    fi
  done
  return 0
}

# ---- tc listings -------------------------------------------------------

# One line per u32 rule on D's ingress: "TABLE HANDLE PORT ACTION...", the
# port being the matched destination port (empty for rules without one).
tc_rules() {
  tc filter show dev "$1" parent ffff: 2>/dev/null | awk '
    function flush() {
      if (table != "") print table, handle, port, action
      table = ""; handle = ""; port = ""; action = ""
    }
    /^filter / {
      flush()
      if (match($0, / fh ([0-9a-f]+)::([0-9a-f]+) /, m)) { table = m[1]; handle = m[2] }
      next
    }
    /^ *match / {
      if (match($0, /match ([0-9a-f]{8})\/0000ffff at nexthdr\+0/, m)) port = strtonum("0x" substr(m[1], 5))
      else if (match($0, /match ([0-9a-f]{8})\/0000f000 at nexthdr\+0/, m)) port = strtonum("0x" substr(m[1], 5))
      next
    }
    /action order/ || /mirred|gact|skbedit|pedit|bpf/ {
      line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line)
      action = action (action == "" ? "" : " | ") line
    }
    END { flush() }' || true
}

# Handles of table T on D within [LO, HI].
handles_in() {
  local d=$1 t=$2 lo=$3 hi=$4
  tc_rules "$d" | awk -v t="$t" -v lo="$lo" -v hi="$hi" '$1 == t && $2 + 0 >= lo && $2 + 0 <= hi { print $2 + 0 }' | sort -n
}

has_ingress() { tc qdisc show dev "$1" ingress 2>/dev/null | grep -q 'ingress ffff:'; }

# The root hash table of a protocol's u32 instance with priority PRIO.
root_table() {
  tc filter show dev "$1" parent ffff: 2>/dev/null | awk -v prio="$2" '
    $0 ~ (" pref " prio " u32 ") && match($0, / fh ([0-9a-f]+): ht divisor 1 /, m) && m[1] != "1" && m[1] != "2" && m[1] != "3" && m[1] != "4" { print m[1]; exit }' || true
}

static_lo() { if [ "$1" -eq 1 ]; then echo 1; else echo $((($1 - 1) * 50)); fi; }
static_hi() { echo $((($1 - 1) * 50 + 49)); }

# The actions that hand a packet arriving on the line device to the box:
# with an Ethernet header put back first when the line has none.
to_box_actions() {
  local redirect=$1
  if [ -z "$DMAC" ]; then
    TO_BOX=(action bpf obj "$BPF_OBJ" sec push_ether pipe
      action skbedit mark "$MARK" pipe
      action pedit ex munge eth dst set "$NOMAC" munge eth src set "$VMAC" munge eth type set 0x0800 pipe
      action mirred egress "$redirect" dev "$V")
  else
    TO_BOX=(action skbedit mark "$MARK" pipe action mirred egress "$redirect" dev "$V")
  fi
}

# Sets the reserved ports of the host and of every box to the static box
# ports of D.
update_reserved_ports() {
  local d=$1 ports id pid
  ports=$(tc_rules "$d" | awk '$1 == "1" && $2 + 0 <= 799 && $3 != "" { print $3 }' | sort -n | uniq | paste -sd, -)
  sysctl -q -w "net.ipv4.ip_local_reserved_ports=$ports"
  while read -r id _; do
    [ -n "$id" ] || continue
    pid=$(box_pid "$id")
    [ -n "$pid" ] || continue
    "$NSENTER" -t "$pid" -n sysctl -q -w "net.ipv4.ip_local_reserved_ports=$ports" || log "failed to set reserved ports of $id"
  done <<<"$(running_boxes)"
  log "reserved ports of $d: ${ports:-none}"
}

# ---- actions -----------------------------------------------------------

device_layout() {
  local d=$1 tables root
  has_ingress "$d" || tc qdisc add dev "$d" handle ffff: ingress
  tables=$(tc filter show dev "$d" parent ffff: 2>/dev/null || true)
  for t in 1 2 3; do
    grep -q " fh $t: ht divisor" <<<"$tables" || tc filter add dev "$d" parent ffff: protocol ip prio 1 handle "$t:" u32 divisor 32
  done
  grep -q " fh 4: ht divisor" <<<"$tables" || tc filter add dev "$d" parent ffff: protocol arp prio 4 handle 4: u32 divisor 32
  tc filter replace dev "$d" parent ffff: protocol ip prio 1 handle 800::1 u32 ht 800:: \
    match ip protocol 6 0xff link 1: offset at 0 mask 0x0f00 shift 6
  tc filter replace dev "$d" parent ffff: protocol ip prio 1 handle 800::2 u32 ht 800:: \
    match ip protocol 17 0xff link 2: offset at 0 mask 0x0f00 shift 6
  tc filter replace dev "$d" parent ffff: protocol ip prio 1 handle 800::3 u32 ht 800:: \
    match ip protocol 1 0xff link 3:
  root=$(root_table "$d" 4)
  root=${root:-801}
  tc filter replace dev "$d" parent ffff: protocol arp prio 4 handle "$root::1" u32 ht "$root::" \
    match u32 0 0 link 4:
}

host_port_exemptions() {
  local d=$1 ports p rules next
  ports=$(ss -H -ltnu 2>/dev/null | awk '{ a = $5; if (a ~ /^127\.0\.0\.1:/) next; sub(/.*:/, "", a); if (a ~ /^[0-9]+$/ && a + 0 >= 8192 && a + 0 <= 32767) print a + 0 }' | sort -nu || true)
  for p in $ports; do
    rules=$(tc_rules "$d")
    if awk -v p="$p" '$1 == "1" && $2 + 0 >= 800 && $2 + 0 <= 899 && $3 == p { f = 1 } END { exit !f }' <<<"$rules"; then
      continue
    fi
    next=$(awk '($1 == "1" || $1 == "2") && $2 + 0 >= 800 && $2 + 0 <= 899 { if ($2 + 0 > m) m = $2 + 0 } END { print (m ? m + 1 : 800) }' <<<"$rules")
    ((next <= 899)) || fail "Error, filter index for host port forward exceed 899, abort"
    tc filter add dev "$d" parent ffff: protocol ip prio 1 handle "1::$next" u32 ht 1:: match tcp dst "$p" 0xffff action ok
    tc filter add dev "$d" parent ffff: protocol ip prio 1 handle "2::$next" u32 ht 2:: match udp dst "$p" 0xffff action ok
  done
}

set_link_up() {
  local b=$1 devs=$2 id=$3 mark=$4 d gw gwm addr
  local -a via_metric
  parse_devs "$devs"
  if [ -n "$mark" ]; then
    MARK=$(mark_text "$mark") || fail "invalid mark: $mark"
  else
    MARK=$(box_mark "$b")
  fi
  for d in "${DEVS[@]}"; do
    log ">>> INIT BOX: $b $d $MARK"
    running_containers | awk -v b="$b" 'index($1, b) || index($2, b) { f = 1 } END { exit !f }' ||
      fail "Error: can not find container"
    sysctl -q -w net.ipv4.ip_local_port_range="32768 60999"
    sysctl -q -w net.ipv4.conf.all.accept_local=1
    sysctl -q -w net.ipv4.conf.all.rp_filter=0
    device_layout "$d"
    host_port_exemptions "$d"
    if [ -z "$id" ]; then
      id=$(find_box_id "$b")
      if [ -n "$id" ]; then
        log "This container already has valid port range and id: $id"
      else
        id=$(allocate_box_id)
      fi
      [ -n "$id" ] || fail "Can not use any availble box id"
    fi
    V="v$id$d"
    PID=$(box_pid "$b")
    [ -n "$PID" ] || fail "Error: Can not find container: $b"
    read -r gw gwm <<<"$(dev_gateway "$d")"
    addr=$(dev_addr "$d")
    [ -n "$addr" ] || fail "  Can not find IP address of device: $d"
    DMAC=$(host_mac "$d")
    if ip link show dev "$V" >/dev/null 2>&1; then ip link del dev "$V"; fi
    ip link add "$V" type veth peer name "$d" netns "$PID"
    VMAC=$(host_mac "$V")
    [[ $addr == */* ]] || addr="$addr/32"
    ns ip addr add "$addr" dev "$d"
    ns ip link set dev "$d" address "${DMAC:-$NOMAC}"
    ns ip link set dev "$d" up
    if [ -n "$gw" ]; then
      via_metric=()
      [ -z "$gwm" ] || via_metric=(metric "$gwm")
      ns ip route replace "$gw" dev "$d"
      ns ip route replace default via "$gw" dev "$d" "${via_metric[@]}"
    fi
    local s
    s=$(range_start "$id")
    ns sysctl -q -w net.ipv4.ip_local_port_range="$s $((s + 4095))"
    ns sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
    ns sysctl -q -w net.ipv4.conf.all.arp_ignore=8
    ns sysctl -q -w net.ipv4.conf.all.rp_filter=0
    ns sysctl -q -w "net/ipv4/conf/$d/rp_filter=0"
    ip link set dev "$V" up
    sysctl -q -w "net/ipv4/conf/$V/rp_filter=0"
    # The box's packets leave on the line device.
    tc qdisc del dev "$V" ingress 2>/dev/null || true
    tc qdisc add dev "$V" handle ffff: ingress
    if [ -n "$DMAC" ]; then
      tc filter add dev "$V" parent ffff: protocol ip prio 1 u32 match u32 0 0 \
        action skbedit mark "$MARK" pipe action mirred egress redirect dev "$d"
      tc filter add dev "$V" parent ffff: protocol arp prio 2 u32 match u32 0 0 \
        action mirred egress redirect dev "$d"
    else
      [ -z "$gw" ] || ns ip neigh replace "$gw" lladdr "$VMAC" dev "$d" nud permanent
      tc filter add dev "$V" parent ffff: protocol ip prio 1 u32 match u32 0 0 \
        action bpf obj "$BPF_OBJ" sec pull_ether pipe action mirred egress redirect dev "$d"
    fi
    # The box's port range arriving on the line device goes to the box.
    local dyn=$((900 + id))
    ((dyn <= 999)) || fail "Error, filter index for dynamic port forward exceed 999, abort"
    to_box_actions redirect
    tc filter replace dev "$d" parent ffff: protocol ip prio 1 handle "1::$dyn" u32 ht 1:: \
      match tcp dst "$s" 0xf000 "${TO_BOX[@]}"
    tc filter replace dev "$d" parent ffff: protocol ip prio 1 handle "2::$dyn" u32 ht 2:: \
      match udp dst "$s" 0xf000 "${TO_BOX[@]}"
    # ARP and ICMP are answered by the host; the box gets a copy.
    tc filter replace dev "$d" parent ffff: protocol arp prio 4 handle "4::$id" u32 ht 4:: \
      match u32 0 0 action mirred egress mirror dev "$V" continue
    if [ -n "$DMAC" ]; then
      tc filter replace dev "$d" parent ffff: protocol ip prio 1 handle "3::$id" u32 ht 3:: \
        match u32 0 0 action mirred egress mirror dev "$V" continue
    else
      tc filter replace dev "$d" parent ffff: protocol ip prio 1 handle "3::$id" u32 ht 3:: \
        match u32 0 0 action bpf obj "$BPF_OBJ" sec push_ether pipe \
        action pedit ex munge eth dst set "$NOMAC" munge eth src set "$VMAC" munge eth type set 0x0800 pipe \
        action mirred egress mirror dev "$V" continue
    fi
  done
}

# The given box id, else the one in the box's namespace; fails without one.
required_box_id() {
  local b=$1 id=$2
  [ -n "$id" ] || id=$(find_box_id "$b")
  [ -n "$id" ] || fail "Error: Can not get boxid of container $b, make sure it's sandbox container"
  echo "$id"
}

set_link_down() {
  local b=$1 devs=$2 id=$3 d h
  parse_devs "$devs"
  for d in "${DEVS[@]}"; do
    log ">>> Remove box[$b] on $d"
    id=$(required_box_id "$b" "$id")
    V="v$id$d"
    if [ -n "$(box_inspect "$b")" ]; then
      ip link set dev "$V" down 2>/dev/null || true
      ip link del dev "$V" 2>/dev/null || true
    fi
    if ! has_ingress "$d"; then
      log "no ingress qdisc on $d, nothing to do"
      continue
    fi
    tc filter del dev "$d" parent ffff: protocol ip prio 1 handle "1::$((900 + id))" u32 2>/dev/null || true
    tc filter del dev "$d" parent ffff: protocol ip prio 1 handle "2::$((900 + id))" u32 2>/dev/null || true
    tc filter del dev "$d" parent ffff: protocol arp prio 4 handle "4::$id" u32 2>/dev/null || true
    tc filter del dev "$d" parent ffff: protocol ip prio 1 handle "3::$id" u32 2>/dev/null || true
    for h in $(handles_in "$d" 1 "$(static_lo "$id")" "$(static_hi "$id")"); do
      tc filter del dev "$d" parent ffff: protocol ip prio 1 handle "1::$h" u32
      tc filter del dev "$d" parent ffff: protocol ip prio 1 handle "2::$h" u32 2>/dev/null || true
    done
    update_reserved_ports "$d"
  done
}

expose_ports() {
  local b=$1 devs=$2 ports=$3 id=$4 mark=$5 d p h lo hi last
  parse_devs "$devs"
  if [ -n "$mark" ]; then
    MARK=$(mark_text "$mark") || fail "invalid mark: $mark"
  else
    MARK=$(box_mark "$b")
  fi
  IFS=, read -r -a PORTS <<<"$ports"
  for d in "${DEVS[@]}"; do
    id=$(required_box_id "$b" "$id")
    V="v$id$d"
    DMAC=$(host_mac "$d")
    VMAC=$(host_mac "$V")
    lo=$(static_lo "$id")
    hi=$(static_hi "$id")
    last=$(handles_in "$d" 1 "$lo" "$hi" | tail -n 1)
    h=$((${last:-$((lo - 1))} + 1))
    to_box_actions redirect
    for p in "${PORTS[@]}"; do
      if ! [[ $p =~ ^[0-9]{1,5}$ ]] || ((10#$p < 1 || 10#$p > 65535)); then
        log "Bad port number: $p"
        continue
      fi
      ((h <= hi)) || fail "Error, filter index for static port forward exceed $hi, abort"
      tc filter replace dev "$d" parent ffff: protocol ip prio 1 handle "1::$h" u32 ht 1:: \
        match tcp dst "$((10#$p))" 0xffff "${TO_BOX[@]}"
      tc filter replace dev "$d" parent ffff: protocol ip prio 1 handle "2::$h" u32 ht 2:: \
        match udp dst "$((10#$p))" 0xffff "${TO_BOX[@]}"
      h=$((h + 1))
    done
    update_reserved_ports "$d"
  done
}

check_link() {
  local b=$1 devs=$2 id=$3 d addr baddr want bmac
  parse_devs "$devs"
  for d in "${DEVS[@]}"; do
    id=$(required_box_id "$b" "$id")
    V="v$id$d"
    if ! ip link show dev "$V" >/dev/null 2>&1; then
      echo "$b 1"
      continue
    fi
    PID=$(box_pid "$b")
    if [ -z "$PID" ]; then
      log "Can not find netns of container: $b"
      echo "$b 2"
      continue
    fi
    addr=$(dev_addr "$d")
    if [ -z "$addr" ]; then
      echo "$b 2"
      continue
    fi
    baddr=$(ns ip -4 -br addr show dev "$d" 2>/dev/null | awk 'NR == 1 { print $3 }' || true)
    if [ "${baddr%%/*}" != "${addr%%/*}" ]; then
      echo "$b 1"
      continue
    fi
    want=$(host_mac "$d")
    bmac=$(box_mac "$d")
    if [ "$bmac" != "${want:-$NOMAC}" ]; then
      echo "$b 1"
      continue
    fi
    if ! tc_rules "$d" | awk -v n="$id" '$1 == "4" && $2 + 0 == n { f = 1 } END { exit !f }'; then
      log "missing rules of box $id on $d"
      echo "$b 1"
      continue
    fi
    echo "$b 0"
  done
}

list_rule() {
  local devs=$1 d
  [ -n "$devs" ] || fail "net dev is not specified"
  parse_devs "$devs"
  for d in "${DEVS[@]}"; do
    log "========================== $d ======================="
    tc_rules "$d" | awk '
      function line(kind, h, p, a) { printf "tcm: %s\t %s%08x(%d), ACTION: %s\n", h, kind, p, p, a > "/dev/stderr" }
      $1 == "1" || $1 == "2" {
        proto = ($1 == "1") ? "TCP" : "UDP"; h = $2 + 0
        kind = (h <= 799) ? "REDIRECT PORT: " : (h <= 899) ? "HOST     PORT: " : "DYNAMIC  PORT: "
        a = $0; sub(/^[^ ]+ [^ ]+ [^ ]* ?/, "", a)
        out[$1, kind] = out[$1, kind] sprintf("%s\t %s %s%08x(%d), ACTION: %s\n", $2, proto, kind, $3, $3, a)
        next
      }
      $1 == "3" { a = $0; sub(/^[^ ]+ [^ ]+ [^ ]* ?/, "", a); icmp = icmp sprintf("%s\t ICMP ACTION: %s\n", $2, a) }
      $1 == "4" { a = $0; sub(/^[^ ]+ [^ ]+ [^ ]* ?/, "", a); arp = arp sprintf("%s\t ARP  ACTION: %s\n", $2, a) }
      END {
        split("REDIRECT PORT: ,HOST     PORT: ,DYNAMIC  PORT: ", kinds, ",")
        for (t = 1; t <= 2; t++) for (k = 1; k <= 3; k++) printf "%s", out[t, kinds[k]] > "/dev/stderr"
        printf "%s%s", icmp, arp > "/dev/stderr"
      }' 2>&1 | sed 's/^/tcm: /' >&2
  done
}

ACTION=${1:-}
case "$ACTION" in
  set-link-up)
    [ $# -ge 3 ] && [ -n "$2" ] && [ -n "$3" ] || usage
    ;;
  set-link-down | check-link)
    [ $# -ge 3 ] && [ -n "$2" ] && [ -n "$3" ] || usage
    ;;
  expose-ports)
    [ $# -ge 4 ] && [ -n "$2" ] && [ -n "$3" ] && [ -n "$4" ] || usage
    ;;
  list-rule) ;;
  help | *) usage ;;
esac
if [ "$ACTION" != list-rule ]; then
  valid_box_name "$2" || fail "invalid box name: $2"
  case "$ACTION" in
    expose-ports) BOXID_ARG=${5:-} ;;
    *) BOXID_ARG=${4:-} ;;
  esac
  [ -z "$BOXID_ARG" ] || valid_box_id "$BOXID_ARG" || fail "invalid box id: $BOXID_ARG"
  remember_box "$2"
fi

case "$ACTION" in
  set-link-up) set_link_up "$2" "$3" "${4:-}" "${5:-}" ;;
  set-link-down) set_link_down "$2" "$3" "${4:-}" ;;
  expose-ports) expose_ports "$2" "$3" "$4" "${5:-}" "${6:-}" ;;
  check-link) check_link "$2" "$3" "${4:-}" ;;
  list-rule) list_rule "${2:-}" ;;
esac
}
