#!/usr/bin/env bash
# Installs the build into a fresh prefix given only at install time (one with a
# blank in it) and checks what a desktop sees there: a valid launcher entry
# whose Exec names that prefix, bin/orvik, and the icon in every size.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/opt dir/orvik"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"

fail() { echo "FAIL: $*" >&2; exit 1; }

entry="$prefix/share/applications/com.quillmor.orvik.desktop"
[ -f "$entry" ] || fail "no launcher entry at $entry"
desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
exec_line=$(grep '^Exec=' "$entry")
[ "$exec_line" = "Exec=\"$prefix/bin/orvik\" %u" ] || fail "unexpected $exec_line"
grep -q '^MimeType=x-scheme-handler/orvik;x-scheme-handler/reruvozovid;$' "$entry" || fail "link schemes missing"
icon=$(sed -n 's/^Icon=//p' "$entry")

[ -L "$prefix/bin/orvik" ] || fail "bin/orvik is not a link"
[ "$(readlink "$prefix/bin/orvik")" = ../lib/orvik/desktop_runner ] || fail "bin/orvik points elsewhere"
[ -x "$prefix/bin/orvik" ] || fail "bin/orvik does not lead to the program"
grep -qF "$prefix/bin/orvik" "$build/install_manifest.txt" || fail "bin/orvik is not in the install manifest"

svg="$prefix/share/icons/hicolor/scalable/apps/$icon.svg"
[ -f "$svg" ] || fail "no scalable icon $svg"
for size in 16 24 32 48 64 128 256 512; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  [ -f "$png" ] || fail "no $png"
  # Width and height from the PNG header.
  dims=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print("%dx%d" % struct.unpack(">II", d[16:24]))' "$png")
  [ "$dims" = "${size}x${size}" ] || fail "$png is $dims"
done
echo "install into '$prefix': entry, bin/orvik and icons in order"
