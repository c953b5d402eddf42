# The lab on a full kernel: lab/lab.sh with QEL_LAB_KERNEL=uml runs the
# whole lab (box, ISPs, services) inside a user-mode Linux guest, whose kernel
# has the PPP, 802.1Q VLAN, dummy and tc action modules that the machine's own
# kernel may lack. Sourced by lab.sh, which has set LAB_HOME, NAME and RUN.
#
# The guest runs linux.uml with the host's file system as its read-only root
# and no network device towards the host. It shares the run directory with
# the host at the same path (hostfs), so logs, leases and unit records are
# read on the host as in the namespace lab. Commands reach it through the
# control directory $RUN/uml/ctl (see lib/guest-init): each lab command is
# run as "lab.sh COMMAND ..." inside the guest, where the lab is the
# namespace lab of lab.sh.

UML_BIN=${QEL_LAB_UML:-linux.uml}
UML_MEM=${QEL_LAB_UML_MEM:-512M}
UML_NICE=${QEL_LAB_UML_NICE:--5}
UML_DIR=$RUN/uml
CTL=$UML_DIR/ctl
# The variables a lab command passes on to the guest.
# QEL_LAB_TIME_SCALE (default 5 here) stretches the lab's time limits there.
UML_PASS_ENV=(QEL_LAB_NAME QEL_BIN_DIR QEL_NETWORKD QEL_LAB_DAEMON_WAIT QEL_LAB_STOP_TIMEOUT QEL_SOURCE_DIR)

# Where the guest has file systems of its own (lib/guest-init): the host's
# files there are hidden from it, but for the run directory and the shares.
UML_GUEST_OWN=(/tmp /run /var/log /dev /proc /sys)

now() { date +%s.%N; }

