#!/usr/bin/env bash
# Cross-builds the tree for arm64 and runs its unit tests under
# qemu-aarch64-static with the arm64 libraries of the multiarch packages.
#   scripts/install-deps.sh --arm64 && scripts/arm64-test.sh [ctest args...]
# Builds into build-arm64/. Only the unit tests run: the sandboxed and lab
# tests start the daemon's programs inside namespaces, which would need the
# kernel to hand arm64 programs to qemu by itself (binfmt_misc).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QEL_ARM64_BUILD_DIR:-build-arm64}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DQEL_BUILD_TESTS=ON -DQEL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
ninja -C "$build"
file "$build/bin/qel-networkd" | grep -q "ARM aarch64" || { echo "not an arm64 build" >&2; exit 1; }
ctest --test-dir "$build" -L unit --output-on-failure -j "$(nproc)" "$@"
