#!/usr/bin/env bash
# Writes the Debian package's copyright file (machine-readable format): the program's own
# paragraph, the page's typefaces compiled into it with their licence, and the Debian packages
# whose copyright files the licence notice (NOTICE.txt) carries, so that every licence the notice
# names is listed here too.
# usage: scripts/make-copyright.sh <output copyright> <NOTICE.txt> <OFL licence text>
set -euo pipefail
out=$1
notice=$2
ofl=$3

# A licence text as a copyright file's paragraph body: one leading space, empty lines as " .".
indent() { sed -e 's/^$/./' -e 's/^/ /'; }

tmp="$out.tmp"
mkdir -p "$(dirname "$out")"
{
  cat <<'HEAD'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: velto monitor
Upstream-Contact: velto monitor developers <support@velto.io>
HEAD
  printf 'Comment: The program loads the libraries of the Debian packages below; their own\n'
  printf ' copyright files, with every licence they name, are collected in\n'
  printf ' /usr/share/velto-monitor/NOTICE.txt:\n'
  sed -n 's/^==== \(.*\) ====$/\1/p' "$notice" | grep -v ' (' | sed 's/^/ /'
  cat <<'OWN'

Files: *
Copyright: 2026 velto
License: LicenseRef-velto-proprietary

Files: usr/bin/velto-monitor
Copyright: 2026 velto
 2016 The Inter Project Authors (https://github.com/rsms/inter)
 2020 The JetBrains Mono Project Authors (https://github.com/JetBrains/JetBrainsMono)
License: LicenseRef-velto-proprietary and OFL-1.1
Comment: The program carries the page's typefaces, Inter and JetBrains Mono, under the SIL Open
 Font License.

License: LicenseRef-velto-proprietary
 velto monitor is proprietary software. All rights reserved. It may be used only under the terms
 of the velto platform (https://velto.io/terms).

License: OFL-1.1
OWN
  # The licence proper: the text after the font's own copyright line.
  sed '1,/^$/d' "$ofl" | indent
} >"$tmp"
mv "$tmp" "$out"
