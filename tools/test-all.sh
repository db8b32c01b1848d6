#!/usr/bin/env bash
# Builds and runs every test of both targets: Linux natively and with the address and
# undefined-behaviour sanitizers and with the thread sanitizer, and the Windows cross build under
# Wine. Installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/bootstrap.sh
jobs=$(nproc)
for preset in linux linux-asan linux-tsan windows; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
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
