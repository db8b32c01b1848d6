#!/usr/bin/env bash
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARGS...]
# Headless, no installer dialogs for Mono or Gecko, and a wineserver whose standard streams are
# on /dev/null so that it never holds the caller's output pipe open after the program ends.
set -u
# Debian's Wine comes without its preloader, so nothing keeps the loader's heap, which the kernel
# places anywhere in the gigabyte above the loader, off the fixed address of Windows' shared user
# data (0x7ffe0000). About one process start in several thousand then dies before it runs ("failed
# to map the shared user data"), and its CreateProcessW fails with ERROR_INTERNAL_ERROR. Without
# address randomization, inherited by every process Wine starts, the heap always begins right
# after the loader, far below that address.
# ORVIK_PERSONALITY_FILE stands in for /proc/self/personality in the script's own test.
personality=${ORVIK_PERSONALITY_FILE:-/proc/self/personality}
randomization_off() {
  local flags
  flags=$(cat "$personality" 2>/dev/null) && [[ $flags =~ ^[0-9a-fA-F]+$ ]] && (( 0x$flags & 0x0040000 ))
}
randomization_warning=
if ! randomization_off; then
  # Once only: where the flag cannot be read, or setarch does not clear it, the second start reads
  # it as unset too, and goes on without it.
  if [ -z "${ORVIK_WINE_RUN_UNDER_SETARCH:-}" ] && setarch -R true 2>/dev/null; then
    export ORVIK_WINE_RUN_UNDER_SETARCH=1
    exec setarch -R "$0" "$@"
  fi
  randomization_warning="cannot turn address randomization off; a rare process start under Wine may fail"
fi
unset ORVIK_WINE_RUN_UNDER_SETARCH
prefix=$1; shift
# What the script has to say is kept beside the prefix too, since a passing test's output is not
# shown; tools/test-all.sh shows the warnings of the run from there. The script's own tests keep
# theirs apart (ORVIK_WINE_LOG).
log=${ORVIK_WINE_LOG:-$prefix.log}
if [ -n "$randomization_warning" ]; then
  echo "wine-run.sh: WARNING: $randomization_warning" >&2
  echo "wine-run.sh: WARNING: $randomization_warning" >>"$log"
fi
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine)
mkdir -p "$prefix"
(
  # Only one caller makes the prefix; nothing started here may inherit the lock's descriptor.
  flock 9
  fresh=0
  [ -f "$prefix/.orvik-ready" ] || fresh=1
  # Exit code 0: a new server (2: one was running already).
  wineserver -p 120 </dev/null >/dev/null 2>&1 9>&-
  if [ $? -eq 0 ] || [ $fresh -eq 1 ]; then
    # The first program of a new server starts Wine's own background services, which outlive
    # it: give them /dev/null rather than the caller's pipes, or the caller waits for them.
    if [ $fresh -eq 1 ]; then
      "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&-
      # The control manager of the boot that made the prefix does not start services reliably;
      # the prefix works as expected from its next boot on.
      wineserver -k </dev/null >/dev/null 2>&1 9>&-
      wineserver -w </dev/null >/dev/null 2>&1 9>&-
      wineserver -p 120 </dev/null >/dev/null 2>&1 9>&-
    fi
    "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&-
    touch "$prefix/.orvik-ready"
  fi
) 9>"$prefix.lock"
exec "$wine" "$@"
