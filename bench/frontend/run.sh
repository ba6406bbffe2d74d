#!/bin/sh
# Runs bench_page.js with the page tests' npm packages (installed once from their lock file), in a
# private keyring session and, when root, in a network namespace with only loopback.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tests="$here/../../tests/frontend"
# Several page tests start at once under ctest -j: one installs, the others wait for it.
(
  flock 9
  if [ ! -d "$tests/node_modules/playwright-core" ]; then
    cd "$tests" && npm ci --no-audit --no-fund >&2
  fi
) 9>"${TMPDIR:-/tmp}/velto-page-tests-npm.lock"
export NODE_PATH="$tests/node_modules"
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1; then
  exec "$here/../../tests/tools/with-keyring.sh" unshare -n sh -c 'ip link set lo up && exec node "$@"' sh "$here/bench_page.js" "$@"
fi
exec "$here/../../tests/tools/with-keyring.sh" node "$here/bench_page.js" "$@"
