#!/usr/bin/env bash
# Runs a fuzz target as its CTest test does, with the limits of the run that started the test:
#   run_target.sh PROGRAM [ARGS...]
# starts PROGRAM -max_total_time=SECONDS -runs=RUNS ARGS..., SECONDS from ORVIK_FUZZ_SECONDS (20
# when unset) and RUNS from ORVIK_FUZZ_RUNS (5000000 when unset; -1 for no limit).
# The limits are read here, as the test starts, and not written into the build folder when it is
# configured: tools/fuzz.sh gives each of its runs its own (a replay beside a longer session, say),
# and a ctest started by hand takes the defaults, whatever an earlier run asked for.
set -u
usage='usage: run_target.sh PROGRAM [ARGS...]'
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
program=$1
shift
name=$(basename -- "$program")
seconds=${ORVIK_FUZZ_SECONDS-20}
runs=${ORVIK_FUZZ_RUNS-5000000}
# libFuzzer reads a number as far as it can and drops the rest (or takes 0), so a mistyped limit
# would go unnoticed; it is refused here, naming it.
[[ $seconds =~ ^[0-9]+$ ]] ||
  { echo "run_target.sh: $name: ORVIK_FUZZ_SECONDS is '$seconds', not a whole number of seconds" >&2; exit 2; }
[[ $runs =~ ^(-1|[0-9]+)$ ]] ||
  { echo "run_target.sh: $name: ORVIK_FUZZ_RUNS is '$runs', not a whole number of runs (or -1, no limit)" >&2
    exit 2; }
exec "$program" "-max_total_time=$seconds" "-runs=$runs" "$@"
