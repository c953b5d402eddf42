# shellcheck shell=bash
# Box helpers for the container wiring in the full-kernel lab, sourced inside
# the lab's box by the cases of kernel_lab_test (tests/kernel_lab/tcm_cases.cpp)
# and by lab/tcm_bench.sh:
#   . /path/to/lab/tcm_boxes.sh
# Without a Docker Engine the boxes are processes in network namespaces of
# their own, and a docker stand-in first in PATH answers the calls the box
# network script makes about them (ps, inspect by name or ID prefix).
# Everything lives under $TCM_W; tcm_clean removes it again.
TCM_W=${TCM_W:-/run/tcm-lab}
export TCM_BOXES=$TCM_W/boxes

# The docker stand-in and an empty box list; PATH finds the stand-in first.
tcm_standin() {
  mkdir -p "$TCM_W/bin" "$TCM_W/www"
  : >"$TCM_BOXES"
  cat >"$TCM_W/bin/docker" <<'STUB'
#!/usr/bin/env bash
# Box list: "PID NAME" per line; a box's ID is its pid in hex, padded.
case "$1" in
  ps) while read -r pid name; do printf '%08x0000 %s\n' "$pid" "$name"; done <"$TCM_BOXES" ;;
  inspect)
    ref=${!#}
    while read -r pid name; do
      id=$(printf '%08x0000' "$pid")
      if [ "$ref" = "$name" ] || [[ $id == "$ref"* ]]; then
        printf '[{"Id":"%s","Name":"/%s","State":{"Pid":%s}}]\n' "$id" "$name" "$pid"
        exit 0
      fi
    done <"$TCM_BOXES"
    echo "Error: No such container: $ref" >&2
    exit 1 ;;
  *) echo "docker stand-in: $1 is not supported" >&2; exit 1 ;;
esac
STUB
  chmod +x "$TCM_W/bin/docker"
  export PATH=$TCM_W/bin:$PATH
}

# tcm_newbox NAME [ID]: starts a box (a process in a network namespace of its
# own) and prints its pid. With ID the box's namespace already holds that
# box id's port range, as a box wired earlier would.
tcm_newbox() {
  local pid s
  setsid unshare -n sleep 3600 </dev/null >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 50); do [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break; sleep 0.1; done
  if [ -n "${2:-}" ]; then
    s=$((8192 + 4096 * ($2 - 1)))
    nsenter -t "$pid" -n sysctl -q -w net.ipv4.ip_local_port_range="$s $((s + 4095))"
  fi
  echo "$pid $1" >>"$TCM_BOXES"
  echo "$pid"
}

# tcm_dropbox NAME: ends a box and takes it off the list.
tcm_dropbox() {
  local pid name
  while read -r pid name; do
    [ "$name" = "$1" ] && kill "$pid" 2>/dev/null
  done <"$TCM_BOXES"
  awk -v n="$1" '$2 != n' "$TCM_BOXES" >"$TCM_BOXES.new" && mv "$TCM_BOXES.new" "$TCM_BOXES"
}

# tcm_pid NAME: the pid of a box.
tcm_pid() { awk -v n="$1" '$2 == n { print $1; exit }' "$TCM_BOXES"; }

# tcm_listen PID PORT WHO: an HTTP server on PORT in the network namespace of
# PID (the box's own when PID is "host") that answers /who with WHO.
tcm_listen() {
  local dir=$TCM_W/www/$3 in=()
  mkdir -p "$dir"
  echo "$3" >"$dir/who"
  [ "$1" = host ] || in=(nsenter -t "$1" -n)
  setsid "${in[@]}" busybox httpd -f -p "0.0.0.0:$2" -h "$dir" </dev/null >/dev/null 2>&1 &
  echo "$!" >>"$TCM_W/listeners"
}

# tcm_wait_listen PID PORT: waits (up to 30 s) for a listener on PORT.
tcm_wait_listen() {
  local in=()
  [ "$1" = host ] || in=(nsenter -t "$1" -n)
  for _ in $(seq 60); do
    "${in[@]}" ss -Hltn "sport = :$2" | grep -q . && return 0
    sleep 0.5
  done
  return 1
}

# tcm_in NAME CMD...: runs a command in a box's network namespace.
tcm_in() {
  local pid
  pid=$(tcm_pid "$1")
  shift
  nsenter -t "$pid" -n "$@"
}

# tcm_line DEV ADDR/LEN GATEWAY: a static line as the daemon leaves it.
tcm_line() {
  ip link set "$1" up
  ip addr replace "$2" dev "$1"
  ip route replace default via "$3" dev "$1" metric 100
}

# tcm_engine_start IMAGE_TAR: a Docker Engine of the box's own (data and
# exec root under $TCM_W/engine, no bridge, no iptables) on the standard
# socket /run/docker.sock, so docker and the daemon find it without
# settings; the box image qel-box-img:lab imported from IMAGE_TAR.
tcm_engine_start() {
  local e=$TCM_W/engine
  mkdir -p "$e"
  mountpoint -q /sys/fs/cgroup || mount -t cgroup2 none /sys/fs/cgroup
  setsid dockerd --data-root "$e/data" --exec-root "$e/exec" --pidfile "$e/pid" -H unix:///run/docker.sock \
    --bridge=none --iptables=false --ip6tables=false --ip-masq=false --ip-forward=false \
    --userland-proxy=false --shutdown-timeout=2 </dev/null >"$e/log" 2>&1 &
  for _ in $(seq 240); do docker version >/dev/null 2>&1 && break; sleep 0.5; done
  docker image inspect qel-box-img:lab >/dev/null 2>&1 || docker import "$1" qel-box-img:lab >/dev/null
}

# tcm_engine_stop: removes the box containers and ends the engine.
tcm_engine_stop() {
  local e=$TCM_W/engine pid
  [ -f "$e/pid" ] || return 0
  docker ps -aq --filter name=qel-box- | xargs -r docker rm -f >/dev/null 2>&1
  pid=$(cat "$e/pid")
  kill "$pid" 2>/dev/null
  for _ in $(seq 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
  rm -f /run/docker.sock
}

# tcm_clean DEV...: ends every box and listener, removes the wiring on the
# devices (the box links, the ingress rules, reserved ports) and $TCM_W.
tcm_clean() {
  local pid name d
  if [ -f "$TCM_W/listeners" ]; then xargs -r kill <"$TCM_W/listeners" 2>/dev/null; fi
  if [ -f "$TCM_BOXES" ]; then
    while read -r pid name; do kill "$pid" 2>/dev/null; done <"$TCM_BOXES"
  fi
  for d in "$@"; do
    for pid in 1 2 3 4 5 6; do ip link del "v$pid$d" 2>/dev/null; done
    tc qdisc del dev "$d" ingress 2>/dev/null
  done
  sysctl -q -w net.ipv4.ip_local_reserved_ports= 2>/dev/null
  tcm_engine_stop
  rm -rf "$TCM_W"
  return 0
}
