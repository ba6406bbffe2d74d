#!/usr/bin/env bash
# Builds the application on a fresh Debian 12 machine and runs it; arguments go to the program
# (for example: scripts/run.sh call AppVersion).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target velto-monitor >&2
exec build/release/src/app/velto-monitor "$@"
