#!/usr/bin/env bash
# The WHIP sink's long fault run: congestion control behind a 1.5 Mbit/s bottleneck between two
# network namespaces, held for 45 s, then 30 s after the limit lifts, printing the target each
# second and the phase means. Needs root (namespaces, tc). The short form runs in scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)" --target whipsink_netns_test whip-test-endpoint
VELTO_NETNS_LONG=1 build/ci/tests/whipsink/whipsink_netns_test "$@"
