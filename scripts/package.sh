#!/usr/bin/env bash
# Builds the release and packs it as a Debian package; prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >&2
(cd build/release && cpack -G DEB >&2)
ls -1 "$PWD"/build/release/velto-monitor_*.deb
