#!/usr/bin/env bash
# Checks the Debian packages in a folder as the test command requires:
#   packaging/check-packages.sh PACKAGE_DIR
# - lintian --pedantic: no error and no warning (pedantic and information
#   tags are printed; justified overrides ship in the packages), and none of
#   its hardening tags (fortify, stack protector, relro, PIE), and every ELF
#   file linked with -z relro -z now;
# - no path of the build machine (the source or build folder) in any file;
# - Installed-Size under 1.5 MiB (stripped, the program is about 740 KiB on
#   x86-64; a build that ships debug information is over 7 MiB);
# - Depends of both packages names the fixed expat.
set -euo pipefail

dir=$1
src=$(cd "$(dirname "$0")/.." && pwd)
failed=0
fail() {
  echo "check-packages: $*" >&2
  failed=1
}

debs=("$dir"/*.deb)
[ "${#debs[@]}" = 2 ] || fail "expected 2 packages in $dir, found ${#debs[@]}"

report=$(lintian --pedantic --display-info --no-tag-display-limit "${debs[@]}" 2>&1) || true
echo "$report"
if grep -E '^[EW]: ' <<<"$report" >/dev/null; then
  fail "lintian reports errors or warnings"
fi
if grep -E '^[EWIP]: .*hardening-' <<<"$report" >/dev/null; then
  fail "lintian finds a binary without a hardening feature"
fi

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  size=$(dpkg-deb -f "$deb" Installed-Size)
  echo "$name: Installed-Size $size KiB; Depends: $(dpkg-deb -f "$deb" Depends)"
  [ "$size" -lt 1536 ] || fail "$name installs $size KiB, not under 1.5 MiB"
  dpkg-deb -f "$deb" Depends | grep -qF 'libexpat1 (>= 2.5.0-1+deb12u5)' ||
    fail "$name does not depend on the fixed expat"
  rm -rf "${tree:?}"/*
  dpkg-deb -x "$deb" "$tree"
  while IFS= read -r -d '' file; do
    if [ "$(head -c4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
      readelf -d "$file" | grep -q BIND_NOW || fail "$name: ${file#"$tree"} is not linked with -z now"
      readelf -lW "$file" | grep -q GNU_RELRO || fail "$name: ${file#"$tree"} has no RELRO segment"
    fi
    if strings -a "$file" | grep -qF "$src"; then
      fail "$name: ${file#"$tree"} holds the path $src: $(strings -a "$file" | grep -F "$src" | head -3)"
    fi
  done < <(find "$tree" -type f -print0)
done
exit "$failed"
