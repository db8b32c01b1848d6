#!/usr/bin/env bash
# tools/run-service.sh (the README's first command) shows the build it starts: its progress, and
# the compiler's errors when it fails, whichever generator tools/configure.sh chose; and where the
# compiler cannot build the project, it fails before anything is compiled, naming the compiler,
# what it lacks and how to choose another. So copies of the sources are made, one at a plain path
# (where Ninja builds) and one at a path holding ' and & (where the Ninja here misreads the path and
# Make builds), and the command is run there:
# - at the plain path, with CXX=clang++-16 CC=clang-16 (clang 16 with Debian's libstdc++ lacks
#   std::expected): it must fail saying so, having compiled nothing;
# - at both paths, with every source of the programs broken on purpose (and, at the plain path,
#   with CXX and CC unset again, which the folder must not hold against the compiler it finds
#   now): it must fail showing the build's progress and the compiler's error.
#   run_service_build_test.sh SOURCE_DIR WORK_DIR LIMIT
# WORK_DIR is this test's own: it is emptied first, and removed again when the test passes. LIMIT is
# the seconds CTest gives this test; each run of the command is bounded within it.
set -u
unset CDPATH
source=$1 work=$2 limit=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
broken='this source is broken on purpose by the test'

# copy DIR: a copy of the sources in DIR as a checkout has them: no build folders, no run folder, no
# Git data. Its bootstrap does nothing: what it installs is there, as the build of this test shows,
# and its own test checks it.
copy() {
  mkdir -p "$1" || fail "cannot make $1"
  tar -C "$source" --exclude=./build --exclude=./.run --exclude=./.git --exclude=node_modules -cf - . |
    tar -xf - -C "$1" || fail "cannot copy $source to $1"
  printf '%s\n' '#!/usr/bin/env bash' '# The test of run-service.sh has everything installed.' >"$1/tools/bootstrap.sh"
}

# break_sources DIR: every source of the programs' libraries fails to compile, so that the build
# fails at its first objects whichever order it takes.
break_sources() {
  local f
  while IFS= read -r -d '' f; do
    { printf '#error "%s"\n' "$broken"; cat "$f"; } >"$f.new" && mv "$f.new" "$f" || fail "cannot break $f"
  done < <(find "$1/src" -name '*.cpp' -print0)
}

# The settings that change the form of what a build prints, which the checks below read: the user's
# are cleared (VERBOSE has Ninja print whole commands in place of its progress lines; colours split
# the compiler's "error: #error").
output_settings=(-u VERBOSE -u CLICOLOR_FORCE -u CLICOLOR -u CMAKE_COLOR_DIAGNOSTICS -u NINJA_STATUS -u GCC_COLORS)

# run WHAT DIR LOG [VAR=VALUE...]: runs the command in the copy DIR with the environment's
# changes given, its output in LOG, for what is left of LIMIT less a minute; it must fail. A run
# still going then has built and started the service, which is ended.
run() {
  local what=$1 dir=$2 log=$3 left rc
  shift 3
  left=$((limit - 60 - SECONDS))
  [ $left -gt 0 ] || fail "no time was left for $what within the test's $limit s"
  (cd "$dir" && timeout -k 10 "$left" env "${output_settings[@]}" "$@" bash tools/run-service.sh) >"$log" 2>&1
  rc=$?
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    tail -n 20 "$log" >&2
    fail "$what: the command was still going after $left s: it did not fail"
  fi
  [ $rc -ne 0 ] || { tail -n 20 "$log" >&2; fail "$what: the command ended with 0, not failing"; }
}

# shows_build WHAT LOG: the log shows the build's progress and the compiler's error.
shows_build() {
  grep -qE 'Building CXX object' "$2" || { tail -n 20 "$2" >&2; fail "$1: the command did not show the build's progress"; }
  grep -qF "error: #error \"$broken\"" "$2" || { tail -n 20 "$2" >&2; fail "$1: the command did not show the compiler's error"; }
}

SECONDS=0
rm -rf "$work"
plain=$work/plain/orvik
odd="$work/Ana's build & co/orvik"
copy "$plain"
copy "$odd"

if command -v clang++-16 >/dev/null && command -v clang-16 >/dev/null; then
  run "with clang 16" "$plain" "$work/clang.log" CXX=clang++-16 CC=clang-16
  # CMake folds its messages' lines: read as one line.
  said=$(tr -s ' \n' '  ' <"$work/clang.log")
  for want in 'The C++ compiler /usr/bin/clang++-16 (Clang 16' 'cannot build this project' 'it lacks std::expected (<expected>).' \
              'set CXX and CC to it (CXX=g++ CC=gcc)'; do
    [[ $said = *"$want"* ]] ||
      { cat "$work/clang.log" >&2; fail "with clang 16, the command did not say '$want' (which compiler lacks what, and how to choose another)"; }
  done
  ! grep -qE 'Building CXX object' "$work/clang.log" || fail "with clang 16, the command compiled before it refused the compiler"
  echo "with clang 16: ${said#*CMake Error at }"
else
  echo "skipped with clang 16: clang++-16 or clang-16 is not installed"
fi

break_sources "$plain"
break_sources "$odd"
run "at a plain path" "$plain" "$work/plain.log" -u CXX -u CC
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:FILEPATH=//p' "$plain/build/linux/CMakeCache.txt")
[ "$compiler" != /usr/bin/clang++-16 ] ||
  { tail -n 20 "$work/plain.log" >&2; fail "with CXX and CC unset again, the build folder kept clang++-16, which it had refused"; }
shows_build "at a plain path" "$work/plain.log"
run "at a path holding ' and &" "$odd" "$work/odd.log" -u CXX -u CC
shows_build "at a path holding ' and &" "$work/odd.log"
# That copy is there to show the build under Make: Ninja before 1.13 misreads its path, so
# configure must have chosen Make, or this half would quietly test Ninja again.
odd_generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$odd/build/linux/CMakeCache.txt")
ninja=$(ninja --version)
if printf '%s\n' 1.13 "$ninja" | sort -V -C; then
  echo "Ninja $ninja reads the path holding ' and &: its copy was built with $odd_generator"
elif [ "$odd_generator" != "Unix Makefiles" ]; then
  grep '^configure: ' "$work/odd.log" >&2
  fail "at a path holding ' and &, which Ninja $ninja misreads, the copy was configured with ${odd_generator:-no generator}, not CMake's Makefile generator"
fi
for where in plain odd; do
  build=$plain/build/linux
  [ "$where" = plain ] || build=$odd/build/linux
  generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt")
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:FILEPATH=//p' "$build/CMakeCache.txt")
  echo "$where: built with $generator and $compiler; the build showed $(grep -c 'Building CXX object' "$work/$where.log") objects begun and the error"
done
grep '^configure: ' "$work/plain.log" "$work/odd.log"
rm -rf "$work"
echo "PASS: run-service.sh shows its build's progress and the compiler's errors, and refuses a compiler that lacks what the sources use"
