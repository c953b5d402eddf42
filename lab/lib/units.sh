# Unit records of the lab's stand-in for the service manager, shared by the
# systemctl, systemd-run and journalctl shims. Sourced, not run.
#
# Inside the box every unit has a directory /run/qel-lab/units/NAME with
#   argv      the command, NUL-separated (argv[0] as given)
#   path      the resolved program
#   env       extra environment entries, NUL-separated
#   keep      present for units that stay loaded after their process ends
#   pid       the unit's runner (leader of the unit's process group)
#   mainpid   the command's process
#   result    the command's exit status (128+N after signal N)
#   stopped   present when the unit was stopped on request
# and its output goes to /run/qel-lab/logs/NAME.log (the unit's journal).

LAB_RUN=${QEL_LAB_BOX_RUN:-/run/qel-lab}
UNITS=$LAB_RUN/units
LOGS=$LAB_RUN/logs
LAB_LIB=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")

# Canonical unit name: no ".service" suffix, common aliases folded.
unit_name() {
  local u=${1%.service}
  case $u in
    network-manager) u=NetworkManager ;;
    udev) u=systemd-udevd ;;
    dbus-daemon) u=dbus ;;
  esac
  printf '%s\n' "$u"
}

# Dial units are transient: they exist only while systemd-run made them.
unit_is_transient_name() { [[ $1 == qel-ppp* || $1 == run-* ]]; }

unit_recorded() { [ -f "$UNITS/$1/argv" ]; }

unit_running() {
  local p
  p=$(cat "$UNITS/$1/pid" 2>/dev/null) || return 1
  [ -n "$p" ] && grep -qa unit-run "/proc/$p/cmdline" 2>/dev/null
}

# Prints active, inactive, failed or not-found. A transient unit that ended
# cleanly is forgotten, as the service manager collects it.
unit_state() {
  local d=$UNITS/$1 rc
  if ! unit_recorded "$1"; then echo not-found; return; fi
  if unit_running "$1"; then echo active; return; fi
  rc=$(cat "$d/result" 2>/dev/null || echo 137)
  if [ -e "$d/stopped" ] || [ "$rc" = 0 ]; then
    if [ -e "$d/keep" ]; then echo inactive; else rm -rf "$d"; echo not-found; fi
  else
    echo failed
  fi
}

unit_mainpid() {
  if unit_running "$1"; then cat "$UNITS/$1/mainpid" 2>/dev/null || echo 0; else echo 0; fi
}

# Starts the recorded command of unit $1 in a session of its own and waits
# until its main process runs.
unit_launch() {
  local u=$1 d=$UNITS/$1 i
  rm -f "$d/result" "$d/stopped" "$d/mainpid" "$d/pid"
  mkdir -p "$LOGS"
  (
    # The unit must not inherit the caller's descriptors (pid-file locks, pipes).
    for fd in $(ls "/proc/$BASHPID/fd"); do
      case $fd in 0|1|2|255) ;; *) eval "exec $fd>&-" 2>/dev/null || true ;; esac
    done
    exec setsid "$LAB_LIB/unit-run" "$d" </dev/null >>"$LOGS/$u.log" 2>&1
  ) &
  for i in $(seq 50); do
    [ -s "$d/mainpid" ] && return 0
    [ -e "$d/result" ] && return 0
    sleep 0.02
  done
  return 0
}

# Stops unit $1: signal $2 (default TERM) to its process group, SIGKILL after
# $3 seconds (default QEL_LAB_STOP_TIMEOUT or 10).
unit_stop() {
  local u=$1 sig=${2:-TERM} limit=${3:-${QEL_LAB_STOP_TIMEOUT:-10}} pg i
  unit_running "$u" || return 0
  pg=$(cat "$UNITS/$u/pid")
  touch "$UNITS/$u/stopped"
  kill -s "$sig" -- "-$pg" 2>/dev/null || true
  for ((i = 0; i < limit * 20; i++)); do
    unit_running "$u" || return 0
    sleep 0.05
  done
  kill -s KILL -- "-$pg" 2>/dev/null || true
  for ((i = 0; i < 40; i++)); do
    unit_running "$u" || return 0
    sleep 0.05
  done
  return 1
}

# Sends signal $2 to every process of unit $1.
unit_signal() {
  unit_running "$1" || return 1
  kill -s "$2" -- "-$(cat "$UNITS/$1/pid")" 2>/dev/null
}

unit_argv_text() {
  local -a argv
  mapfile -d '' -t argv <"$UNITS/$1/argv"
  printf '%s' "${argv[*]}"
}
