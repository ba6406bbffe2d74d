#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UBSan) in build/fuzz and runs
# each for a bounded time (VELTO_FUZZ_SECONDS, 30 by default). A crash, a sanitizer report or a
# leaked descriptor fails the run and leaves the reproducer in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${VELTO_FUZZ_SECONDS:-30}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DVELTO_SANITIZE=address -DVELTO_FUZZ=ON -DVELTO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target channel_decoder_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts" "$work/corpus"
# Seeds: one well-formed message of each kind (input bytes: descriptors, mode, message id, meta).
src='premiere\0\0\0\0\0\0\0\0'
printf "\0\101\2\20\0\0\0\11\0\0\0\31\0\0\0\1\0\0\0ARGB\1\0\0\0\1\0\0\0\0\0\0\0${src}\100\0\0\0\0\0\0\0" >"$work/corpus/video"
{ printf "\0\100\0011.0.0"; head -c 35 /dev/zero; printf "${src}"; } >"$work/corpus/connect"
printf "\0\100\3\340\1\0\0\0\0\0\0\200\273\0\0\2\0\0\0\0\0\0\0\0\0\0\0\5\0\0\0\0\0\0\0${src}" >"$work/corpus/audio"
printf "\0\100\5${src}\1\0\0\0\0\0\0\0" >"$work/corpus/control"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  "$build/tests/fuzz/channel_decoder_fuzz" "$work/corpus" -max_total_time="$seconds" -max_len=4200 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 2>&1 | tail -n 25
