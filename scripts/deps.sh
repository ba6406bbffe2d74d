#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang clang-tidy clang-format libclang-rt-14-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # general libraries
  libfmt-dev nlohmann-json3-dev libglib2.0-dev libsystemd-dev
  # credential store and the private session bus the tests use
  libsecret-1-dev gnome-keyring dbus dbus-bin
  # media runtime
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-nice gstreamer1.0-libav gstreamer1.0-tools
  # frame services
  libyuv-dev libturbojpeg0-dev
  # share downloads
  libcurl4-openssl-dev libssl-dev openssl curl
  # host plug-in installation: the bundle archive
  libzip-dev
  # network fault tests: namespaces and links, packet loss on a namespace's input
  iproute2 nftables
  # TURN relay for the tests whose only media path runs through it
  coturn
  # WHIP sink: loopback ICE, the test endpoint's HTTP server, the second WebRTC receiver
  libnice-dev libsoup-3.0-dev chromium nodejs
  # desktop shell: the window, its web view, and the virtual display its tests run on
  libgtk-4-dev libwebkitgtk-6.0-dev xvfb xauth
  # the window tests' double click on the title bar (XTest)
  libxtst-dev
  # screen source: X11 windows and monitors (XRandR), thumbnails; its tests' window manager
  libx11-dev libxrandr-dev libturbojpeg0-dev openbox
  # process tap: the sound server its tests start, its client library, parec for the benchmark,
  # GStreamer's pulsesink for the players
  pulseaudio libpulse-dev pulseaudio-utils gstreamer1.0-pulseaudio
  # screen casts through the desktop portal: pipewiresrc; the private PipeWire daemon and its
  # session manager that the portal tests run, and the library of their test cast
  gstreamer1.0-pipewire pipewire wireplumber libpipewire-0.3-dev
  # the Debian package: dpkg-shlibdeps finds its library dependencies; its launcher entry, AppStream
  # metadata and the package as a whole are checked
  dpkg-dev desktop-file-utils appstream lintian
)
# Some Node.js builds bundle npm and conflict with Debian's npm package.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "deps: installing ${missing[*]}" >&2
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
