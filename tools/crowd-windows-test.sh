#!/usr/bin/env bash
# Runs several copies of one Windows test program at once under Wine, in a prefix of their own, to
# bring out a fault that a crowded machine shows only now and then:
#   tools/crowd-windows-test.sh COPIES PROGRAM [TEST ARGS...]
# e.g. `tools/crowd-windows-test.sh 8 integration_signaling_client --gtest_filter='*AStopEnds*'
# --gtest_repeat=200`. PROGRAM is a test program of build/windows (its name, without .exe); the
# copies get the environment CTest gives it and the test peers it needs. Prints each copy's
# passed and failed iterations and what it said on ending itself; each copy's whole output is in
# build/windows/crowd/COPY.log. Fails when a copy did not pass.
set -u
# A CDPATH exported by the user's shell would send a relative cd elsewhere, or make it print.
unset CDPATH
cd "$(dirname "$0")/.."
copies=${1:?usage: tools/crowd-windows-test.sh COPIES PROGRAM [TEST ARGS...]}
program=${2:?usage: tools/crowd-windows-test.sh COPIES PROGRAM [TEST ARGS...]}
shift 2
source=$PWD
build=$source/build/windows
exe=$(find "$build/tests" -name "$program.exe" -print -quit)
[ -n "$exe" ] || { echo "crowd: no $program.exe under $build/tests; build the windows preset first" >&2; exit 2; }
prefix=$build/wineprefix-crowd
out=$build/crowd
mkdir -p "$out" "$build/test-tmp"
rm -f "$out"/*.log

peers=$build/peers-crowd
bash tests/peers/fixture.sh start "$peers/signaling" tests/peers/signaling_server/server.js || exit 1
bash tests/peers/fixture.sh start "$peers/tls" tests/peers/tls_peer/server.js || exit 1
trap 'for p in signaling tls; do bash tests/peers/fixture.sh stop "$peers/$p" >/dev/null 2>&1; done' EXIT
tools/wine-run.sh --setup "$prefix" >/dev/null || exit 1

export ORVIK_BIN_DIR="Z:$build/bin" ORVIK_SOURCE_DIR="Z:$source" ORVIK_TEST_TMP="Z:$build/test-tmp" \
  ORVIK_FAKE_SIGNALING_PORT_FILE="Z:$peers/signaling/control.port" ORVIK_TLS_PEER_PORT_FILE="Z:$peers/tls/control.port"
pids=()
for copy in $(seq "$copies"); do
  tools/wine-run.sh "$prefix" "$exe" "$@" >"$out/$copy.log" 2>&1 </dev/null &
  pids+=($!)
done
failed=0
for copy in $(seq "$copies"); do
  wait "${pids[$((copy - 1))]}"
  status=$?
  [ $status -eq 0 ] || failed=$((failed + 1))
  log=$out/$copy.log
  echo "copy $copy: exit status $status, $(grep -c '^\[       OK \]' "$log") passed, $(grep -c '^\[  FAILED  \]' "$log") failed" \
    "$(grep -h -m1 -E 'has not returned|wine-run.sh: ' "$log")"
done
tools/wine-run.sh --cleanup "$prefix" || failed=$((failed + 1))
echo "$((copies - failed)) of $copies copies passed"
[ $failed -eq 0 ]
