#!/usr/bin/env bash
# .ci/run runs its own checkout's test command whatever CDPATH the caller exports, and
# tools/fuzz.sh configures and builds build/fuzz only in that folder's turn (build/fuzz.lock, taken
# through tools/take-turn.sh as tools/test-all.sh takes the other folders'), waiting for another
# holder and saying for whom; it builds the fuzz targets side by side, with Ninja and with Make; and
# each run of the targets has the limits of the fuzz.sh that started it (a replay's, even right
# after a `run 2`), which tests/fuzz/run_target.sh, their tests' command, hands them. Each runs in
# a small checkout of the test's own, with the scripts themselves and stand-ins for what they run:
# a test command that names its checkout, and a configure step that notes when it ran and makes a
# project with two fuzz targets, grouped as the real ones are, whose builds fail unless the
# folder's lock is held while they run and wait for each other to begin; each leaves a program
# that notes the arguments it is started with. The programs run from WORK_DIR, which must let
# programs run (the tests' temporary folder in the build folder does).
#   ci_and_fuzz_turn_test.sh CHECKOUT WORK_DIR
set -u
unset CDPATH
checkout=$1 work=$2
mkdir -p "$work" || { echo "FAIL: cannot make the work folder $work" >&2; exit 1; }
dir=$(mktemp -d "$work/ci-fuzz 'a' &.XXXXXX") || { echo "FAIL: cannot make a folder in $work" >&2; exit 1; }
# Named as the stand-in checkouts' own scripts name themselves (pwd), as the programs' arguments do.
dir=$(cd "$dir" && pwd) || { echo "FAIL: cannot enter the folder made in $work" >&2; exit 1; }
holder= release=
finish() {
  [ -z "$release" ] || : >"$release"
  [ -z "$holder" ] || wait "$holder"
  rm -rf "$dir"
}
trap finish EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$dir/fuzz.log" ] && sed 's/^/  fuzz.sh said: /' "$dir/fuzz.log" >&2
  exit 1
}

# .ci/run, started by a relative path from its checkout with CDPATH naming another checkout first.
for c in mine other; do
  mkdir -p "$dir/$c/.ci" "$dir/$c/tools"
  cp "$checkout/.ci/run" "$dir/$c/.ci/run"
  printf 'echo "the test command of %s"\n' "$c" >"$dir/$c/tools/test-all.sh"
done
out=$(cd "$dir/mine" && CDPATH="$dir/other:.:$HOME" bash .ci/run 2>&1)
[ "$out" = "the test command of mine" ] ||
  fail ".ci/run, with CDPATH naming another checkout, printed '$out' instead of running its own checkout's test command"
echo ".ci/run ran its own checkout's test command"

# Writes PROGRAM, which notes the arguments it is started with in PROGRAM.args, one a line: a
# stand-in for a fuzz target.
#   noting_program PROGRAM
noting_program() {
  printf '%s\n' '#!/bin/sh' 'printf "%s\n" "$@" >"$0.args"' >"$1" && chmod +x "$1"
}
# The lines a noting program notes when tests/fuzz/run_target.sh starts it with the limits SECONDS
# and RUNS and the arguments ARGS.
#   started_with SECONDS RUNS ARGS...
started_with() {
  printf '%s\n' "-max_total_time=$1" "-runs=$2" "${@:3}"
}

