#!/bin/sh
# Runs the command given as arguments inside a private D-Bus session that holds a fresh
# gnome-keyring daemon with an unlocked login keyring, in a private temporary HOME. The daemon,
# the bus and the folder are gone when this script returns; the command's exit status is kept.
set -eu

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velto-keyring-XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/run" "$tmp/data" "$tmp/config" "$tmp/cache"
chmod 700 "$tmp/run"

status=0
HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
XDG_CACHE_HOME="$tmp/cache" DISPLAY="" WAYLAND_DISPLAY="" \
dbus-run-session -- sh -c '
  set -u
  printf "%s" "velto-test-password" |
    gnome-keyring-daemon --foreground --unlock --components=secrets --control-directory="$XDG_RUNTIME_DIR/keyring" \
      >"$XDG_RUNTIME_DIR/keyring.out" 2>&1 &
  daemon=$!
  # Wait until the daemon owns the Secret Service name (at most 10 s).
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    i=$((i + 1))
    if [ "$i" -gt 100 ] || ! kill -0 "$daemon" 2>/dev/null; then
      echo "with-keyring: gnome-keyring-daemon did not start" >&2
      cat "$XDG_RUNTIME_DIR/keyring.out" >&2
      kill "$daemon" 2>/dev/null
      exit 97
    fi
    sleep 0.1
  done
  "$@"
  rc=$?
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit "$rc"
' with-keyring "$@" || status=$?
exit "$status"
