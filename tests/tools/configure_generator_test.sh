#!/usr/bin/env bash
# tools/configure.sh keeps Ninja wherever the Ninja here reads the checkout's path in the compiler's
# dependency files, and takes Make where it does not; either way, a second build of an unchanged
# tree compiles nothing, and a touched header compiles again only what includes it. Each row is a
# small CMake project at a path holding some characters, configured with the generator the
# script's own choice gives; where that is Make, Ninja is shown to compile everything again there.
# Where Make does not build as it should (a second build compiles again, a touched header compiles
# nothing, its configure or build fails), its probe refuses it and Ninja is kept, saying why and
# quoting the cause. A build as typed by hand (cmake --build, no -j) runs as many jobs at once as
# there are CPUs, whichever generator was chosen, whatever OpenMP's settings say; a job count the
# user sets (MAKEFLAGS in any form Make takes, CMAKE_BUILD_PARALLEL_LEVEL, -j) is kept. All of it
# holds with the build settings users commonly export (colour, verbose output, job counts): what a
# build compiled is read from notes the compiles themselves write, never from its output.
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
  "build:a's \$x"
  $'build:a `b'
  "build:a*?<>^b"
  # Where neither reads it (CMake's Makefile generator fails at a ( with a # after it), Ninja is
  # kept: it builds, if every time.
  "build:a's (1) #2"
  # Make builds at a's, but here it goes otherwise.
  "recompiles:a's"
  "header-untracked:a's"
  "configure-fails:a's"
  "build-fails:a's"
  # With the settings users commonly export, which change what a build prints and how many jobs
  # it runs: Make is still chosen where Ninja misreads the path, and both still build only what
  # changed; also from a checkout whose path holds a =, which a verbose build's Make must not
  # take for a setting.
  "exported:a's & b"
  "exported:plain"
  "exported from a checkout at a = b:a's & b"
  "parallel:plain"
  "parallel:a's & b"
  # A job count the user sets, in each form, where Make builds and where Ninja does.
  "kept MAKEFLAGS=-j2:a's & b"
  "kept MAKEFLAGS=--jobs=2:a's & b"
  "kept MAKEFLAGS=j2:a's & b"
  "kept MAKEFLAGS=-kj2:a's & b"
  "kept CMAKE_BUILD_PARALLEL_LEVEL=2:a's & b"
  "kept -j2:a's & b"
  "kept CMAKE_BUILD_PARALLEL_LEVEL=2:plain"
)

# The settings of the "exported" rows.
exported=(CLICOLOR_FORCE=1 VERBOSE=1 OMP_NUM_THREADS=1 OMP_THREAD_LIMIT=1 MAKEFLAGS=-j2 CMAKE_BUILD_PARALLEL_LEVEL=2)
# Settings that give a build its job count, cleared where a row sets its own.
job_settings=(-u MAKEFLAGS -u MFLAGS -u GNUMAKEFLAGS -u MAKELEVEL -u CMAKE_BUILD_PARALLEL_LEVEL)

# The sources the build whose log is LOG compiled, by name, in order: each compile of the test's
# projects goes through a launcher, found on PATH, that notes its source (the argument after -c) in
# the file that ORVIK_COMPILED names, which build sets to LOG.compiled.
compiled() { [ ! -e "$1.compiled" ] || sort "$1.compiled" | xargs; }

# The launcher, found by its plain name: CMake writes a launcher's path into Make's rules unescaped for
# Make, so one at a path holding a $ would not run.
mkdir -p "$dir/bin"
printf '%s\n' '#!/bin/sh' 'prev=; for a; do [ "$prev" = -c ] && printf "%s\n" "${a##*/}" >>"$ORVIK_COMPILED"; prev=$a; done' \
  'exec "$@"' >"$dir/bin/orvik-test-compile"
chmod +x "$dir/bin/orvik-test-compile"

# build BUILD_DIR LOG: builds, its log in LOG; fails the row when the build fails.
build() {
  rm -f "$2.compiled"
  PATH="$dir/bin:$PATH" ORVIK_COMPILED=$2.compiled cmake --build "$1" >"$2" 2>&1 ||
    { echo "the build in $1 failed: $(tail -n 5 "$2")"; return 1; }
}

# A small project in SRC: a.cpp includes h.hpp, b.cpp includes nothing.
write_project() {
  mkdir -p "$1"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(p CXX)' 'set(CMAKE_CXX_COMPILER_LAUNCHER orvik-test-compile)' \
    'add_executable(a a.cpp b.cpp)' >"$1/CMakeLists.txt"
  printf '%s\n' '#include "h.hpp"' 'int main() { return X; }' >"$1/a.cpp"
  printf '%s\n' 'int b() { return 1; }' >"$1/b.cpp"
  printf '%s\n' '#define X 0' >"$1/h.hpp"
}

