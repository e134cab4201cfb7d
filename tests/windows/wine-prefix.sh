#!/bin/sh
# Creates the wine prefix the Windows tests run in, once: headless (no X server), non-interactive,
# fine as root. Without wine32 the 32-bit half of the prefix is skipped, which the tests never use.
set -eu
prefix="$1"
export WINEPREFIX="$prefix" WINEDEBUG=-all
# No mono or gecko: their installers would ask through a dialog, and nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# system.reg is written when the server shuts down, so it marks a prefix that was finished.
if [ -f "$prefix/system.reg" ]; then
  echo "wine prefix $prefix ready"
  exit 0
fi
rm -rf "$prefix"
start=$(date +%s)
wineboot --init </dev/null
wineserver -w
[ -f "$prefix/system.reg" ] || { echo "wineboot left no registry in $prefix" >&2; exit 1; }
echo "wine prefix $prefix created in $(( $(date +%s) - start )) s"
