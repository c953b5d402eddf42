#!/bin/bash
# znnetconf.sh: switches one network card of the box to DHCP or to a static
# IPv4 address through NetworkManager, or adds, changes and deletes PPPoE dial
# entries of the line configuration file (through qelnetconf, checked with
# qel-networkd verify-netconf before it is moved into place).
#
#   znnetconf.sh dhcp   -n NIC [-dns DNS] [-mac MAC] [-check]
#   znnetconf.sh static -n NIC -ip A.B.C.D/N -gw GW [-dns DNS] [-mac MAC] [-check]
#   znnetconf.sh pppoe update -n NIC -a ACCOUNT -p PASSWORD [-vlan ID] [-check]
#   znnetconf.sh pppoe delete -a ACCOUNT|all [-check]
#   znnetconf.sh version
#
# With -check only the arguments are checked and nothing changes. Messages go
# to standard error; exit status 0 means done (or valid). Every value is kept
# in one quoted word from the command line to the program that gets it.

VERSION=1.0.0
CONF=/opt/zuno/qel-network/data/platform-config.json
CONF_DIR=/opt/zuno/qel-network/data
CONF_TMP=$CONF.tmp
LAST_GOOD=/opt/zuno/qel-network/data/last-good-config.json
NM_CONF=/etc/NetworkManager/NetworkManager.conf
RESOLV_CONF=/etc/resolv.conf
LEGACY_FILES=(/etc/network/interfaces /etc/network/interfaces.default)
KEEPALIVE_PROFILE=keepalive-macvlan0
DNS_FALLBACK=223.5.5.5
DNS_SECOND=119.29.29.29
DNS6=2400:3200:baba::1

NIC=
DNS=
MAC=
IP=
GW=
ACCOUNT=
PASSWORD=
VLAN=
CHECK=0

fail() {
  [ $# -gt 0 ] && printf '%s\n' "$*" >&2
  exit 1
}

# parse_options ALLOWED ARGS...: ALLOWED lists the options of the mode,
# separated by blanks. An option with a value takes the next argument as it
# is (possibly empty); words that are not options are skipped.
parse_options() {
  local allowed=" $1 " opt val
  shift
  while [ $# -gt 0 ]; do
    opt=$1
    shift
    case "$opt" in
      -*) ;;
      *) continue ;;
    esac
    case "$allowed" in
      *" $opt "*) ;;
      *) fail "invalid option -- $opt" ;;
    esac
    if [ "$opt" = -check ]; then
      CHECK=1
      continue
    fi
    val=${1-}
    [ $# -gt 0 ] && shift
    case "$opt" in
      -n | --nic) NIC=$val ;;
      -dns) DNS=$val ;;
      -mac) MAC=$val ;;
      -ip) IP=$val ;;
      -gw) GW=$val ;;
      -a | --account) ACCOUNT=$val ;;
      -p | --password) PASSWORD=$val ;;
      -vlan) VLAN=$val ;;
    esac
  done
}

require() {
  local v
  for v in "$@"; do
    [ -n "$v" ] || fail "parameter missing"
  done
}

# The card must be a network interface of the box, as `ip link` lists it.
require_nic() {
  local name
  while read -r _ name _; do
    name=${name%:}
    name=${name%%@*}
    [ "$name" = "$NIC" ] && return 0
  done < <(ip -o link show 2>/dev/null)
  fail "invalid nic"
}

