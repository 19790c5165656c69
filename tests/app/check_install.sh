#!/bin/sh
# Installs a build into a temporary prefix and checks what the desktop gets:
# the program, a menu entry that the desktop's own validator accepts, and the
# icons under the name the window asks for.
set -eu
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
test -x "$prefix/bin/quillet"
desktop-file-validate "$prefix/share/applications/quillet.desktop"
for size in 16 24 32 48 64 128 256; do
  test -f "$prefix/share/icons/hicolor/${size}x${size}/apps/com.pelkin.harbex.png"
done
test -f "$prefix/share/icons/hicolor/scalable/apps/com.pelkin.harbex.svg"
