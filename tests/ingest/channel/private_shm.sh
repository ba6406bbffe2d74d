#!/bin/sh
# Runs a test binary in a private mount namespace with a /dev/shm of its own, so that the audio
# ring's fixed name never meets another test's, another preset's or a running application's.
exec unshare --mount --propagation private sh -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$0" "$@"' "$@"
