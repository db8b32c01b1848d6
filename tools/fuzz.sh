#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, address and undefined-behaviour sanitizers) and runs each
# over its seed corpus.
#   fuzz.sh replay        bounded runs (10 s each), as CI does
#   fuzz.sh run SECONDS   longer runs, for a fuzzing session outside CI: every target at once, each
#                         for SECONDS with no run limit, its log in build/fuzz/logs/<name>.log
#   fuzz.sh keep          merges what the runs found into tests/fuzz/corpus/<name>, keeping only
#                         the inputs that add coverage, so that CI replays them
# The limits are given to the targets as they run (tests/fuzz/run_target.sh reads them from the
# environment), not written into build/fuzz: a `fuzz.sh run 3600` beside a replay leaves the
# replay its own.
# clang 16 with libstdc++ 12 needs the concepts feature macro raised for <expected>; the macro
# is set in the "fuzz" preset.
set -euo pipefail
# A CDPATH exported by the user's shell would send a relative cd elsewhere, or make it print.
unset CDPATH
cd "$(dirname "$0")/.."
mode=${1:-replay}
seconds=10
runs=5000000
if [ "$mode" = run ]; then
  seconds=${2:-600}
  # A whole number above 0 (0 is libFuzzer's "no time limit"), read as decimal even with a
  # leading 0, as libFuzzer reads it.
  [[ $seconds =~ ^[0-9]+$ ]] && [ $((10#$seconds)) -gt 0 ] ||
    { echo "fuzz.sh: run SECONDS takes a whole number of seconds above 0, not '$seconds'" >&2; exit 2; }
  seconds=$((10#$seconds))
  runs=-1
fi
# Another command in this checkout (a second tools/test-all.sh, say) may configure or build
# build/fuzz at the same time, which would spoil it; so each step takes the folder's turn, as
# tools/test-all.sh takes the others', waiting at most an hour and saying for whom.
mkdir -p build
turn=(bash tools/take-turn.sh build/fuzz.lock 3600)
"${turn[@]}" bash tools/configure.sh fuzz >/dev/null
# Each target is a test of its own name, whichever generator built the folder. The list is read
# from the folder's CTest files, which a configure writes: in the folder's turn too.
targets=$("${turn[@]}" ctest --test-dir build/fuzz -N -L fuzz |
  sed -n 's/^ *Test *#[0-9]*: \(fuzz_[A-Za-z0-9_]*\)$/\1/p' | sort -u)
[ -n "$targets" ] || { echo "fuzz.sh: build/fuzz has no fuzz targets" >&2; exit 1; }
# The targets as one target (orvik-fuzz-targets), whose parts Make builds side by side as Ninja
# does: Make builds the targets named on its command line one after another. No job count is given:
# Ninja runs on every CPU by itself, Make through tools/make-on-every-cpu.sh, and a count the user
# exports (CMAKE_BUILD_PARALLEL_LEVEL, MAKEFLAGS) is kept.
"${turn[@]}" cmake --build build/fuzz --target orvik-fuzz-targets
# This run's limits, for tests/fuzz/run_target.sh. The tests set no TIMEOUT of their own, so
# ctest's --timeout bounds each by them.
export ORVIK_FUZZ_SECONDS=$seconds ORVIK_FUZZ_RUNS=$runs
limit=$((seconds + 300))
case "$mode" in
  replay)
    # A test on each CPU, counted as Ninja counts them: nproc alone takes OpenMP's settings
    # (OMP_NUM_THREADS, OMP_THREAD_LIMIT), which many export for OpenMP programs.
    ctest --test-dir build/fuzz -L fuzz --output-on-failure --timeout "$limit" \
      -j "$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)"
    ;;
  run)
    mkdir -p build/fuzz/logs
    pids=()
    for t in $targets; do
      ctest --test-dir build/fuzz -R "^$t\$" -V --timeout "$limit" >"build/fuzz/logs/${t#fuzz_}.log" 2>&1 &
      pids+=($!)
    done
    status=0
    for p in "${pids[@]}"; do wait "$p" || status=1; done
    # The figures of each run: libFuzzer's closing line.
    for t in $targets; do
      name=${t#fuzz_}
      echo "$name: $(grep -E 'Done [0-9]+ runs' "build/fuzz/logs/$name.log" || echo "no closing line; see build/fuzz/logs/$name.log")"
    done
    exit "$status"
    ;;
  keep)
    for t in $targets; do
      name=${t#fuzz_}
      mkdir -p "tests/fuzz/corpus/$name"
      before=$(ls "tests/fuzz/corpus/$name" | wc -l)
      "build/fuzz/tests/fuzz/$t" -set_cover_merge=1 "tests/fuzz/corpus/$name" "build/fuzz/tests/fuzz/corpus/$name" >/dev/null 2>&1
      echo "$name: $before -> $(ls "tests/fuzz/corpus/$name" | wc -l) seeds"
    done
    ;;
  *)
    echo "usage: fuzz.sh replay | run SECONDS | keep" >&2
    exit 2
    ;;
esac
