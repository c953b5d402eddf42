/*
 * Holds the bash text that brings the host into the state the daemon needs. The steps run from top
 * to bottom and can be repeated: files are compared before they are replaced, and rsyslog restarts
 * only when its rule file changed. Only a NetworkManager that cannot be restarted or reloaded ends
 * the script early, with status 1; a failure in another step does not stop the ones after it.
 */
#include "util/scripts.h"

namespace qel::util {

// The raw string hands quotes, backslashes and dollar signs to bash as written, and the quoted
// 'EOF' markers keep $1, $4 and $5 for the installed hooks to expand. In put_file, read returns
// non-zero at the end of its input although it has filled the variable, so adding set -e would end
// the script there. Each put_file call resets CHANGED, so it must be tested before the next call.
// The header has to stay included: its extern declaration gives this const array external linkage.
const char CheckEnvScript[] = R"SCRIPT(
echo "check environment"

# put_file FILE MODE: standard input becomes FILE with MODE. pppd, the
# platform and the log services may read these files at any moment, also
# during this check: the new text goes to a temporary file beside FILE and
# replaces it in one rename. A FILE already in place (same text, and run
# bits where MODE has them) is left alone. CHANGED tells which happened.
# Uses builtins where it can: this runs on every reconcile pass.
put_file() {
  local file=$1 mode=$2 want= have= tmp
  CHANGED=0
  IFS= read -r -d '' want
  if [ -f "$file" ] && { [[ $mode != *[1357] ]] || [ -x "$file" ]; }; then
    IFS= read -r -d '' have < "$file"
    [ "$have" != "$want" ] || return 0
  fi
  mkdir -p "${file%/*}"
  tmp=$(mktemp "$file.qel-tmp.XXXXXX") || return 1
  if printf '%s' "$want" > "$tmp" && chmod "$mode" "$tmp" && sync "$tmp" && mv -f "$tmp" "$file"; then
    CHANGED=1
    return 0
  fi
  rm -f "$tmp"
  return 1
}

# Older services that did the same job. Their programs are replaced by the
# triggers below.
systemctl disable --now tolmo-multiwan qel_pppoe

# The platform still calls the old entry points to ask for a config update.
for trigger in /usr/sbin/qel_pppoe /tolmo/multiwan/bin/multiwan; do
  put_file "$trigger" 0755 <<'EOF'
#!/bin/bash
/usr/sbin/qelnet update-conf
EOF
done

systemctl enable NetworkManager
if ! systemctl status NetworkManager > /dev/null 2>&1; then
  echo "NetworkManager is not working, restart it..."
  if ! systemctl restart NetworkManager; then
    echo "can not start NetworkManager"
    exit 1
  fi
  sleep 3
fi

NM_UNMANAGED_CONF=/etc/NetworkManager/conf.d/99-unmanaged-devices.conf
if ! grep -qxF "unmanaged-devices=type:ppp,type:wifi,type:wwan" "$NM_UNMANAGED_CONF" 2> /dev/null; then
  echo "Repair Network Manager config for unmanaged device..."
  mkdir -p /etc/NetworkManager/conf.d
  cat > "$NM_UNMANAGED_CONF" <<'EOF'
[keyfile]
unmanaged-devices=type:ppp,type:wifi,type:wwan
EOF
  if ! systemctl reload NetworkManager; then
    echo "can not reload NetworkManager"
    exit 1
  fi
  sleep 3
fi

echo "Add PPP hook scripts"
# pppd passes: interface tty speed local-ip remote-ip ipparam. The values go
# out url-encoded, so no interface name or address can change the request.
put_file /etc/ppp/ip-up.local 0755 <<'EOF'
#!/bin/bash
curl -sS --get --unix-socket /run/qel-networkd.sock \
  --data-urlencode "device=$1" \
  --data-urlencode "local_ip=$4" \
  --data-urlencode "remote_ip=$5" \
  http://localhost/hostnet/ppp_ipup
EOF
put_file /etc/ppp/ip-down.local 0755 <<'EOF'
#!/bin/bash
curl -sS --get --unix-socket /run/qel-networkd.sock \
  --data-urlencode "device=$1" \
  --data-urlencode "local_ip=$4" \
  --data-urlencode "remote_ip=$5" \
  http://localhost/hostnet/ppp_ipdown
EOF

echo "Create Directory..."
mkdir -p /opt/zuno/qel-network/data
mkdir -p /opt/zuno/qel-network/conf
mkdir -p /var/log/qel-network/
mkdir -p /var/log/qel-network/ppp
mkdir -p /dev/shm/qel-network/rtstatus

echo "Checking rsyslog..."
put_file /etc/rsyslog.d/ppplog.conf 0644 <<'EOF'
template(name="ppplog" type="string" string="/var/log/qel-network/ppp/%programname%.log")
if $programname startswith 'pppd' then {
  action(type="omfile" dynaFile="ppplog")
  stop
}
EOF
if [ "$CHANGED" = 1 ]; then
  systemctl restart rsyslog
fi

put_file /etc/logrotate.d/ppplog 0644 <<'EOF'
/var/log/qel-network/ppp/*.log {
    missingok
    compress
    notifempty
    maxsize 100M
    monthly
    rotate 30
    create 0600 root root
}
EOF

sysctl -w net.ipv6.conf.default.accept_ra=2

echo "check environment done"
)SCRIPT";

}  // namespace qel::util
