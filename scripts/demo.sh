#!/usr/bin/env bash
# The product's main job without a platform account: the plug-in stand-in plays moving colour
# bars and a 440 Hz tone into the running application, which streams them over WHIP to the
# project's test endpoint on this machine; the endpoint keeps what arrived in a playable file and
# the last picture it decoded as PNG.
# usage: scripts/demo.sh [SECONDS]      (default 20; VELTO_DEMO_DIR picks the output folder,
#                                       VELTO_DEMO_PRESET the build, "release" by default)
# Everything runs with a private home, keyring and runtime folder, so the user's own settings and
# keyring are never touched; all processes it starts are stopped when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: scripts/demo.sh [SECONDS]" >&2
  exit 2
fi

preset=${VELTO_DEMO_PRESET:-release}
if [[ -z ${VELTO_DEMO_INNER:-} ]]; then
  ./scripts/deps.sh >&2
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$(nproc)" --target velto-monitor velto-transmit whip-test-endpoint >&2
  out=${VELTO_DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/velto-demo-XXXXXX")}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  # A private session bus with its own unlocked keyring holds the demo's stream key.
  exec env VELTO_DEMO_INNER=1 VELTO_DEMO_DIR="$out" VELTO_DEMO_PRESET="$preset" tests/tools/with-keyring.sh "$0" "$seconds"
fi

bin=build/$preset
out=$VELTO_DEMO_DIR
video=$out/received.mkv
still=$out/still.png
rm -f "$video" "$still"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

say() { printf 'demo: %s\n' "$*" >&2; }

# 1. The test WHIP endpoint on loopback.
"$bin/tools/whip-test-endpoint/whip-test-endpoint" --listen 127.0.0.1 --port 0 --record "$video" --still "$still" \
  >"$out/endpoint.out" 2>"$out/endpoint.log" &
endpoint=$!
pids+=("$endpoint")
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^listening //p' "$out/endpoint.out")
  [[ -n $url ]] && break
  sleep 0.1
done
[[ -n $url ]] || { say "the test endpoint did not start"; cat "$out/endpoint.log" >&2; exit 1; }
say "test WHIP endpoint at $url"

# 2. The application, driven through its bound operations (JSON-RPC on standard input/output).
coproc MONITOR { VELTO_WHIP_URL=$url exec "$bin/src/app/velto-monitor" rpc 2>"$out/monitor.log"; }
pids+=("$MONITOR_PID")
id=0
# Sends one request and prints its answer line; event notifications in between are skipped.
rpc() {
  id=$((id + 1))
  printf '{"jsonrpc":"2.0","id":%d,"method":"%s","params":%s}\n' "$id" "$1" "${2:-[]}" >&"${MONITOR[1]}"
  local line
  while IFS= read -r -t 60 line <&"${MONITOR[0]}"; do
    if [[ $line == *"\"id\":$id,"* ]]; then
      printf '%s\n' "$line"
      return 0
    fi
  done
  say "no answer to $1"
  return 1
}
field() { sed -n "s/.*\"$1\":\\(\"[^\"]*\"\\|[^,}]*\\).*/\\1/p" <<<"$2" | tr -d '"'; }

rpc SaveIngestSettings '[{"streamKey":"demo-stream-key","videoKbps":0,"audioKbps":0,"audioEnabled":true}]' >/dev/null
say "application started (log: $out/monitor.log)"

# 3. The plug-in stand-in: moving bars and a tone, 1280x720 at 30 frames a second.
"$bin/tools/velto-transmit/velto-transmit" --source premiere --size 1280x720 --fps 30 --audio --wait 30 \
  >"$out/transmit.out" 2>"$out/transmit.log" &
pids+=("$!")

format=""
for _ in $(seq 150); do
  format=$(rpc GetDetectedSourceFormat)
  [[ $(field width "$format") != 0 ]] && break
  sleep 0.2
done
[[ $(field width "$format") != 0 ]] || { say "no frame from the stand-in"; cat "$out/transmit.log" >&2; exit 1; }
say "source: $(field width "$format")x$(field height "$format") at $(field fpsLabel "$format") fps"

# 4. Stream for the chosen time.
answer=$(rpc StartIngest)
if [[ $answer == *'"error"'* ]]; then
  say "StartIngest refused: $(field message "$answer")"
  exit 1
fi
say "streaming for $seconds s"
for ((t = 1; t <= seconds; t++)); do
  sleep 1
  if ((t % 5 == 0 || t == seconds)); then
    status=$(rpc GetIngestStatus)
    say "  ${t}s: state=$(field state "$status") video=$(field videoKbps "$status") kbit/s audio=$(field audioKbps "$status") kbit/s peaks=$(field audioPeakL "$status")/$(field audioPeakR "$status")"
  fi
done
rpc StopIngest >/dev/null
say "stopped"

# 5. Stop everything; the endpoint writes the still picture and its counters as it ends.
eval "exec ${MONITOR[1]}>&-"
kill "$endpoint"
wait "$endpoint" || true
stats=$(sed -n 's/^whip-test-endpoint: {/{/p' "$out/endpoint.log" | tail -n 1)

cat <<REPORT
What arrived at the endpoint:
  video:  $(field videoFrames "$stats") frames decoded, $(field width "$stats")x$(field height "$stats"), $(printf '%.1f' "$(field videoSeconds "$stats")") s, $(field keyFrames "$stats") key frames
  audio:  $(printf '%.1f' "$(field audioSeconds "$stats")") s of Opus at 48 kHz ($(field audioSamples "$stats") samples)
  file:   $video$([[ -s $video ]] || echo " (missing)")
  still:  $still$([[ -s $still ]] || echo " (missing)")
  logs:   $out/monitor.log, $out/transmit.log, $out/endpoint.log
REPORT
[[ -s $video && -s $still && $(field videoFrames "$stats") -gt 0 ]]
