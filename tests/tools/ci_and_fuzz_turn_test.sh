#!/usr/bin/env bash
# .ci/run runs its own checkout's test command whatever CDPATH the caller exports, and
# tools/fuzz.sh configures and builds build/fuzz only in that folder's turn (build/fuzz.lock, taken
# through tools/take-turn.sh as tools/test-all.sh takes the other folders'), waiting for another
# holder and saying for whom. Each runs in a small checkout of the test's own, with the script
# itself and stand-ins for what it runs: a test command that names its checkout, and a configure
# step that notes when it ran and makes a project with one fuzz target, whose build fails unless
# the folder's lock is held while it runs.
#   ci_and_fuzz_turn_test.sh CHECKOUT WORK_DIR
set -u
unset CDPATH
checkout=$1 work=$2
mkdir -p "$work" || { echo "FAIL: cannot make the work folder $work" >&2; exit 1; }
dir=$(mktemp -d "$work/ci-fuzz 'a' &.XXXXXX") || { echo "FAIL: cannot make a folder in $work" >&2; exit 1; }
holder=
finish() {
  : >"$dir/release"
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

# tools/fuzz.sh in a checkout whose build/fuzz.lock another run holds.
fz=$dir/fz
mkdir -p "$fz/tools" "$fz/project" "$fz/build"
cp "$checkout/tools/fuzz.sh" "$checkout/tools/take-turn.sh" "$fz/tools/"
lock=$(cd "$fz/build" && pwd -P)/fuzz.lock
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(f NONE)' 'enable_testing()' \
  'add_custom_target(fuzz_thing COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/held.sh" "${LOCK}" VERBATIM)' \
  'add_test(NAME fuzz_thing COMMAND "${CMAKE_COMMAND}" -E true)' 'set_tests_properties(fuzz_thing PROPERTIES LABELS fuzz)' \
  >"$fz/project/CMakeLists.txt"
# flock exits 3 where another holds the lock, as the fuzz.sh that builds should.
printf '%s\n' 'flock -n -E 3 "$1" true; [ $? -eq 3 ] && exit 0' 'echo "build/fuzz was built without its lock held" >&2; exit 1' \
  >"$fz/project/held.sh"
printf '%s\n' '# Stands in for configure.sh FOLDER ARGS...: notes that it ran, and configures the small project.' \
  'here=$(cd "$(dirname "$0")/.." && pwd)' ': >"$here/configured"' \
  'cmake -S "$here/project" -B "$here/build/$1" -G Ninja "-DLOCK=$here/build/fuzz.lock" >/dev/null' >"$fz/tools/configure.sh"

# The other run, holding the lock until the test lets it go.
(cd "$fz" && bash tools/take-turn.sh build/fuzz.lock 60 bash -c \
  ': >"$1/running"; for i in $(seq 1200); do [ -e "$1/release" ] && exit 0; sleep 0.05; done; exit 1' holder "$dir") &
holder=$!
for i in $(seq 200); do [ -e "$dir/running" ] || ! kill -0 "$holder" 2>/dev/null && break; sleep 0.05; done
[ -e "$dir/running" ] || fail "the other run did not take build/fuzz.lock"

(cd "$fz" && bash tools/fuzz.sh replay) >"$dir/fuzz.log" 2>&1 &
fuzz=$!
waiting="take-turn: waiting up to 3600 s for $lock, held by pid $holder: "
for i in $(seq 600); do grep -qF "$waiting" "$dir/fuzz.log" || ! kill -0 "$fuzz" 2>/dev/null && break; sleep 0.05; done
grep -qF "$waiting" "$dir/fuzz.log" || fail "fuzz.sh did not say that it waits for pid $holder, which holds build/fuzz.lock"
[ ! -e "$fz/configured" ] || fail "fuzz.sh configured build/fuzz while another run held build/fuzz.lock"
: >"$dir/release"
wait "$holder" || fail "the other run did not end as let go"
other=$holder holder=
status=0
wait "$fuzz" || status=$?
[ $status -eq 0 ] || fail "fuzz.sh ended with $status once its turn came"
[ -e "$fz/configured" ] || fail "fuzz.sh did not configure build/fuzz once its turn came"
grep -qE 'fuzz_thing \.+ +Passed' "$dir/fuzz.log" || fail "fuzz.sh did not build and run the fuzz target"
echo "fuzz.sh waited for pid $other's turn on build/fuzz.lock, then configured and built build/fuzz holding it"