# under PATH DIR: PATH is DIR or lies below it (both absolute, normalised).
under() { [ "$1" = "$2" ] || [[ $1 == "${2%/}"/* ]]; }

guest_own() {
  local d
  ! under "$1" "$RUN" || return 1
  for d in "${UML_GUEST_OWN[@]}"; do
    ! under "$1" "$d" || return 0
  done
  return 1
}

# A lab command in the guest needs the checkout (the lab's scripts,
# $QEL_SOURCE_DIR) and the programs ($QEL_BIN_DIR or the checkout's build,
# $QEL_NETWORKD). A fresh clone or a build under /tmp is hidden from the
# guest, whose /tmp is its own: such directories are shared with it at the
# same path, read-only like its root (hostfs, mounted by guest-init at boot).
# uml_needs sets UML_NEED to the guest directories to share, each with what
# needs it in UML_NEED_WHY; both as named and with symlinks resolved, since
# the lab resolves the programs' links in the guest.
uml_needs() {
  local dir=$SRC_DIR/build/bin why="the checkout's build" prog
  UML_NEED=() UML_NEED_WHY=()
  uml_need "the lab's checkout" "$SRC_DIR"
  [ -z "${QEL_SOURCE_DIR:-}" ] || uml_need QEL_SOURCE_DIR "$QEL_SOURCE_DIR"
  [ -z "${QEL_BIN_DIR:-}" ] || { dir=$QEL_BIN_DIR; why=QEL_BIN_DIR; }
  uml_need "$why" "$dir"
  for prog in qel-networkd qelnetconf corvane-localapi; do
    [ ! -e "$dir/$prog" ] || uml_need "$why" "$(dirname -- "$(realpath -m -- "$dir/$prog")")"
  done
  if [ -n "${QEL_NETWORKD:-}" ]; then
    uml_need QEL_NETWORKD "$(dirname -- "$QEL_NETWORKD")"
    uml_need QEL_NETWORKD "$(dirname -- "$(realpath -m -- "$QEL_NETWORKD")")"
  fi
}

uml_need() {  # WHY DIR
  local p d
  for p in "$(realpath -m -s -- "$2")" "$(realpath -m -- "$2")"; do
    guest_own "$p" || continue
    for d in "${UML_NEED[@]}"; do [ "$d" != "$p" ] || continue 2; done
    for d in "${UML_GUEST_OWN[@]}"; do
      [ "$p" != "$d" ] || die "$1 is $p, which the full-kernel guest replaces with its own; use a directory below it"
    done
    [[ $p != *[,$'\n']* ]] || die "$1: the full-kernel guest cannot share a path with a comma or a newline: $p"
    UML_NEED+=("$p")
    UML_NEED_WHY+=("$1 ($2)")
  done
}

# The shares the running guest booted with, one guest directory a line.
uml_shared() {
  local s i
  [ -s "$UML_DIR/shares" ] || return 0
  mapfile -d '' -t s <"$UML_DIR/shares"
  for ((i = 1; i < ${#s[@]}; i += 2)); do printf '%s\n' "${s[i]}"; done
}

# Prints what the running guest does not see of what this command needs
# (comma-separated); nothing when it sees everything.
uml_unseen() {
  local i s seen shared out=()
  shared=$(uml_shared)
  for ((i = 0; i < ${#UML_NEED[@]}; i++)); do
    seen=0
    while IFS= read -r s; do
      [ -z "$s" ] || ! under "${UML_NEED[i]}" "$s" || { seen=1; break; }
    done <<<"$shared"
    [ $seen -eq 1 ] || out+=("${UML_NEED_WHY[i]}")
  done
  ((${#out[@]} == 0)) || (IFS=,; printf '%s\n' "${out[*]}" | sed 's/,/, /g')
}

# Writes the shares for the next boot: the needed directories, each once,
# none below another; pairs HOST-DIR GUEST-DIR, NUL-separated.
uml_write_shares() {
  local p k keep=() list
  list=$( ((${#UML_NEED[@]} == 0)) || printf '%s\n' "${UML_NEED[@]}" | LC_ALL=C sort -u)
  while IFS= read -r p; do
    [ -n "$p" ] || continue
    for k in "${keep[@]}"; do ! under "$p" "$k" || continue 2; done
    keep+=("$p")
  done <<<"$list"
  : >"$UML_DIR/shares"
  for p in "${keep[@]}"; do printf '%s\0%s\0' "$(realpath -m -- "$p")" "$p" >>"$UML_DIR/shares"; done
}

since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

uml_pid() {
  local pid=
  IFS= read -r pid 2>/dev/null <"$UML_DIR/pid" || [ -n "$pid" ] || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  grep -qa -- "uml_dir=$UML_DIR/" "/proc/$pid/cmdline" 2>/dev/null || return 1
  echo "$pid"
}

uml_alive() { uml_pid >/dev/null && [ -e "$CTL/ready" ]; }

# Ends a guest that did not power off, and everything it started on the host.
uml_kill() {
  local pid i
  pid=$(uml_pid) || return 0
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
}

uml_boot() {
  local start pid tmp i
  command -v "$UML_BIN" >/dev/null || die "no $UML_BIN (the user-mode-linux package; scripts/install-deps.sh)"
  [ -d /usr/lib/uml/modules ] || die "no kernel modules in /usr/lib/uml/modules"
  start=$(now)
  uml_kill
  rm -rf "$UML_DIR"
  mkdir -p "$CTL/jobs" "$UML_DIR/state" "$RUN/logs"
  uml_write_shares
  # The guest's memory is a file in TMPDIR: on tmpfs when there is one.
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp=$(mktemp -d "/dev/shm/$NAME-uml.XXXXXX"); else tmp=$UML_DIR/tmp; mkdir -p "$tmp"; fi
  echo "$tmp" >"$UML_DIR/tmpdir"
  # No eth= or vec= option: the guest has no network device towards the host.
  # A little ahead of other work on the machine: the lab's time limits (and
  # the daemon's own) are for a box, and the guest is slow enough as it is.
  TMPDIR=$tmp nice -n "$UML_NICE" setsid "$UML_BIN" mem="$UML_MEM" uml_dir="$UML_DIR/state/" umid="$NAME" \
    root=/dev/root rootfstype=hostfs rootflags=/ ro init="$LAB_HOME/lib/guest-init" \
    con=null con0=null,fd:1 ssl=null qel_run="$RUN" quiet \
    </dev/null >"$RUN/guest-console.log" 2>&1 8>&- 9>&- &
  pid=$!
  echo "$pid" >"$UML_DIR/pid"
  for ((i = 0; i < 600; i++)); do
    [ -e "$CTL/ready" ] && break
    [ -e "$CTL/failed" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -e "$CTL/ready" ]; then
    tail -n 20 "$RUN/guest-console.log" >&2 2>/dev/null || true
    [ ! -e "$CTL/failed" ] || echo "lab: $(cat "$CTL/failed")" >&2
    uml_kill
    rm -rf "$tmp"
    die "the guest did not boot (console in $RUN/guest-console.log)"
  fi
  say "guest booted in $(since "$start") s (guest uptime at its first command: $(cat "$CTL/ready") s)"
}

uml_poweroff() {
  local pid start i tmp=
  start=$(now)
  pid=$(uml_pid) || pid=
  if [ -n "$pid" ]; then
    : >"$CTL/poweroff"
    for ((i = 0; i < 200; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    uml_kill
  fi
  IFS= read -r tmp 2>/dev/null <"$UML_DIR/tmpdir" || true
  [ -z "$tmp" ] || rm -rf "$tmp"
  rm -rf "$UML_DIR"
  [ -z "$pid" ] || say "guest powered off in $(since "$start") s"
}

# uml_run ARGV... : runs argv in the guest (its root namespaces), passing on
# the lab's environment; prints its output and returns its exit status.
uml_run() {
  local id d v rc i unseen
  uml_alive || die "the lab is not up (lab/lab.sh up)"
  if [ "$1" = "$LAB_HOME/lab.sh" ]; then
    uml_needs
    unseen=$(uml_unseen)
    [ -z "$unseen" ] || die "the full-kernel guest does not see $unseen:" \
      "it has its own /tmp, /run and /var/log, and shares the host's directories there only when named" \
      "at its boot; bring the lab up again with these settings (lab/lab.sh up)"
  fi
  id=$(date +%s%N).$$.$RANDOM
  d=$CTL/jobs/$id
  mkdir "$d"
  printf '%s\0' "$@" >"$d/argv"
  {
    printf '%s\0' "QEL_LAB_DIR=$RUN" "QEL_LAB_TIME_SCALE=${QEL_LAB_TIME_SCALE:-5}"
    for v in "${UML_PASS_ENV[@]}"; do
      [ -z "${!v+x}" ] || case $v in
        # Paths as the shares name them, whatever the guest's working directory.
        QEL_BIN_DIR | QEL_NETWORKD | QEL_SOURCE_DIR) [ -z "${!v}" ] || printf '%s\0' "$v=$(realpath -m -s -- "${!v}")" ;;
        *) printf '%s\0' "$v=${!v}" ;;
      esac
    done
  } >"$d/env"
  printf '%s\n' "$PWD" >"$d/cwd"
  trap ': >"'"$d"'/cancel"; exit 143' TERM INT HUP
  : >"$d/go"
  i=0
  while [ ! -e "$d/rc" ]; do
    if ((++i % 50 == 0)) && ! uml_pid >/dev/null; then
      cat "$d/out" 2>/dev/null
      cat "$d/err" >&2 2>/dev/null
      rm -rf "$d"
      die "the guest stopped"
    fi
    sleep 0.02
  done
  trap - TERM INT HUP
  cat "$d/out"
  cat "$d/err" >&2
  read -r rc <"$d/rc"
  rm -rf "$d"
  return "${rc:-1}"
}

uml_lock() {
  mkdir -p "$RUN"
  exec 8>"$RUN/uml.lock"
  flock -w 600 8 || die "another lab command holds $RUN/uml.lock"
}

uml_main() {
  local cmd=$1 start rc
  shift
  case $cmd in
    up)
      uml_lock
      start=$(now)
      uml_needs
      if uml_alive && [ -n "$(uml_unseen)" ]; then
        say "the guest does not see $(uml_unseen); booting it again to share it"
        uml_poweroff
      fi
      if ! uml_alive; then uml_boot; fi
      rc=0
      uml_run "$LAB_HOME/lab.sh" up "$@" || rc=$?
      if [ $rc -ne 0 ]; then
        echo "lab: up failed in the guest, powering it off" >&2
        uml_poweroff >&2
        return $rc
      fi
      say "full-kernel lab up in $(since "$start") s" ;;
    down)
      uml_lock
      start=$(now)
      # Powering off ends everything in the guest; only the daemon is
      # stopped first, so that it ends as it would on a box.
      if uml_alive && (uml_needs && [ -z "$(uml_unseen)" ]); then
        uml_run "$LAB_HOME/lab.sh" daemon-stop --timeout 5 >/dev/null || true
      fi
      uml_poweroff
      say "full-kernel lab down in $(since "$start") s" ;;
    status)
      if ! uml_alive; then
        [ "${1:-}" = -q ] || echo "lab $NAME (full kernel): down"
        return 3
      fi
      uml_run "$LAB_HOME/lab.sh" status "$@" ;;
    guest)
      # A command in the guest itself, outside the box and the ISPs.
      [ $# -gt 0 ] || die "guest: command required"
      uml_run "$@" ;;
    shell) die "the full-kernel lab has no interactive shell; use exec CMD" ;;
    daemon-log) cat "$RUN/logs/qel-networkd.log" 2>/dev/null || true ;;
    platform-requests) cat "$RUN/platform/requests.jsonl" 2>/dev/null || true ;;
    *) uml_run "$LAB_HOME/lab.sh" "$cmd" "$@" ;;
  esac
}
