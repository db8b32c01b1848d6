#!/usr/bin/env bash
# Builds and runs every test of both targets: Linux natively and with the address and
# undefined-behaviour sanitizers and with the thread sanitizer, and the Windows cross build under
# Wine. Installs what it needs.
set -euo pipefail
# A CDPATH exported by the user's shell would send a relative cd elsewhere, or make it print.
unset CDPATH
cd "$(dirname "$0")/.."
bash tools/bootstrap.sh
# Another command in this checkout (tools/run-service.sh, say) may configure or build the same
# folder at the same time, which would spoil it; so each step takes that folder's turn, waiting at
# most an hour (a whole build) and saying for whom. The tests run holding none. The lock files lie
# in the checkout's own build folder, which belongs to its user: no other user can put a link
# there in their place. Each folder is configured with Ninja wherever it reads the checkout's path,
# else with Make (tools/configure.sh says why). A build gives no job count of its own: Ninja runs on
# every CPU by itself, and Make through tools/make-on-every-cpu.sh, so a count the user exports
# (CMAKE_BUILD_PARALLEL_LEVEL, MAKEFLAGS) is kept, and OpenMP's settings, which nproc obeys, are not
# taken for one.
mkdir -p build
for preset in linux linux-asan linux-tsan windows; do
  echo "== $preset"
  turn=(bash tools/take-turn.sh "build/$preset.lock" 3600)
  "${turn[@]}" bash tools/configure.sh "$preset" >/dev/null
  "${turn[@]}" cmake --build --preset "$preset"
  if [ "$preset" = windows ]; then
    # tools/wine-run.sh notes the run's Wine servers and warnings beside the prefix; they are shown
    # whatever the result, since ctest shows nothing of a test that passes.
    status=0
    ctest --preset "$preset" || status=$?
    notes=$(bash tools/wine-run.sh --notes build/windows/wineprefix)
    if [ -n "$notes" ]; then
      echo "== notes of the Windows tests under Wine (build/windows/wineprefix.log)" >&2
      echo "$notes" >&2
    fi
    [ $status -eq 0 ] || exit $status
  else
    ctest --preset "$preset"
  fi
done
if [ -f tests/fuzz/CMakeLists.txt ] && grep -q add_ tests/fuzz/CMakeLists.txt; then
  echo "== fuzz (bounded runs of every target over its corpus)"
  bash tools/fuzz.sh replay
fi
