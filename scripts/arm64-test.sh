#!/usr/bin/env bash
# Cross-builds the tree for arm64 and runs its unit tests under
# qemu-aarch64-static with the arm64 libraries of the multiarch packages.
#   scripts/install-deps.sh --arm64 && scripts/arm64-test.sh [ctest args...]
# Builds into build-arm64/. Only the unit tests run; ctest starts each under
# qemu. Some unit tests start the built programs themselves (the daemon's
# commands, qelnetconf, the console's scripts): for those the kernel must hand
# arm64 programs to qemu by itself, so the script registers qemu-user-static's
# binfmt_misc entry when systemd has not (as on a machine without systemd).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QEL_ARM64_BUILD_DIR:-build-arm64}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DQEL_BUILD_TESTS=ON -DQEL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
ninja -C "$build"
file "$build/bin/qel-networkd" | grep -q "ARM aarch64" || { echo "not an arm64 build" >&2; exit 1; }
if [ "$(uname -m)" != aarch64 ] && [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
  [ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  conf=/usr/lib/binfmt.d/qemu-aarch64.conf
  [ -f "$conf" ] || { echo "no $conf: install qemu-user-static (scripts/install-deps.sh --arm64)" >&2; exit 1; }
  grep -v '^#' "$conf" | head -n 1 >/proc/sys/fs/binfmt_misc/register
fi
ctest --test-dir "$build" -L unit --output-on-failure -j "$(nproc)" "$@"
