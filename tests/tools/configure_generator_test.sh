#!/usr/bin/env bash
# tools/configure.sh keeps Ninja wherever the Ninja here reads the checkout's path in the compiler's
# dependency files, and takes Make where it does not; either way, a second build of an unchanged
# tree compiles nothing, and a touched header compiles again only what includes it. Each row is a
# small CMake project at a path holding some characters, configured with the generator the
# script's own choice gives; where that is Make, Ninja is shown to compile everything again there.
# Where Make does not build as it should (a second build compiles again, a touched header compiles
# nothing), its probe refuses it and Ninja is kept, saying why. A build as typed by hand (cmake
# --build, no -j) runs as many jobs at once as there are CPUs, whichever generator was chosen.
#   configure_generator_test.sh CONFIGURE WORK_DIR
# The script's functions run here under the shell options the script runs them with, which it
# sets as it is sourced: a check of theirs that holds only under other options fails here too.
set -u
unset CDPATH
configure=$1 work=$2
mkdir -p "$work" || { echo "FAIL: cannot make the work folder $work" >&2; exit 1; }
dir=$(mktemp -d "$work/generator.XXXXXX") || { echo "FAIL: cannot make a folder in $work" >&2; exit 1; }
trap 'rm -rf "$dir"' EXIT
source "$configure"
[[ $- = *e* && $- = *u* ]] && shopt -qo pipefail ||
  { echo "FAIL: sourcing $configure did not set the shell options it runs under (set -euo pipefail)" >&2; exit 1; }

# Each row: a kind of check and the path it is made at.
rows=(
  "build:plain"
  # Every character of those CMake builds in that Ninja reads, letters beyond ASCII among them.
  $'build:b(1)[2],~@=+!%$#é Д 数'
  "build:a's"
  "build:a&b"
  $'build:a `b'
  "build:a*?<>^b"
  # Where neither reads it (CMake's Makefile generator fails at a ( with a # after it), Ninja is
  # kept: it builds, if every time.
  "build:a's (1) #2"
  # Make builds at a's, but here it goes otherwise.
  "recompiles:a's"
  "header-untracked:a's"
  "parallel:plain"
  "parallel:a's & b"
)

# The sources each object of a build's log (LOG) was compiled from, by name, one a line.
compiled() { sed -nE 's#.*Building CXX object (.*/)?CMakeFiles/[^/]+\.dir/(.*)\.o$#\2#p' "$1" | sort | xargs; }

# build BUILD_DIR LOG: builds, its log in LOG; fails the row when the build fails.
build() { cmake --build "$1" >"$2" 2>&1 || { echo "the build in $1 failed: $(tail -n 5 "$2")"; return 1; }; }

# A small project in SRC: a.cpp includes h.hpp, b.cpp includes nothing.
write_project() {
  mkdir -p "$1"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(p CXX)' 'add_executable(a a.cpp b.cpp)' >"$1/CMakeLists.txt"
  printf '%s\n' '#include "h.hpp"' 'int main() { return X; }' >"$1/a.cpp"
  printf '%s\n' 'int b() { return 1; }' >"$1/b.cpp"
  printf '%s\n' '#define X 0' >"$1/h.hpp"
}

# Checks the project in the folder ROW with the generator chosen for it; prints that generator, or
# what went wrong (and fails).
check_build() {
  local row=$1 src=$1/src build=$1/build
  write_project "$src"
  choose_generator "$src" "$build"
  cmake -S "$src" -B "$build" "${generator_args[@]}" >"$row/configure.log" 2>&1 ||
    { echo "configuring with $generator failed: $(tail -n 5 "$row/configure.log")"; return 1; }
  build "$build" "$row/first.log" || return 1
  [ "$(compiled "$row/first.log")" = "a.cpp b.cpp" ] || { echo "the first build compiled: $(compiled "$row/first.log")"; return 1; }
  if [ "$generator" = Ninja ] && [ -n "$why" ]; then
    # Kept though it misreads the path: only where Make cannot build either.
    if cmake -S "$src" -B "$row/make" "${make_generator_args[@]}" >"$row/make.log" 2>&1 &&
       build "$row/make" "$row/make-first.log" >/dev/null; then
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

# CMake as the script runs it, but for the builds of its Make probe (the folder make_builds_at is
# given), which go otherwise as the row's fault says: "recompiles" touches a.cpp before each build,
# so that every build compiles it again; "header-untracked" sets the header's time back before each
# build, so that touching it changes nothing.
fault=
cmake() {
  if [ "${1-}" = --build ] && [[ ${2-} = */.make-path-probe/build ]]; then
    case $fault in
      recompiles) touch -- "${2%/build}/src/a.cpp" ;;
      header-untracked) touch -d @1000000000 -- "${2%/build}/src/h.hpp" ;;
    esac
  fi
  command cmake "$@"
}