is_ipv4() {
  local IFS=. part parts
  [[ $1 =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || return 1
  read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    [ $((10#$part)) -le 255 ] || return 1
  done
}

check_ipv4() {  # check_ipv4 VALUE WHAT
  [ -z "$1" ] || is_ipv4 "$1" || fail "invalid $2: $1"
}

check_prefix_address() {
  local addr=${1%/*} len=${1##*/}
  [[ $1 == */* && $len =~ ^[0-9]{1,2}$ ]] && [ $((10#$len)) -ge 1 ] && [ $((10#$len)) -le 32 ] &&
    is_ipv4 "$addr" || fail "invalid ip address: $1 (expected A.B.C.D/PREFIX)"
}

# The 32-bit value of a checked address, and back.
ipv4_value() {
  local IFS=. a b c d
  read -r a b c d <<<"$1"
  echo $(((10#$a << 24) | (10#$b << 16) | (10#$c << 8) | 10#$d))
}
ipv4_text() {
  echo "$(($1 >> 24 & 255)).$(($1 >> 16 & 255)).$(($1 >> 8 & 255)).$(($1 & 255))"
}
prefix_mask() {
  echo $(($1 == 0 ? 0 : (0xffffffff << (32 - $1)) & 0xffffffff))
}

# An address no host of the LAN can have: the box would lose its LAN (or its
# own loopback) with it.
check_host_address() {  # check_host_address VALUE WHAT
  local first=$(($(ipv4_value "${1%/*}") >> 24))
  if [ "$first" -eq 0 ]; then
    fail "invalid $2: $1 (0.0.0.0/8 is no host's address)"
  elif [ "$first" -eq 127 ]; then
    fail "invalid $2: $1 (127.0.0.0/8 is the box's loopback)"
  elif [ "$first" -ge 224 ]; then
    fail "invalid $2: $1 (224.0.0.0 and above are multicast and reserved, no host's address)"
  fi
}

# The cards the line configuration names: their addresses are uplinks'.
line_cards() {
  [ -f "$CONF" ] || return 0
  grep -io '"cardname"[[:space:]]*:[[:space:]]*"[^"]*"' -- "$CONF" 2>/dev/null | sed 's/.*"\([^"]*\)"$/\1/'
}

# A LAN whose subnet meets an uplink's (a wan or ppp device, or a card of the
# line configuration) would take that ISP's addresses for the LAN.
check_not_uplink_subnet() {  # check_not_uplink_subnet A.B.C.D/N
  local len=$((10#${1##*/})) v dev cidr ul u m card net
  local -A cards=()
  v=$(ipv4_value "${1%/*}")
  while IFS= read -r card; do [ -n "$card" ] && cards[$card]=1; done < <(line_cards)
  while read -r _ dev _ cidr _; do
    dev=${dev%%@*}
    [ "$dev" = "$NIC" ] && continue
    case "$dev" in
      wan* | ppp*) ;;
      *) [ -n "${cards[$dev]:-}" ] || continue ;;
    esac
    ul=32
    [[ $cidr == */* ]] && ul=$((10#${cidr##*/}))
    is_ipv4 "${cidr%/*}" || continue
    u=$(ipv4_value "${cidr%/*}")
    m=$(prefix_mask $((len < ul ? len : ul)))
    if [ $((v & m)) -eq $((u & m)) ]; then
      net=$(ipv4_text $((u & $(prefix_mask "$ul"))))
      fail "invalid ip address: $1 (it overlaps $net/$ul, the subnet of uplink $dev)"
    fi
  done < <(ip -o -4 addr show 2>/dev/null)
}

check_mac() {
  [ -z "$1" ] || [[ $1 =~ ^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$ ]] || fail "invalid mac address: $1"
}

check_vlan() {
  [ -z "$1" ] || { [[ $1 =~ ^[0-9]{1,4}$ ]] && [ $((10#$1)) -ge 1 ] && [ $((10#$1)) -le 4094 ]; } ||
    fail "invalid vlan id: $1"
}

# Takes down and deletes the profiles whose name or device is the card.
cleanup_profiles() {
  local card=$1 line uuid name dev rest uuids=()
  while IFS= read -r line; do
    # Terse fields: UUID:NAME:DEVICE, with ":" inside a field written "\:".
    line=${line//\\:/$'\x01'}
    uuid=${line%%:*}
    rest=${line#*:}
    name=${rest%:*}
    dev=${rest##*:}
    name=${name//$'\x01'/:}
    dev=${dev//$'\x01'/:}
    [ "$name" = "$KEEPALIVE_PROFILE" ] && continue
    if [ "$name" = "$card" ] || [ "$dev" = "$card" ]; then
      uuids+=("$uuid")
    fi
  done < <(nmcli -t -f UUID,NAME,DEVICE connection show 2>/dev/null)
  [ ${#uuids[@]} -gt 0 ] || return 0
  for uuid in "${uuids[@]}"; do
    nmcli -w 30 connection down uuid "$uuid" >/dev/null 2>&1
  done
  sleep 1
  for uuid in "${uuids[@]}"; do
    nmcli -w 30 connection delete uuid "$uuid" >/dev/null 2>&1
  done
  sleep 2
}

dns_list() {
  if [ -n "$DNS" ]; then
    printf '%s' "$DNS,$DNS_FALLBACK"
  else
    printf '%s' "$DNS_FALLBACK,$DNS_SECOND"
  fi
}

profile_exists() {
  nmcli -g connection.id connection show id "$1" >/dev/null 2>&1
}

# The settings of the card's new profile, in PROFILE (the mode's settings
# and the cloned MAC).
set_profile() {
  PROFILE=("$@")
  [ -n "$MAC" ] && PROFILE+=(ethernet.cloned-mac-address "$MAC")
  PROFILE+=(connection.autoconnect yes)
}

# NetworkManager's own parser checks the new profile, offline: nothing is
# changed before NetworkManager is known to take every value.
check_profile() {
  local err
  err=$(nmcli --offline connection add type ethernet con-name "$NIC" ifname "$NIC" "${PROFILE[@]}" 2>&1 >/dev/null) &&
    return 0
  err=${err#Error: }
  fail "invalid settings: ${err:-refused by NetworkManager}"
}

# Splits a terse nmcli line into FIELDS (":" inside a field is "\:").
terse_fields() {
  local line=${1//\\:/$'\x01'} i
  IFS=: read -r -a FIELDS <<<"$line"
  for i in "${!FIELDS[@]}"; do FIELDS[i]=${FIELDS[i]//$'\x01'/:}; done
}

# Keeps, in directory $1, what a DHCP or static change replaces: the line
# configuration file, its last-good copy, and the profile files of the card
# and of the keepalive profile, with the ones that were active.
save_state() {
  local dir=$1 line n=0
  mkdir -p -- "$dir/profiles" || return 1
  if [ -f "$CONF" ]; then cp -p -- "$CONF" "$dir/conf" || return 1; fi
  if [ -f "$LAST_GOOD" ]; then cp -p -- "$LAST_GOOD" "$dir/last-good" || return 1; fi
  while IFS= read -r line; do
    terse_fields "$line"
    [ ${#FIELDS[@]} -ge 4 ] || continue
    if [ "${FIELDS[1]}" = "$NIC" ] || [ "${FIELDS[2]}" = "$NIC" ] || [ "${FIELDS[1]}" = "$KEEPALIVE_PROFILE" ]; then
      [ -f "${FIELDS[3]}" ] || continue
      n=$((n + 1))
      cp -p -- "${FIELDS[3]}" "$dir/profiles/$n" || return 1
      printf '%s\n' "${FIELDS[3]}" >"$dir/profiles/$n.path"
      [ -n "${FIELDS[2]}" ] && printf '%s\n' "${FIELDS[0]}" >>"$dir/active"
    fi
  done < <(nmcli -t -f UUID,NAME,DEVICE,FILENAME connection show 2>/dev/null)
  return 0
}

# Puts back what save_state kept and restarts NetworkManager and the daemon
# on the old line configuration.
restore_state() {
  local dir=$1 f path uuid
  printf 'the change failed; the previous network settings are put back\n' >&2
  if [ -f "$dir/conf" ]; then
    cp -p -- "$dir/conf" "$CONF.restore" && mv -f -- "$CONF.restore" "$CONF"
  else
    rm -f -- "$CONF"
  fi
  if [ -f "$dir/last-good" ]; then
    cp -p -- "$dir/last-good" "$LAST_GOOD.restore" && mv -f -- "$LAST_GOOD.restore" "$LAST_GOOD"
  fi
  for f in "$dir"/profiles/*.path; do
    [ -f "$f" ] || continue
    IFS= read -r path <"$f"
    cp -p -- "${f%.path}" "$path" && nmcli connection load "$path" >/dev/null 2>&1
  done
  systemctl restart NetworkManager
  if command -v nm-online >/dev/null 2>&1; then
    nm-online -s -q -t 30 >/dev/null 2>&1
  fi
  if [ -f "$dir/active" ]; then
    while IFS= read -r uuid; do
      nmcli -w 30 connection up uuid "$uuid" >/dev/null 2>&1
    done <"$dir/active"
  fi
  systemctl restart qel-networkd
  sync
}

do_pppoe() {  # do_pppoe update|delete
  local action=$1
  mkdir -p -- "$CONF_DIR" || return 1
  rm -f -- "$CONF_TMP"
  if [ -f "$CONF" ]; then
    install -m 0600 -- "$CONF" "$CONF_TMP" || return 1
  fi
  case "$action" in
    update)
      qelnetconf --config-file="$CONF_TMP" u --nic="$NIC" --account="$ACCOUNT" \
        --password="$PASSWORD" --vlan="$VLAN" >/dev/null || return 1
      ;;
    delete)
      if [ "$ACCOUNT" = all ]; then
        qelnetconf --config-file="$CONF_TMP" d --all >/dev/null || return 1
      else
        qelnetconf --config-file="$CONF_TMP" d --account="$ACCOUNT" >/dev/null || return 1
      fi
      ;;
  esac
  if [ -f "$CONF_TMP" ] && [ -n "$(qelnetconf --config-file="$CONF_TMP" s)" ]; then
    qel-networkd verify-netconf "$CONF_TMP" >/dev/null 2>&1 ||
      { printf 'the new line configuration is not valid\n' >&2; return 1; }
  fi
  mkdir -p -- "$CONF_DIR" || return 1
  if [ -f "$CONF_TMP" ]; then
    mv -f -- "$CONF_TMP" "$CONF" || return 1
  fi
  rm -f -- "$LAST_GOOD"
  if [ -f "$NM_CONF" ]; then
    sed -i 's/dns=default/dns=none/' "$NM_CONF"
  fi
  printf 'nameserver 114.114.114.114\nnameserver 223.5.5.5\nnameserver 119.29.29.29\n' >"$RESOLV_CONF"
  systemctl restart NetworkManager || return 1
  # Let NetworkManager finish starting before the caller asks it anything.
  if command -v nm-online >/dev/null 2>&1; then
    nm-online -s -q -t 30 >/dev/null 2>&1
  fi
  systemctl restart qel-networkd || return 1
  sync
}

# Drops every dial entry (the card leaves the line configuration) and
# replaces the card's profiles with the one in PROFILE. When a step fails,
# the line configuration and the profiles are put back as they were.
replace_profile() {
  local saved_account=$ACCOUNT backup
  backup=$(mktemp -d "${TMPDIR:-/tmp}/znnetconf.XXXXXX") || fail "cannot keep the current settings"
  if ! save_state "$backup"; then
    rm -rf -- "$backup"
    fail "cannot keep the current settings"
  fi
  ACCOUNT=all
  if ! do_pppoe delete; then
    restore_state "$backup"
    rm -rf -- "$backup"
    exit 1
  fi
  ACCOUNT=$saved_account
  cleanup_profiles "$NIC"
  nmcli connection delete id "$KEEPALIVE_PROFILE" >/dev/null 2>&1
  if ! nmcli connection add type ethernet con-name "$NIC" ifname "$NIC" "${PROFILE[@]}" >/dev/null; then
    restore_state "$backup"
    rm -rf -- "$backup"
    exit 1
  fi
  rm -rf -- "$backup"
  if profile_exists "$NIC"; then
    printf '%s create network connection success!!\n' "$NIC"
  fi
}

remove_legacy_lines() {
  local f pattern stamp
  stamp=$(date +%s)
  # The card as a word, with the characters sed treats as special escaped.
  pattern=$(printf '%s' "$NIC" | sed 's/[]\/$*.^[]/\\&/g')
  for f in "${LEGACY_FILES[@]}"; do
    [ -f "$f" ] || continue
    sed -i."$stamp" "/\\<$pattern\\>/d" "$f" 2>/dev/null
  done
}

mode=${1-}
[ $# -gt 0 ] && shift

case "$mode" in
  version)
    printf '%s\n' "$VERSION"
    exit 0
    ;;
  dhcp)
    parse_options "-n --nic -dns -mac -check" "$@"
    require "$NIC"
    require_nic
    check_ipv4 "$DNS" "dns server"
    check_mac "$MAC"
    set_profile ipv4.method auto ipv6.method auto ipv4.dns "$(dns_list)" ipv6.dns "$DNS6" \
      ipv4.ignore-auto-dns yes ipv6.ignore-auto-dns yes
    check_profile
    [ "$CHECK" = 1 ] && exit 0
    replace_profile
    exit 0
    ;;
  static)
    parse_options "-n --nic -ip -gw -dns -mac -check" "$@"
    require "$NIC" "$IP" "$GW"
    require_nic
    check_prefix_address "$IP"
    check_host_address "$IP" "ip address"
    check_ipv4 "$GW" "gateway"
    check_host_address "$GW" "gateway"
    check_not_uplink_subnet "$IP"
    check_ipv4 "$DNS" "dns server"
    check_mac "$MAC"
    set_profile ipv4.method manual ipv4.address "$IP" ipv4.gateway "$GW" ipv4.dns "$(dns_list)" \
      ipv6.dns "$DNS6"
    check_profile
    [ "$CHECK" = 1 ] && exit 0
    replace_profile
    remove_legacy_lines
    exit 0
    ;;
  pppoe)
    action=${1-}
    [ $# -gt 0 ] && shift
    case "$action" in
      update)
        parse_options "-n --nic -a --account -p --password -vlan -check" "$@"
        require "$NIC" "$ACCOUNT" "$PASSWORD"
        require_nic
        check_vlan "$VLAN"
        ;;
      delete)
        parse_options "-a --account -check" "$@"
        require "$ACCOUNT"
        ;;
      *) fail "unsupport pppoe operation $action" ;;
    esac
    [ "$CHECK" = 1 ] && exit 0
    do_pppoe "$action" || exit 1
    exit 0
    ;;
  *)
    fail "unsupport operation $mode"
    ;;
esac