# tests/fuzz/run_target.sh alone: the limits from its environment, defaults where they are unset,
# and a limit that is no whole number refused, naming it, before the target starts. Each line:
# ORVIK_FUZZ_SECONDS|ORVIK_FUZZ_RUNS|what the program is started with (SECONDS RUNS), or "refused"
# and what the refusal names ("-" stands for unset).
runner=$checkout/tests/fuzz/run_target.sh
program=$dir/program
noting_program "$program" || fail "cannot write a program in $dir"
"$program" 2>/dev/null || fail "programs cannot run from $work (mounted noexec?); give a work folder that lets them"
while IFS='|' read -r seconds runs want; do
  # env takes its -u before the settings.
  unset=() set=()
  for v in "ORVIK_FUZZ_SECONDS=$seconds" "ORVIK_FUZZ_RUNS=$runs"; do
    if [ "${v#*=}" = - ]; then unset+=(-u "${v%%=*}"); else set+=("$v"); fi
  done
  rm -f "$program.args"
  status=0
  said=$(env "${unset[@]}" "${set[@]}" bash "$runner" "$program" -timeout=10 "a corpus" 2>&1) || status=$?
  with=
  for v in "ORVIK_FUZZ_SECONDS=$seconds" "ORVIK_FUZZ_RUNS=$runs"; do
    if [ "${v#*=}" = - ]; then with+=" ${v%%=*} unset,"; else with+=" ${v%%=*} '${v#*=}',"; fi
  done
  with=" (with${with%,})"
  if [[ $want = refused* ]]; then
    [ $status -ne 0 ] && [ ! -e "$program.args" ] ||
      fail "run_target.sh started the target$with instead of refusing"
    [[ $said = *"${want#refused }"* ]] ||
      fail "run_target.sh$with refused saying '$said', which does not name ${want#refused }"
  else
    [ $status -eq 0 ] || fail "run_target.sh ended with $status$with, saying '$said'"
    read -r want_seconds want_runs <<<"$want"
    expected=$(started_with "$want_seconds" "$want_runs" -timeout=10 "a corpus")
    got=$(cat "$program.args" 2>/dev/null) || fail "run_target.sh did not start the target$with"
    [ "$got" = "$expected" ] ||
      fail "run_target.sh$with started the target with '${got//$'\n'/ }', not '${expected//$'\n'/ }'"
  fi
done <<'CASES'
-|-|20 5000000
7|-1|7 -1
3600|5000000|3600 5000000
abc|-|refused ORVIK_FUZZ_SECONDS is 'abc'
|-|refused ORVIK_FUZZ_SECONDS is ''
-1|-|refused ORVIK_FUZZ_SECONDS is '-1'
10|5e6|refused ORVIK_FUZZ_RUNS is '5e6'
10|-2|refused ORVIK_FUZZ_RUNS is '-2'
CASES
echo "run_target.sh gave the targets the limits of its environment, 20 s and 5000000 runs where unset, and refused those that are no whole number"

