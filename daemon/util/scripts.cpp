#include "util/scripts.h"

namespace qel::util {

const char CheckEnvScript[] = R"SCRIPT(
echo "check environment"

# put_script FILE: standard input becomes the executable FILE. pppd and the
# platform may run these scripts at any moment, also during this check: the
# new text goes to a temporary file beside FILE and replaces it in one
# rename, and a FILE already in place is left alone. Uses builtins where it
# can: this runs on every reconcile pass.
put_script() {
  local file=$1 want= have= tmp
  IFS= read -r -d '' want
  if [ -x "$file" ] && [ -f "$file" ]; then
    IFS= read -r -d '' have < "$file"
    [ "$have" != "$want" ] || return 0
  fi
  tmp=$(mktemp "$file.qel-tmp.XXXXXX") || return 1
  if printf '%s' "$want" > "$tmp" && chmod 0755 "$tmp" && sync "$tmp" && mv -f "$tmp" "$file"; then
    return 0
  fi
  rm -f "$tmp"
  return 1
}

# Older services that did the same job. Their programs are replaced by the
# triggers below.
systemctl disable --now tolmo-multiwan qel_pppoe

# The platform still calls the old entry points to ask for a config update.
mkdir -p /tolmo/multiwan/bin
for trigger in /usr/sbin/qel_pppoe /tolmo/multiwan/bin/multiwan; do
  put_script "$trigger" <<'EOF'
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
mkdir -p /etc/ppp
# pppd passes: interface tty speed local-ip remote-ip ipparam. The values go
# out url-encoded, so no interface name or address can change the request.
put_script /etc/ppp/ip-up.local <<'EOF'
#!/bin/bash
curl -sS --get --unix-socket /run/qel-networkd.sock \
  --data-urlencode "device=$1" \
  --data-urlencode "local_ip=$4" \
  --data-urlencode "remote_ip=$5" \
  http://localhost/hostnet/ppp_ipup
EOF
put_script /etc/ppp/ip-down.local <<'EOF'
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
ppplog_rsyslog() {
  cat <<'EOF'
template(name="ppplog" type="string" string="/var/log/qel-network/ppp/%programname%.log")
if $programname startswith 'pppd' then {
  action(type="omfile" dynaFile="ppplog")
  stop
}
EOF
}
want_sum=$(ppplog_rsyslog | md5sum | cut -d' ' -f1)
have_sum=$(md5sum < /etc/rsyslog.d/ppplog.conf 2> /dev/null | cut -d' ' -f1)
if [ "$want_sum" != "$have_sum" ]; then
  mkdir -p /etc/rsyslog.d
  ppplog_rsyslog > /etc/rsyslog.d/ppplog.conf
  systemctl restart rsyslog
fi

# A private temporary name: a fixed one in /tmp could be planted beforehand.
logrotate_tmp=$(mktemp /tmp/qel-networkd-logrotate.XXXXXX)
cat > "$logrotate_tmp" <<'EOF'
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
chmod 0644 "$logrotate_tmp"
new_sum=$(md5sum < "$logrotate_tmp" | cut -d' ' -f1)
old_sum=$(md5sum < /etc/logrotate.d/ppplog 2> /dev/null | cut -d' ' -f1)
if [ "$new_sum" != "$old_sum" ]; then
  mkdir -p /etc/logrotate.d
  mv -f "$logrotate_tmp" /etc/logrotate.d/ppplog
else
  rm -f "$logrotate_tmp"
fi

sysctl -w net.ipv6.conf.default.accept_ra=2

echo "check environment done"
)SCRIPT";

}  // namespace qel::util
