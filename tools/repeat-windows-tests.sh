#!/usr/bin/env bash
# Runs the Windows tests under Wine again and again, to show a fault that comes only now and then:
#   tools/repeat-windows-tests.sh RUNS [CTEST ARGS...]
# e.g. `tools/repeat-windows-tests.sh 20` or, for the longest tests starting together right after
# the setup, `tools/repeat-windows-tests.sh 20 -R 'integration_|unit_(trust_store|ipc_server|signal_bridge)'`.
# From the second run on, ctest starts the tests in the order of the previous run's costs. Each
# run's output goes to build/windows/repeat/RUN.log; a run still going after REPEAT_LIMIT seconds
# (default 900) is called hung, and what is left of it is ended. Prints one line per run and the
# notes of the run's Wine log; fails when any run did not pass.
set -u
# A CDPATH exported by the user's shell would send a relative cd elsewhere, or make it print.
unset CDPATH
cd "$(dirname "$0")/.."
runs=${1:?usage: tools/repeat-windows-tests.sh RUNS [CTEST ARGS...]}
shift
limit=${REPEAT_LIMIT:-900}
build=build/windows
prefix=$PWD/$build/wineprefix
out=$build/repeat
mkdir -p "$out"

passed=0
for run in $(seq "$runs"); do
  started=$SECONDS
  end_said=
  timeout --kill-after=10 "$limit" ctest --preset windows "$@" >"$out/$run.log" 2>&1
  status=$?
  took=$((SECONDS - started))
  if [ $status -eq 124 ] || [ $status -eq 137 ]; then
    result="HUNG (still going after $limit s)"
    # Only Wine's own processes of the prefix, known by their executables and the prefix: not a
    # shell that has the prefix exported, nor this script. What they were, the notes say.
    end_said=$(bash tools/wine-run.sh --end "$prefix" 2>&1 >/dev/null)
    WINEPREFIX=$prefix wineserver -k 2>/dev/null
    for peer in signaling tls; do bash tests/peers/fixture.sh stop "$build/peers/$peer" >/dev/null 2>&1; done
  elif [ $status -eq 0 ]; then
    result=passed
    passed=$((passed + 1))
  else
    result="FAILED ($(grep -E -o '[0-9]+ tests failed out of [0-9]+' "$out/$run.log"))"
  fi
  echo "run $run: $result in $took s"
  [ -z "$end_said" ] || echo "$end_said" | sed 's/^/    /'
  bash tools/wine-run.sh --notes "$prefix" | sed 's/^/    /'
done
echo "$passed of $runs runs passed"
[ "$passed" -eq "$runs" ]
