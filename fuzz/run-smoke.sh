#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang in build-fuzz and runs each one
# for a while (FUZZ_SECONDS, default 30). Exits non-zero when a harness
# finds a crash; its input is kept in build-fuzz/artifacts.
#   fuzz/run-smoke.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}

# libstdc++ 12 offers std::expected only when __cpp_concepts >= 202002L.
# clang reports 201907L up to version 18 although clang 16 handles the header,
# so the macro is raised for clang 16 and later; older clang cannot build this.
cxx=${FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if command -v "$c" >/dev/null; then cxx=$c; break; fi
  done
fi
major=$("$cxx" -dumpversion 2>/dev/null | cut -d. -f1 || echo 0)
if [ -z "$cxx" ] || [ "${major:-0}" -lt 16 ]; then
  echo "run-smoke: needs clang++ 16 or later (found: ${cxx:-none} ${major:-})" >&2
  exit 2
fi
cc=${cxx/clang++/clang}
flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer -U__cpp_concepts -D__cpp_concepts=202002L"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DQEL_FUZZ=ON -DQEL_BUILD_TESTS=ON >/dev/null

targets=(line_config_fuzz netconf_body_fuzz report_text_fuzz console_request_fuzz)
ninja -C "$build" -j2 "${targets[@]}"

mkdir -p "$build/artifacts"
status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t: ${seconds}s"
  if "$build/bin/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$corpus" "$root/fuzz/corpus/line_config" 2>"$build/$t.log"; then
    echo "$t: no crash ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$t.log" | grep -o '[0-9]*$') runs)"
  else
    status=1
    echo "$t: FAILED, see $build/$t.log" >&2
    tail -40 "$build/$t.log" >&2
  fi
done
exit $status