# Checks the project in the folder ROW with the generator chosen for it; prints that generator, or
# what went wrong (and fails). With MAKE_WANTED, at a path where Make is known to build, Ninja may
# not be kept where it misreads the path.
check_build() {
  local row=$1 make_wanted=${2-} src=$1/src build=$1/build
  write_project "$src"
  choose_generator "$src" "$build"
  if [ -n "$make_wanted" ] && [ "$generator" = Ninja ] && [ -n "$why" ]; then
    echo "Ninja was kept ($why), though Make builds at such a path"
    return 1
  fi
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

# check_from_checkout FOLDER CHECKOUT ROW: check_build at ROW, with the exported settings, by a copy
# of the script and of Make's wrapper in a checkout of name CHECKOUT in FOLDER, which gives them
# their paths. The user's cache folder, where the script may copy the wrapper, is one of the
# test's own.
check_from_checkout() {
  local tools=$1/$2/tools
  [[ $1 != *=* ]] || { echo "skipped: the test's own folder $1 holds a =, so it cannot stand in for a cache folder without one"; return 0; }
  mkdir -p "$tools" && cp "$configure" "$(dirname "$configure")/make-on-every-cpu.sh" "$tools/" ||
    { echo "cannot copy the script to $tools"; return 1; }
  export XDG_CACHE_HOME=$1/cache
  source "$tools/configure.sh"
  export "${exported[@]}"
  check_build "$3" make-wanted
}

# CMake as the script runs it, but for its Make probe (the folder make_builds_at is given), which
# goes otherwise as the row's fault says: "recompiles" touches a.cpp before each build, so that
# every build compiles it again; "header-untracked" sets the header's time back before each build,
# so that touching it changes nothing; "configure-fails" gives the probe's project an error of its
# own; "build-fails" breaks a.cpp.
fault=
broken="broken on purpose by the test"
cmake() {
  if [ "${1-}" = --build ] && [[ ${2-} = */.make-path-probe/build ]]; then
    case $fault in
      recompiles) touch -- "${2%/build}/src/a.cpp" ;;
      header-untracked) touch -d @1000000000 -- "${2%/build}/src/h.hpp" ;;
      build-fails) printf '#error "%s"\n' "$broken" >>"${2%/build}/src/a.cpp" ;;
    esac
  elif [ "${1-}" = -S ] && [[ ${2-} = */.make-path-probe/src ]] && [ "$fault" = configure-fails ]; then
    printf 'message(FATAL_ERROR "%s")\n' "$broken" >>"$2/CMakeLists.txt"
  fi
  command cmake "$@"
}

# Checks that Make, going otherwise as FAULT says at the folder ROW, is refused naming that: by
# choose_generator, which keeps Ninja saying why (where this Ninja misreads the path and so asks
# Make at all), and by the probe itself. A refusal quotes the cause: CMake's or the compiler's own
# error, not Make's summary of a failed step, nor a log of the probe, which goes with it.
check_refusal() {
  local row=$1 src=$1/src build=$1/build want
  fault=$2
  case $fault in
    recompiles) want="a second build of an unchanged small project compiled a.cpp again" ;;
    header-untracked) want="after a small project's header was touched, a build compiled '', not its includer a.cpp alone" ;;
    configure-fails) want="CMake could not configure a small project there: CMake Error at *: $broken" ;;
    build-fails) want="Make could not build a small project there the first time: *a.cpp:*: error: #error \"$broken\"" ;;
  esac
  write_project "$src"
  choose_generator "$src" "$build"
  if [ -n "$why" ]; then
    [ "$generator" = Ninja ] || { echo "$generator was chosen, though its probe went otherwise ($fault)"; return 1; }
    [[ $why = *$want* ]] || { echo "Ninja was kept, but saying: $why"; return 1; }
  fi
  if make_builds_at "$row/.make-path-probe" "${make_generator_args[@]}"; then
    echo "the Make probe took Make, though it went otherwise ($fault)"
    return 1
  fi
  [[ $make_refusal = $want* ]] || { echo "the Make probe refused Make, saying '$make_refusal' instead of '$want'"; return 1; }
  case $make_refusal in
    *"See also"* | *CMakeOutput.log* | *CMakeError.log* | *"*** ["*)
      echo "the Make probe's refusal names a log it removed, or Make's summary instead of the cause: $make_refusal"
      return 1 ;;
  esac
  echo "${why:+Ninja kept: $why; }refused: $make_refusal"
}

