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
  ctest --preset "$preset"
done
if [ -f tests/fuzz/CMakeLists.txt ] && grep -q add_ tests/fuzz/CMakeLists.txt; then
  echo "== fuzz (bounded runs of every target over its corpus)"
  bash tools/fuzz.sh replay
fi
