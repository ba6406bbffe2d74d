#!/usr/bin/env bash
# Builds the benchmarks optimised and runs each one in full; every benchmark prints its ratios
# against a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
shopt -s nullglob
shopt -s globstar
for b in build/bench/bench/**/bench_*; do
  [[ -x "$b" ]] || continue
  echo "=== $(basename "$b")"
  case "$(basename "$b")" in
    bench_shell) tests/tools/with-display.sh "$b" "$@" ;;  # opens windows: on a private display
    bench_screen) tests/tools/with-display.sh "$b" "$@" ;;  # captures a window: on a private display
    bench_loss) tests/whipsink/chromium/run.sh "$b" "$@" ;;  # Chromium and nftables in a private namespace
    # The whole application path for an hour (VELTO_SOAK_SECONDS), then under loss.
    bench_soak) bench/ingest/soak.sh "$b" ${VELTO_SOAK_SECONDS:+--seconds=$VELTO_SOAK_SECONDS} "$@" ;;
    *) "$b" "$@" ;;
  esac
done
