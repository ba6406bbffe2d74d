#!/usr/bin/env bash
# Builds and runs every test on a fresh Debian 12 machine: the optimised build with warnings as
# errors, the AddressSanitizer+UBSan build, and the ThreadSanitizer build of the concurrent modules.
# Benchmarks run here only in their smoke form; scripts/bench.sh runs them for real.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh

jobs=$(nproc)
presets=(${VELTO_TEST_PRESETS:-ci asan tsan})
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build" >&2
  cmake --preset "$preset" >/dev/null
  targets=()
  if [[ "$preset" == tsan ]]; then
    # The ThreadSanitizer run needs only the suites labelled tsan (and what they declare they use);
    # every test executable is named after its test.
    mapfile -t targets < <(ctest --test-dir "build/$preset" -N -L tsan | sed -n 's/^ *Test *#[0-9]*: *//p')
    targets=(--target "${targets[@]}")
  fi
  cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
  echo "=== $preset: test" >&2
  args=(--test-dir "build/$preset" --output-on-failure --no-tests=ignore -j "$jobs")
  case "$preset" in
    # Only suites labelled "tsan" exercise threads enough to be worth the slower build.
    # GLib's own slice allocator hands a freed block to the next owner out of ThreadSanitizer's
    # sight (a GstBuffer of one pipeline reused for another's): with plain malloc it sees the hand-over.
    tsan) G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest "${args[@]}" -L tsan ;;
    asan) ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
            ctest "${args[@]}" -LE 'bench-smoke|no-asan' ;;
    *) ctest "${args[@]}" ;;
  esac
done

# Fuzz targets: each runs for a bounded time (VELTO_FUZZ_SECONDS, 30 by default) under libFuzzer
# with ASan/UBSan in its own clang build (build/fuzz).
echo "=== fuzz: plug-in channel decoder" >&2
./tests/fuzz/run.sh

echo "=== all tests passed" >&2
