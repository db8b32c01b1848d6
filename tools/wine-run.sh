#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARGS...]
# Headless, no installer dialogs for Mono or Gecko, and a wineserver whose standard streams are
# on /dev/null so that it never holds the caller's output pipe open after the program ends.
set -u
prefix=$1; shift
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine)
mkdir -p "$prefix"
(
  # Only one caller makes the prefix; nothing started here may inherit the lock's descriptor.
  flock 9
  if [ ! -f "$prefix/.orvik-ready" ]; then
    wineserver -p 120 </dev/null >/dev/null 2>&1 9>&-
    "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&-
    touch "$prefix/.orvik-ready"
  fi
  wineserver -p 120 </dev/null >/dev/null 2>&1 9>&-
) 9>"$prefix.lock"
exec "$wine" "$@"
