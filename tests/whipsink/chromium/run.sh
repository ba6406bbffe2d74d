#!/bin/sh
# Runs a test binary with the Chromium receiver ready: installs its npm packages (once, from the
# committed lock file), then, when root, inside a fresh network namespace that has only loopback,
# so that neither WebRTC peer can reach or be reached by anything else.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund >&2)
fi
export VELTO_CHROMIUM_RECEIVER="$here/receiver.js"
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