# tools/fuzz.sh in a small checkout of its own, configured with GENERATOR (ninja, or make: CMake's
# Makefile generator, with Make run through tools/make-on-every-cpu.sh as tools/configure.sh runs
# it where Ninja misreads the checkout's path).
#   fuzz_checkout GENERATOR
fuzz_checkout() {
  generator=$1
  fz=$dir/fz-$generator
  mkdir -p "$fz/tools" "$fz/tests/fuzz" "$fz/project" "$fz/build" || fail "cannot make the checkout $fz"
  cp "$checkout/tools/fuzz.sh" "$checkout/tools/take-turn.sh" "$checkout/tools/make-on-every-cpu.sh" "$fz/tools/" &&
    cp "$runner" "$fz/tests/fuzz/" && chmod +x "$fz/tools/make-on-every-cpu.sh" ||
    fail "cannot copy the scripts into $fz"
  printf '%s\n' "$generator" >"$fz/generator"
  cat >"$fz/tools/configure.sh" <<'CONFIGURE'
# Stands in for configure.sh FOLDER ARGS...: notes that it ran, and configures the small project
# with this checkout's generator.
here=$(cd "$(dirname "$0")/.." && pwd)
: >"$here/configured"
generator=(-G Ninja)
[ "$(cat "$here/generator")" = make ] &&
  generator=(-G "Unix Makefiles" "-DCMAKE_MAKE_PROGRAM=$here/tools/make-on-every-cpu.sh")
folder=$1
shift
cmake -S "$here/project" -B "$here/build/$folder" "${generator[@]}" "-DLOCK=$here/build/fuzz.lock" \
  "-DRUNNER=$here/tests/fuzz/run_target.sh" "$@" >/dev/null
CONFIGURE
  cat >"$fz/project/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(f NONE)
enable_testing()
add_custom_target(orvik-fuzz-targets)
foreach(name fuzz_a fuzz_b)
  add_custom_target(${name} COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/build_target.sh" "${LOCK}"
                    "${CMAKE_CURRENT_BINARY_DIR}" ${name} VERBATIM)
  add_dependencies(orvik-fuzz-targets ${name})
  add_test(NAME ${name} COMMAND bash "${RUNNER}" "${CMAKE_CURRENT_BINARY_DIR}/programs/${name}" -timeout=10
                                "${CMAKE_CURRENT_BINARY_DIR}/corpus of ${name}")
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
endforeach()
PROJECT
  cat >"$fz/project/build_target.sh" <<'BUILD'
# build_target.sh LOCK FOLDER NAME: the build of the stand-in fuzz target NAME in FOLDER. It fails
# unless LOCK is held (flock exits 3 where another holds it, as the fuzz.sh that builds should),
# noting so in FOLDER/unlocked-NAME, and waits until the other target's build has begun too, 60 s
# at most; where it has not, it notes how many it saw in FOLDER/alone-NAME and fails. It notes its
# own beginning first, so that the other build does not wait for one that failed.
lock=$1 folder=$2 name=$3
: >"$folder/begun-$name"
flock -n -E 3 "$lock" true
[ $? -eq 3 ] || { : >"$folder/unlocked-$name"; echo "build/fuzz was built without its lock held" >&2; exit 1; }
shopt -s nullglob
for i in $(seq 1200); do
  begun=("$folder"/begun-*)
  [ ${#begun[@]} -ge 2 ] && break
  sleep 0.05
done
if [ ${#begun[@]} -lt 2 ]; then
  printf '%s\n' "${#begun[@]}" >"$folder/alone-$name"
  echo "$name: ${#begun[@]} of the 2 fuzz targets' builds had begun after 60 s" >&2
  exit 1
fi
mkdir -p "$folder/programs"
printf '%s\n' '#!/bin/sh' 'printf "%s\n" "$@" >"$0.args"' >"$folder/programs/$name"
chmod +x "$folder/programs/$name"
BUILD
}

# Runs tools/fuzz.sh ARGS in the stand-in checkout, its output in $dir/fuzz.log, once what the last
# run left is gone: the marks of begun builds, and the arguments the programs noted. The job counts
# a user may export for Make or CMake are cleared (with one job, Make could only build one target
# at a time), and OMP_NUM_THREADS=1 is set, as in a shell set up for OpenMP programs: it tells
# OpenMP programs how many threads to start, not how many jobs a build runs.
fuzz_sh() {
  rm -f "$fz/build/fuzz/begun-"* "$fz/build/fuzz/alone-"* "$fz/build/fuzz/unlocked-"* "$fz/build/fuzz/programs/"*.args
  (cd "$fz" && env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS -u CMAKE_BUILD_PARALLEL_LEVEL OMP_NUM_THREADS=1 \
    bash tools/fuzz.sh "$@") >"$dir/fuzz.log" 2>&1
}

# That `fuzz.sh WHAT`, which ended with STATUS, built both targets holding build/fuzz.lock, side by
# side, and ended well.
#   built_well WHAT STATUS
built_well() {
  local name
  for name in fuzz_a fuzz_b; do
    [ ! -e "$fz/build/fuzz/unlocked-$name" ] ||
      fail "with $generator, fuzz.sh $1 built $name without holding build/fuzz.lock"
  done
  for name in fuzz_a fuzz_b; do
    [ ! -e "$fz/build/fuzz/alone-$name" ] ||
      fail "with $generator, fuzz.sh $1 built the fuzz targets one after another: the build of $name saw $(cat "$fz/build/fuzz/alone-$name") of the 2 begun within 60 s"
  done
  [ "$2" -eq 0 ] || fail "with $generator, fuzz.sh $1 ended with $2"
}

# That `fuzz.sh WHAT` started both targets with the limits SECONDS and RUNS, then their own
# arguments.
#   limits_given WHAT SECONDS RUNS
limits_given() {
  local name got expected
  for name in fuzz_a fuzz_b; do
    expected=$(started_with "$2" "$3" -timeout=10 "$fz/build/fuzz/corpus of $name")
    got=$(cat "$fz/build/fuzz/programs/$name.args" 2>/dev/null) || fail "with $generator, fuzz.sh $1 did not start $name"
    [ "$got" = "$expected" ] ||
      fail "with $generator, fuzz.sh $1 started $name with '${got//$'\n'/ }', not '${expected//$'\n'/ }'"
  done
}

for generator in ninja make; do
  fuzz_checkout "$generator"
  lock=$(cd "$fz/build" && pwd -P)/fuzz.lock

  # The other run, holding the lock until the test lets it go.
  release=$fz/release
  (cd "$fz" && bash tools/take-turn.sh build/fuzz.lock 60 bash -c \
    ': >"$1/running"; for i in $(seq 1200); do [ -e "$1/release" ] && exit 0; sleep 0.05; done; exit 1' holder "$fz") &
  holder=$!
  for i in $(seq 200); do [ -e "$fz/running" ] || ! kill -0 "$holder" 2>/dev/null && break; sleep 0.05; done
  [ -e "$fz/running" ] || fail "the other run did not take build/fuzz.lock"

  fuzz_sh replay &
  fuzz=$!
  waiting="take-turn: waiting up to 3600 s for $lock, held by pid $holder: "
  for i in $(seq 600); do grep -qF "$waiting" "$dir/fuzz.log" || ! kill -0 "$fuzz" 2>/dev/null && break; sleep 0.05; done
  grep -qF "$waiting" "$dir/fuzz.log" || fail "fuzz.sh did not say that it waits for pid $holder, which holds build/fuzz.lock"
  [ ! -e "$fz/configured" ] || fail "fuzz.sh configured build/fuzz while another run held build/fuzz.lock"
  : >"$release"
  wait "$holder" || fail "the other run did not end as let go"
  other=$holder holder= release=
  status=0
  wait "$fuzz" || status=$?
  [ -e "$fz/configured" ] || fail "fuzz.sh did not configure build/fuzz once its turn came"
  built_well "replay (once its turn came)" $status
  grep -qE 'fuzz_a \.+ +Passed' "$dir/fuzz.log" && grep -qE 'fuzz_b \.+ +Passed' "$dir/fuzz.log" ||
    fail "fuzz.sh did not build and run the fuzz targets"
  limits_given replay 10 5000000
  echo "with $generator, fuzz.sh waited for pid $other's turn on build/fuzz.lock, then configured and built build/fuzz holding it, its targets side by side, and gave them the replay's limits"

  # A session's limits, then a replay's again in the same folder: each run has its own.
  status=0
  fuzz_sh run 2 || status=$?
  built_well "run 2" $status
  limits_given "run 2" 2 -1
  for name in a b; do
    grep -qF 'Test timeout computed to be: 302' "$fz/build/fuzz/logs/$name.log" ||
      fail "with $generator, fuzz.sh run 2 did not give the test of fuzz_$name the time limit 2 + 300 s; ctest said: $(grep -F 'Test timeout' "$fz/build/fuzz/logs/$name.log" || echo 'no timeout')"
  done
  status=0
  fuzz_sh replay || status=$?
  built_well "replay (after run 2)" $status
  limits_given "replay (after run 2)" 10 5000000
  echo "with $generator, fuzz.sh run 2 gave the targets 2 s and no run limit (and their tests 302 s), and a replay after it 10 s and 5000000 runs"
done