# check_parallel ROW [SETTING]: checks how many jobs a build of the folder ROW runs at once when
# typed by hand (cmake --build): with no SETTING, a job on every CPU, though OpenMP's settings
# (which nproc obeys) say one; with SETTING, a job count the user gives (VAR=2 exported, or -j2 on
# the command line), exactly 2. Any job count of the user's own is cleared for the build first. Each
# custom command of the build notes that it runs, then waits (at most 60 s) until as many run at
# once as wanted, or all have begun; the most that ran at once is kept.
check_parallel() {
  local row=$1 setting=${2-} src=$1/src build=$1/build cpus all want env=() args=()
  cpus=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
  [ "$cpus" -ge 2 ] || { echo "skipped: this machine has one CPU, on which a build's own count is the 2 a user might set"; return 0; }
  if [ -z "$setting" ]; then
    all=$cpus want=$cpus env=(OMP_NUM_THREADS=1 OMP_THREAD_LIMIT=1)
  else
    # More jobs than the count, and more than it to run: a count not kept would run at least 3.
    all=4 want=2
    case $setting in
      -j*) args=("$setting") ;;
      *) env=("$setting") ;;
    esac
  fi
  mkdir -p "$src"
  cat >"$src/meet.sh" <<'MEET'
# meet.sh DIR ME ALL WANT: one job of the build.
dir=$1 me=$2 all=$3 want=$4
mkdir -p "$dir" && exec 9>>"$dir/lock" || exit 1
count() { began=$(cat "$dir/began" 2>/dev/null || echo 0) ended=$(cat "$dir/ended" 2>/dev/null || echo 0); running=$((began - ended)); }
flock 9; count; echo $((began + 1)) >"$dir/began"; running=$((running + 1))
[ "$running" -le "$(cat "$dir/peak" 2>/dev/null || echo 0)" ] || echo "$running" >"$dir/peak"; flock -u 9
status=0
for i in $(seq 1200); do
  flock 9; count; flock -u 9
  { [ "$running" -ge "$want" ] || [ "$began" -ge "$all" ] || [ -e "$dir/gave-up" ]; } && break
  if [ "$i" -eq 1200 ]; then
    echo "job $me of $all gave up after 60 s, having seen at most $running of them running at once" >&2
    : >"$dir/gave-up"
    status=1
  fi
  sleep 0.05
done
flock 9; count; echo $((ended + 1)) >"$dir/ended"; flock -u 9
exit $status
MEET
  printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(p NONE)' "set(all $all)" "set(want $want)" 'set(outs)' \
    'foreach(i RANGE 1 ${all})' \
    '  add_custom_command(OUTPUT out${i} COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/meet.sh" "${CMAKE_CURRENT_BINARY_DIR}/met" ${i} ${all} ${want}' \
    '                    COMMAND "${CMAKE_COMMAND}" -E touch out${i} VERBATIM)' \
    '  list(APPEND outs out${i})' 'endforeach()' 'add_custom_target(meet ALL DEPENDS ${outs})' >"$src/CMakeLists.txt"
  choose_generator "$src" "$build"
  if [ "$generator" = Ninja ] && [[ $setting = MAKEFLAGS=* ]]; then
    echo "skipped: Ninja builds at this path (${why:-it reads it}), and MAKEFLAGS is Make's"
    return 0
  fi
  cmake -S "$src" -B "$build" "${generator_args[@]}" >"$row/configure.log" 2>&1 ||
    { echo "configuring with $generator failed: $(tail -n 5 "$row/configure.log")"; return 1; }
  local peak= status=0
  env "${job_settings[@]}" "${env[@]}" cmake --build "$build" "${args[@]}" >"$row/build.log" 2>&1 || status=$?
  [ ! -f "$build/met/peak" ] || peak=$(cat "$build/met/peak")
  [ "$status" -eq 0 ] && [ "$peak" = "$want" ] ||
    { echo "with $generator and ${setting:-${env[*]}}, a build as typed by hand ran ${peak:-none} of its $all jobs at once, not $want: $(grep -m 1 'gave up' "$row/build.log" || tail -n 5 "$row/build.log")"
      return 1; }
  echo "$generator ran $want of $all jobs at once with ${setting:-${env[*]}}"
}

n=0
pids=()
for row in "${rows[@]}"; do
  n=$((n + 1))
  kind=${row%%:*} path=${row#*:}
  mkdir -p "$dir/$n/$path"
  case $kind in
    build) check_build "$dir/$n/$path" >"$dir/$n.result" 2>&1 & ;;
    exported) (export "${exported[@]}"; check_build "$dir/$n/$path" make-wanted) >"$dir/$n.result" 2>&1 & ;;
    exported\ from\ *) (check_from_checkout "$dir/$n" "${kind#exported from a checkout at }" "$dir/$n/$path") \
                          >"$dir/$n.result" 2>&1 & ;;
    parallel) check_parallel "$dir/$n/$path" >"$dir/$n.result" 2>&1 & ;;
    kept\ *) check_parallel "$dir/$n/$path" "${kind#kept }" >"$dir/$n.result" 2>&1 & ;;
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
echo "PASS: each path builds once with the generator chosen for it, a touched header compiles its includer again, Make is refused where it builds otherwise, quoting why, and a build runs on every CPU or as many jobs as the user set, with common build settings exported too"