# Checks that Make, going otherwise as FAULT says at the folder ROW, is refused naming that: by
# choose_generator, which keeps Ninja saying why (where this Ninja misreads the path and so asks
# Make at all), and by the probe itself.
check_refusal() {
  local row=$1 src=$1/src build=$1/build want
  fault=$2
  case $fault in
    recompiles) want="a second build of an unchanged small project compiled a.cpp again" ;;
    header-untracked) want="after a small project's header was touched, a build compiled '', not its includer a.cpp alone" ;;
  esac
  write_project "$src"
  choose_generator "$src" "$build"
  if [ -n "$why" ]; then
    [ "$generator" = Ninja ] || { echo "$generator was chosen, though its probe's builds went otherwise ($fault)"; return 1; }
    [[ $why = *"$want"* ]] || { echo "Ninja was kept, but saying: $why"; return 1; }
  fi
  if make_builds_at "$row/.make-path-probe" "${make_generator_args[@]}"; then
    echo "the Make probe took Make, though its builds went otherwise ($fault)"
    return 1
  fi
  [ "$make_refusal" = "$want" ] || { echo "the Make probe refused Make, saying '$make_refusal' instead of '$want'"; return 1; }
  echo "${why:+Ninja kept: $why; }refused: $make_refusal"
}

# Checks that a build of the folder ROW as typed by hand runs a job on every CPU at once: each of
# as many custom commands as there are CPUs notes that it began, then waits for all the others
# (at most 60 s), and fails saying how many it saw.
check_parallel() {
  local row=$1 src=$1/src build=$1/build cpus
  cpus=$(nproc)
  [ "$cpus" -ge 2 ] || { echo "skipped: this machine has one CPU, on which every build runs one job at a time"; return 0; }
  mkdir -p "$src"
  printf '%s\n' 'met=$1 me=$2 all=$3' 'mkdir -p "$met" && : >"$met/$me"' \
    'for i in $(seq 600); do n=$(ls "$met" | wc -l); [ "$n" -ge "$all" ] && exit 0; sleep 0.1; done' \
    'echo "job $me of $all saw only $n of them running at once" >&2; exit 1' >"$src/meet.sh"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(p NONE)' "set(all $cpus)" 'set(outs)' \
    'foreach(i RANGE 1 ${all})' \
    '  add_custom_command(OUTPUT out${i} COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/meet.sh" "${CMAKE_CURRENT_BINARY_DIR}/met" ${i} ${all}' \
    '                    COMMAND "${CMAKE_COMMAND}" -E touch out${i} VERBATIM)' \
    '  list(APPEND outs out${i})' 'endforeach()' 'add_custom_target(meet ALL DEPENDS ${outs})' >"$src/CMakeLists.txt"
  choose_generator "$src" "$build"
  cmake -S "$src" -B "$build" "${generator_args[@]}" >"$row/configure.log" 2>&1 ||
    { echo "configuring with $generator failed: $(tail -n 5 "$row/configure.log")"; return 1; }
  cmake --build "$build" >"$row/build.log" 2>&1 ||
    { echo "with $generator, a build as typed by hand did not run its $cpus jobs at once: $(grep -m 1 'saw only' "$row/build.log" || tail -n 5 "$row/build.log")"
      return 1; }
  echo "$generator ran $cpus jobs at once"
}

n=0
pids=()
for row in "${rows[@]}"; do
  n=$((n + 1))
  kind=${row%%:*} path=${row#*:}
  mkdir -p "$dir/$n/$path"
  case $kind in
    build) check_build "$dir/$n/$path" >"$dir/$n.result" 2>&1 & ;;
    parallel) check_parallel "$dir/$n/$path" >"$dir/$n.result" 2>&1 & ;;
    *) check_refusal "$dir/$n/$path" "$kind" >"$dir/$n.result" 2>&1 & ;;
  esac
  pids+=($!)
done
failures=0
n=0
for row in "${rows[@]}"; do
  n=$((n + 1))
  if wait "${pids[$((n - 1))]}"; then
    echo "ok: '$row': $(cat "$dir/$n.result")"
  else
    echo "FAIL: '$row': $(cat "$dir/$n.result")" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS: each path builds once with the generator chosen for it, a touched header compiles its includer again, Make is refused where it builds otherwise, and a build runs on every CPU"
