#!/bin/sh
# Runs the soak with its own keyring and /dev/shm and, as root, in a fresh network namespace that
# has only loopback, where it may drop packets with nftables without touching anything else.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v nft >/dev/null 2>&1; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
    "$root/tests/ingest/channel/private_shm.sh" "$root/tests/tools/with-keyring.sh" "$@"
fi
exec "$root/tests/ingest/channel/private_shm.sh" "$root/tests/tools/with-keyring.sh" "$@"
