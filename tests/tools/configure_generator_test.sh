#!/usr/bin/env bash
# tools/configure.sh keeps Ninja wherever the Ninja here reads the checkout's path in the compiler's
# dependency files, and takes Make where it does not; either way, a second build of an unchanged
# tree compiles nothing, and a touched header compiles again only what includes it. Each row is a
# small CMake project at a path holding some characters, configured with the generator the
# script's own choice gives; where that is Make, Ninja is shown to compile everything again there.
#   configure_generator_test.sh CONFIGURE WORK_DIR
set -u
unset CDPATH
configure=$1 work=$2
mkdir -p "$work" || { echo "FAIL: cannot make the work folder $work" >&2; exit 1; }
dir=$(mktemp -d "$work/generator.XXXXXX") || { echo "FAIL: cannot make a folder in $work" >&2; exit 1; }
trap 'rm -rf "$dir"' EXIT
# Its functions only, when sourced.
source "$configure"

rows=(
  "plain"
  # Every character of those CMake builds in that Ninja reads, letters beyond ASCII among them.
  $'reads b(1)[2],~@=+!%$#é Д 数'
  "a's"
  "a&b"
  $'a `b'
  "a*?<>^b"
  # Where neither reads it (CMake's Makefile generator fails at a ( with a # after it), Ninja is
  # kept: it builds, if every time.
  "a's (1) #2"
)

# The sources each object of a build's log (LOG) was compiled from, by name, one a line.
compiled() { sed -nE 's#.*Building CXX object (.*/)?CMakeFiles/[^/]+\.dir/(.*)\.o$#\2#p' "$1" | sort | xargs; }

# build BUILD_DIR LOG: builds, its log in LOG; fails the row when the build fails.
build() { cmake --build "$1" >"$2" 2>&1 || { echo "the build in $1 failed: $(tail -n 5 "$2")"; return 1; }; }

# Checks one row in the folder ROW; prints the generator chosen, or what went wrong (and fails).
check_row() {
  local row=$1 src=$1/src build=$1/build
  mkdir -p "$src"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(p CXX)' 'add_executable(a a.cpp b.cpp)' >"$src/CMakeLists.txt"
  printf '%s\n' '#include "h.hpp"' 'int main() { return X; }' >"$src/a.cpp"
  printf '%s\n' 'int b() { return 1; }' >"$src/b.cpp"
  printf '%s\n' '#define X 0' >"$src/h.hpp"
  choose_generator "$src" "$build"
  cmake -S "$src" -B "$build" -G "$generator" >"$row/configure.log" 2>&1 ||
    { echo "configuring with $generator failed: $(tail -n 5 "$row/configure.log")"; return 1; }
  build "$build" "$row/first.log" || return 1
  [ "$(compiled "$row/first.log")" = "a.cpp b.cpp" ] || { echo "the first build compiled: $(compiled "$row/first.log")"; return 1; }
  if [ "$generator" = Ninja ] && [ -n "$why" ]; then
    # Kept though it misreads the path: only where Make cannot build either.
    if cmake -S "$src" -B "$row/make" -G "Unix Makefiles" >"$row/make.log" 2>&1 && build "$row/make" "$row/make-first.log" >/dev/null; then
      echo "Ninja was kept ($why), though Make builds here"
      return 1
    fi
    echo "Ninja, which builds here every time, as Make cannot build here at all"
    return 0
  fi
  build "$build" "$row/second.log" || return 1
  [ -z "$(compiled "$row/second.log")" ] ||
    { echo "with $generator, a second build compiled $(compiled "$row/second.log") again"; return 1; }
  touch "$src/h.hpp"
  build "$build" "$row/header.log" || return 1
  [ "$(compiled "$row/header.log")" = a.cpp ] ||
    { echo "with $generator, a touched header compiled '$(compiled "$row/header.log")' again, not a.cpp alone"; return 1; }
  if [ "$generator" != Ninja ]; then
    # Make only where Ninja would compile again: this Ninja misreads the path.
    cmake -S "$src" -B "$row/ninja" -G Ninja >"$row/ninja.log" 2>&1 && build "$row/ninja" "$row/ninja-first.log" &&
      build "$row/ninja" "$row/ninja-second.log" || { echo "Ninja could not be tried at this path"; return 1; }
    [ -n "$(compiled "$row/ninja-second.log")" ] ||
      { echo "$generator was chosen, though a second Ninja build compiles nothing here"; return 1; }
  fi
  echo "$generator"
}

n=0
for row in "${rows[@]}"; do
  n=$((n + 1))
  mkdir -p "$dir/$n/$row"
  { check_row "$dir/$n/$row" >"$dir/$n.result" 2>&1; echo $? >"$dir/$n.status"; } &
done
wait
failures=0
n=0
for row in "${rows[@]}"; do
  n=$((n + 1))
  result=$(cat "$dir/$n.result")
  if [ "$(cat "$dir/$n.status")" = 0 ]; then
    echo "ok: '$row': $result"
  else
    echo "FAIL: '$row': $result" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS: each path builds once with the generator chosen for it, and a touched header compiles its includer again"
