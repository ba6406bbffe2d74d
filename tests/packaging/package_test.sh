#!/usr/bin/env bash
# The Debian package of a build: what it holds, what it declares, its launcher entry, AppStream
# record, manual page and copyright file, and what lintian says of it; unpacked, the program runs,
# finds its licence notice, and GStreamer finds the WHIP sink plug-in.
# Usage: package_test.sh <build folder>
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/velto-monitor_*.deb)
arch=$(dpkg --print-architecture)
multiarch=$(gcc -print-multiarch)

dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for f in ./usr/bin/velto-monitor \
         "./usr/lib/$multiarch/gstreamer-1.0/libgstveltowhip.so" \
         ./usr/share/applications/io.velto.monitor.desktop \
         ./usr/share/icons/hicolor/scalable/apps/io.velto.monitor.svg \
         ./usr/share/velto-monitor/NOTICE.txt \
         ./usr/share/metainfo/io.velto.monitor.metainfo.xml \
         ./usr/share/man/man1/velto-monitor.1.gz \
         ./usr/share/doc/velto-monitor/copyright \
         ./usr/share/doc/velto-monitor/changelog.gz; do
  grep -qxF "$f" "$work/contents" || fail "$f missing from the package"
done
# Nothing of the build's tests or tools leaks into the package.
if grep -E 'test|bench|velto-transmit|whip-push|fake' "$work/contents"; then fail "stray files"; fi

[[ $(dpkg-deb -f "$deb" Package) == velto-monitor ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libgstreamer1.0-0 libwebkitgtk-6.0 libgtk-4 libcurl gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-nice; do
  grep -q "$d" <<<"$depends" || fail "Depends lacks $d: $depends"
done

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/io.velto.monitor.desktop" ||
  fail "launcher entry does not validate"
grep -qx 'MimeType=x-scheme-handler/velto;' "$work/root/usr/share/applications/io.velto.monitor.desktop" ||
  fail "launcher entry does not handle velto: links"

# The distribution's own checks: lintian finds no error (warnings are listed for the record), the
# AppStream record validates, the manual page renders without complaint.
lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian" >&2
if grep -q '^E: ' "$work/lintian"; then fail "lintian reports errors"; fi
appstreamcli validate --no-net "$work/root/usr/share/metainfo/io.velto.monitor.metainfo.xml" ||
  fail "the AppStream record does not validate"
grep -q '<release version="1.0.3" date="2026-09-14">' "$work/root/usr/share/metainfo/io.velto.monitor.metainfo.xml" ||
  fail "the AppStream record lacks this release"
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man1/velto-monitor.1.gz" 2>&1 >"$work/man.txt")
[[ -z $man_warnings ]] || fail "the manual page: $man_warnings"
for word in call rpc browser VELTO_API_URL VELTO_WHIP_URL VELTO_UPDATE_HOST .velto-monitor; do
  grep -qF -- "$word" "$work/man.txt" || fail "the manual page does not mention $word"
done
# Every licence the notice carries is named in the copyright file: the packages' copyright files
# by package, the typefaces by their licence.
copyright="$work/root/usr/share/doc/velto-monitor/copyright"
while IFS= read -r heading; do
  case $heading in
    *" (the page's typeface)"|*" (the page's code typeface)") grep -q '^License: OFL-1.1$' "$copyright" ;;
    *) grep -qx " $heading" "$copyright" ;;
  esac || fail "the copyright file does not list $heading"
done < <(sed -n 's/^==== \(.*\) ====$/\1/p' "$work/root/usr/share/velto-monitor/NOTICE.txt")

# The unpacked program answers and reads the notice installed beside it.
mkdir -p "$work/home"
about=$(env -i HOME="$work/home" PATH=/usr/bin:/bin "$work/root/usr/bin/velto-monitor" call AboutInfo) ||
  fail "velto-monitor call AboutInfo"
notice_head=$(head -c 40 "$work/root/usr/share/velto-monitor/NOTICE.txt")
grep -qF "${notice_head%%$'\n'*}" <<<"$about" || fail "AboutInfo does not carry the installed notice"

GST_PLUGIN_PATH="$work/root/usr/lib/$multiarch/gstreamer-1.0" GST_REGISTRY="$work/registry.bin" \
  gst-inspect-1.0 whipclientsink >"$work/inspect" 2>&1 || { cat "$work/inspect" >&2; fail "gst-inspect"; }
grep -q "libgstveltowhip.so" "$work/inspect" || fail "whipclientsink not loaded from the package's plug-in"
echo "package ok: $(basename "$deb")"
