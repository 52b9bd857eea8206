#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and checks what a desktop
# needs: the program, a desktop entry that validates, the hicolor icons at
# their sizes, and the typeface's licence.
#   install_test.sh <build tree>
set -u
prefix="$(mktemp -d /tmp/orvela-install.XXXXXX)"
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$1" --prefix "$prefix" --strip >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"
[ -x "$prefix/bin/OrvelaControl" ] || fail "bin/OrvelaControl missing"
entry="$prefix/share/applications/com.kestov_audio.OrvelaControl.desktop"
[ -f "$entry" ] || fail "desktop entry missing"
desktop-file-validate "$entry" || fail "desktop entry does not validate"
grep -qx 'StartupWMClass=OrvelaControl' "$entry" || fail "StartupWMClass missing"
grep -qx 'Icon=orvela-control' "$entry" || fail "Icon missing"
for size in 48 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/orvela-control.png"
  [ -f "$icon" ] || fail "icon ${size} missing"
  # PNG header: width and height are the big-endian words at bytes 16 and 20.
  read -r w h < <(od -An -tu1 -j16 -N8 "$icon" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "icon ${size} is ${w} x ${h}"
done
ls "$prefix"/share/doc/*/Inter-OFL.txt >/dev/null 2>&1 || fail "typeface licence missing"
echo "install_test: ok"
