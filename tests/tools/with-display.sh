#!/bin/sh
# Runs the command given as arguments on a private X display (Xvfb, 1920x1080, a display number
# the server picks itself, so parallel runs never collide) inside a private D-Bus session, with a
# private temporary HOME. The display, the bus and the folder are gone when this script returns;
# the command's exit status is kept.
set -eu

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velto-display-XXXXXX")
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/run" "$tmp/data" "$tmp/config" "$tmp/cache"
chmod 700 "$tmp/run"

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
i=0
until [ -s "$tmp/display" ]; do
  i=$((i + 1))
  if [ "$i" -gt 200 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "with-display: Xvfb did not start" >&2
    cat "$tmp/xvfb.log" >&2
    exit 97
  fi
  sleep 0.1
done

status=0
HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
XDG_CACHE_HOME="$tmp/cache" DISPLAY=":$(head -n 1 "$tmp/display")" WAYLAND_DISPLAY="" GTK_A11Y=none NO_AT_BRIDGE=1 \
dbus-run-session -- "$@" || status=$?
exit "$status"
