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
LAB_LIB=${BASH_SOURCE[0]%/*}
[[ $LAB_LIB == /* ]] || LAB_LIB=$PWD/$LAB_LIB

# The *_of functions set a variable instead of printing: a command
# substitution starts a process, which is slow in the full-kernel guest.

# Canonical unit name: no ".service" suffix, common aliases folded; sets UNIT.
unit_name_of() {
  UNIT=${1%.service}
  case $UNIT in
    network-manager) UNIT=NetworkManager ;;
    udev) UNIT=systemd-udevd ;;
    dbus-daemon) UNIT=dbus ;;
  esac
}
unit_name() { unit_name_of "$1"; printf '%s\n' "$UNIT"; }

# Dial units are transient: they exist only while systemd-run made them.
unit_is_transient_name() { [[ $1 == qel-ppp* || $1 == run-* ]]; }

unit_recorded() { [ -f "$UNITS/$1/argv" ]; }

# Reads the first line of a file into the variable named $1 (no fork).
read_file() { IFS= read -r "$1" 2>/dev/null <"$2" || [ -n "${!1}" ]; }

unit_running() {
  local p= argv
  read_file p "$UNITS/$1/pid" && [ -n "$p" ] || return 1
  mapfile -d '' -t argv 2>/dev/null <"/proc/$p/cmdline" || return 1
  [[ ${argv[1]:-} == */unit-run ]]
}

# Sets STATE to active, inactive, failed or not-found. A transient unit that
# ended cleanly is forgotten, as the service manager collects it.
unit_state_of() {
  local d=$UNITS/$1 rc=
  if ! unit_recorded "$1"; then STATE=not-found; return; fi
  if unit_running "$1"; then STATE=active; return; fi
  read_file rc "$d/result" || rc=137
  if [ -e "$d/stopped" ] || [ "$rc" = 0 ]; then
    if [ -e "$d/keep" ]; then STATE=inactive; else rm -rf "$d"; STATE=not-found; fi
  else
    STATE=failed
  fi
}
unit_state() { unit_state_of "$1"; echo "$STATE"; }

# Sets MAINPID (0 when the unit does not run).
unit_mainpid_of() {
  MAINPID=
  unit_running "$1" && read_file MAINPID "$UNITS/$1/mainpid" || MAINPID=0
}
unit_mainpid() { unit_mainpid_of "$1"; echo "$MAINPID"; }

# Starts the recorded command of unit $1 in a session of its own and waits
# until its main process runs.
unit_launch() {
  local u=$1 d=$UNITS/$1 i
  rm -f "$d/result" "$d/stopped" "$d/mainpid" "$d/pid"
  mkdir -p "$LOGS"
  (
    # The unit must not inherit the caller's descriptors (pid-file locks, pipes).
    for fd in "/proc/$BASHPID/fd/"*; do
      fd=${fd##*/}
      case $fd in 0|1|2|255) ;; *) eval "exec $fd>&-" 2>/dev/null || true ;; esac
    done
    exec setsid "$LAB_LIB/unit-run" "$d" </dev/null >>"$LOGS/$u.log" 2>&1
  ) &
  for ((i = 0; i < 50; i++)); do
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
  read_file pg "$UNITS/$u/pid"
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
  local pg=
  unit_running "$1" && read_file pg "$UNITS/$1/pid" || return 1
  kill -s "$2" -- "-$pg" 2>/dev/null
}

unit_argv_text() {
  local -a argv
  mapfile -d '' -t argv <"$UNITS/$1/argv"
  printf '%s' "${argv[*]}"
}
