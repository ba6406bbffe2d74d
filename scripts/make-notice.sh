#!/usr/bin/env bash
# Writes the licence notice of the program: its own copyright paragraph, then the Debian copyright
# file of every package whose shared libraries the given binaries load (found through ldd and
# dpkg), each under a heading with the package's name; then each text given with --also (the
# licences of what the program carries itself, such as the page's fonts) under its heading.
# usage: scripts/make-notice.sh <output NOTICE.txt> <version> [--also HEADING=FILE]... <binary>...
set -euo pipefail
out=$1
version=$2
shift 2
also=()
while (($#)) && [[ $1 == --also ]]; do
  also+=("$2")
  shift 2
done

libs=$(ldd "$@" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p' | sort -u)
# Debian 12 registers a library under /usr/lib or /lib depending on the package: ask for every
# spelling in one dpkg call (each call reads the whole package database).
candidates=()
for lib in $libs; do
  real=$(readlink -f "$lib")
  candidates+=("$lib" "$real" "${real#/usr}" "/usr$real")
done
declare -A owner=()
while IFS= read -r line; do
  path=${line#*: }
  pkg=${line%%: *}
  pkg=${pkg%%,*}
  owner[$path]=${pkg%%:*}
done < <(if ((${#candidates[@]})); then dpkg -S "${candidates[@]}" 2>/dev/null || true; fi)

declare -A seen=()
packages=()
for lib in $libs; do
  real=$(readlink -f "$lib")
  for candidate in "$lib" "$real" "${real#/usr}" "/usr$real"; do
    p=${owner[$candidate]:-}
    if [[ -n "$p" ]]; then
      if [[ -z "${seen[$p]:-}" ]]; then
        seen[$p]=1
        packages+=("$p")
      fi
      break
    fi
  done
done

tmp="$out.tmp"
mkdir -p "$(dirname "$out")"
{
  printf 'velto monitor %s\nCopyright (c) 2026 velto. All rights reserved.\n\n' "$version"
  printf 'This program uses the libraries below, as shipped by Debian. Their copyright and licence\n'
  printf 'notices follow, one package after the other.\n'
  mapfile -t sorted < <(printf '%s\n' "${packages[@]}" | sort)
  for p in "${sorted[@]}"; do
    printf '\n==== %s ====\n\n' "$p"
    if [[ -r "/usr/share/doc/$p/copyright" ]]; then
      cat "/usr/share/doc/$p/copyright"
    else
      printf '(Debian ships no copyright file for this package.)\n'
    fi
  done
  for a in ${also[@]+"${also[@]}"}; do
    printf '\n==== %s ====\n\n' "${a%%=*}"
    cat "${a#*=}"
  done
} >"$tmp"
mv "$tmp" "$out"
