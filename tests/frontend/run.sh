#!/bin/sh
# Runs one test file of the page's browser tests with node's test runner: installs the npm packages
# (once, from the committed lock file), then, when root, inside a fresh network namespace that has
# only loopback, so nothing the page, the core or Chromium does can reach another machine.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# Several page tests start at once under ctest -j: one installs, the others wait for it.
(
  flock 9
  if [ ! -d "$here/node_modules/playwright-core" ]; then
    cd "$here" && npm ci --no-audit --no-fund >&2
  fi
) 9>"${TMPDIR:-/tmp}/velto-page-tests-npm.lock"
export NODE_PATH="$here/node_modules"
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1; then
  exec unshare -n sh -c 'ip link set lo up && exec node --test --test-concurrency=1 "$@"' sh "$@"
fi
exec node --test --test-concurrency=1 "$@"
