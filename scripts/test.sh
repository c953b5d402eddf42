#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, sandboxed tests (private
# namespaces over the daemon's fixed paths) and the lab tests (real
# NetworkManager, udev and dbus in a box namespace with ISP namespaces) and,
# when user-mode Linux is installed, the full-kernel lab tests (the same lab
# inside a user-mode Linux guest). A whole run (no arguments) also builds the
# Debian packages of this machine's architecture while the tests run, and then
# runs their install test in a clean Debian root (QEL_SKIP_PACKAGES=1 leaves
# them out).
#   scripts/test.sh [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QEL_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DQEL_BUILD_TESTS=ON >/dev/null
ninja -C "$build"
# The full-kernel lab tests (label "kernel") need user-mode Linux.
skip=()
if ! command -v linux.uml >/dev/null; then
  echo "test.sh: no linux.uml (package user-mode-linux): skipping the full-kernel lab tests" >&2
  skip=(-LE kernel)
fi
# A whole run (no arguments) also builds the packages: at the lowest
# priority beside the tests, which mostly wait on timers and the lab.
packages=0
if [ $# -eq 0 ] && [ "${QEL_SKIP_PACKAGES:-0}" != 1 ]; then packages=1; fi
pkg_pid=
if [ $packages = 1 ]; then
  nice -n 19 scripts/package.sh "$(dpkg --print-architecture)" >"$build/package.log" 2>&1 &
  pkg_pid=$!
fi
# Two at a time: most tests use one core, and lab tests that need the machine
# to themselves are marked to run alone.
status=0
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "${QEL_TEST_JOBS:-2}" "${skip[@]}" "$@" || status=$?

if [ -n "$pkg_pid" ]; then
  pkg_status=0
  wait "$pkg_pid" || pkg_status=$?
  cat "$build/package.log"
  [ $pkg_status = 0 ] || { echo "test.sh: package build failed" >&2; exit 1; }
  scripts/package-install-test.sh
fi
exit $status
