#!/usr/bin/env bash
# Builds the unit and sandboxed tests (not the lab tests) with the thread
# sanitizer into build-tsan/ and runs them; any race report fails its test.
#   scripts/tsan.sh [ctest args...]     e.g. scripts/tsan.sh -R 'eventqueue|reconciler|util_'
# Only the test programs that the ctest arguments select are built, plus the
# programs those tests start.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QEL_TSAN_BUILD_DIR:-build-tsan}
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DQEL_BUILD_TESTS=ON -DQEL_BUILD_BENCH=OFF -DQEL_TSAN=ON "${launcher[@]}" > /dev/null

# Test names are their programs' target names; other tests run a program
# built for another test (they have no target of their own).
mapfile -t tests < <(ctest --test-dir "$build" -N -LE lab "$@" | sed -n 's/^ *Test *#[0-9]*: \([^ ]*\)$/\1/p')
if [ ${#tests[@]} -eq 0 ]; then
  echo "tsan.sh: no test selected" >&2
  exit 1
fi
# Programs that tests start, by test.
wanted=("${tests[@]}")
for t in "${tests[@]}"; do
  case $t in
    cmd_cli_test) wanted+=(qel-networkd) ;;
    qelnetconf_test) wanted+=(qelnetconf) ;;
  esac
done
mapfile -t known < <(ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_.-]*\): .*/\1/p')
targets=()
for t in "${wanted[@]}"; do
  for k in "${known[@]}"; do
    if [ "$t" = "$k" ]; then
      targets+=("$t")
      break
    fi
  done
done
ninja -C "$build" "${targets[@]}"

# halt_on_error=0: every race of a test is reported, and the test still fails
# (exit status 66).
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1 history_size=4}"
ctest --test-dir "$build" --output-on-failure --timeout 900 -LE lab "$@"
