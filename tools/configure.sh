#!/usr/bin/env bash
# Configures a build folder of this checkout with CMake:
#   configure.sh PRESET [CMAKE ARGS...]            build/PRESET, from the preset of that name
#   configure.sh --build-dir DIR [CMAKE ARGS...]   DIR, from this checkout's sources, no preset
# with Ninja, as the presets say, wherever the Ninja here reads the checkout's path; with CMake's
# Makefile generator where it does not and Make builds there, saying why.
#
# The compiler lists the headers that each object includes in a dependency file, writing ' & ` and
# the like as they are, and Ninja before 1.13 reads them as separators between paths. At a checkout
# path holding one, every object would depend on files that never exist, so every build would
# compile everything again. Make reads those files whole. Whether this Ninja reads the path is asked
# of Ninja itself: it is given a dependency file such as the compiler writes, naming a file of the
# checkout and one of the build folder, and a build that is still out of date right after it ran
# has misread them. CMake's Makefile generator fails at some paths of its own (one holding a ( with
# a # after it, a lone [ or ], a colon), so where Ninja misreads the path, a small project is built
# with Make in the build folder first: Make is taken only where it builds there, compiles nothing
# the second time and compiles again what includes a touched header. Where neither holds, Ninja is
# kept, saying that every build will compile everything.
#
# CMake cannot switch the generator of a configured folder; a folder configured with the other one
# (at this path before, or by another Ninja) has its cache made anew, saying so. What it built is
# kept where it lies.
unset CDPATH

# As GCC writes a file's name in a dependency file: a space or a tab after a backslash, # as \#, $ as
# $$.
depfile_name() {
  local p=$1
  p=${p//\$/\$\$}
  p=${p//\#/\\#}
  p=${p// /\\ }
  p=${p//$'\t'/\\$'\t'}
  printf '%s' "$p"
}

# Whether Ninja reads the names of FILES in a dependency file, in a folder PROBE that it makes and
# removes (FILES exist once the probe's build.ninja is written): 0 when it does, 1 when it misreads
# them, 2 when it could not be asked (no Ninja, or no folder).
ninja_reads_paths() {
  local probe=$1 line=out: file status
  shift
  rm -rf -- "$probe"
  mkdir -p -- "$probe" || return 2
  for file; do line+=" $(depfile_name "$file")"; done
  printf '%s\n' "$line" >"$probe/out.d"
  printf '%s\n' 'rule probe' '  command = touch out' '  depfile = out.d' '  deps = gcc' 'build out: probe' \
    >"$probe/build.ninja"
  if ! ninja -C "$probe" >/dev/null 2>&1; then
    status=2
  elif [ "$(ninja -C "$probe" -n 2>/dev/null | tail -n 1)" = "ninja: no work to do." ]; then
    status=0
  else
    status=1
  fi
  rm -rf -- "$probe"
  return $status
}

# Whether CMake's Makefile generator builds a small project in a folder PROBE that this makes and
# removes, tracking its header: a second build compiles nothing, and one after the header was
# touched compiles its includer again.
make_builds_at() {
  local probe=$1 ok=1
  rm -rf -- "$probe"
  mkdir -p -- "$probe/src" || return 1
  printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(probe CXX)' 'add_executable(probe a.cpp b.cpp)' \
    >"$probe/src/CMakeLists.txt"
  printf '%s\n' '#include "h.hpp"' 'int main() { return H; }' >"$probe/src/a.cpp"
  printf '%s\n' 'int b() { return 0; }' >"$probe/src/b.cpp"
  printf '%s\n' '#define H 0' >"$probe/src/h.hpp"
  if cmake -S "$probe/src" -B "$probe/build" -G "Unix Makefiles" >/dev/null 2>&1 &&
     cmake --build "$probe/build" >/dev/null 2>&1 &&
     ! cmake --build "$probe/build" 2>&1 | grep -q 'Building CXX object' &&
     touch "$probe/src/h.hpp" &&
     [ "$(cmake --build "$probe/build" 2>&1 | grep -c 'Building CXX object')" = 1 ]; then
    ok=0
  fi
  rm -rf -- "$probe"
  return $ok
}

# Sets generator for building SOURCE_DIR in BUILD_DIR (Ninja, or Unix Makefiles where Ninja misreads
# their paths and Make builds there), and why to what is wrong with Ninja there, if anything. Both
# folders are named as given and by their real paths: either may reach the compiler.
choose_generator() {
  local source=$1 build=$2 real_source real_build names=()
  generator=Ninja why=
  # Absolute: Ninja reads the probe's names from within the probe's folder.
  [[ $source = /* ]] || source=$PWD/$source
  [[ $build = /* ]] || build=$PWD/$build
  mkdir -p -- "$build" || return 0
  real_source=$(cd -- "$source" && pwd -P) && real_build=$(cd -- "$build" && pwd -P) || return 0
  local probe=$real_build/.ninja-path-probe status=0
  # The probe's own build.ninja stands for a file of the build folder.
  names=("$source/CMakeLists.txt" "$real_source/CMakeLists.txt" "$build/.ninja-path-probe/build.ninja"
         "$probe/build.ninja")
  ninja_reads_paths "$probe" "${names[@]}" || status=$?
  [ $status -eq 1 ] || return 0
  why="Ninja $(ninja --version 2>/dev/null) misreads this path in the compiler's dependency files"
  if make_builds_at "$build/.make-path-probe"; then
    generator="Unix Makefiles"
    why+=", and would compile everything at every build"
  else
    why+=", and CMake's Makefile generator cannot build at it either, so every build will compile"
    why+=" everything (a checkout path without ' & \` * ? < > ^ builds only what changed)"
  fi
}

# Sourced, it gives its functions only (the generator's test drives them).
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0
set -euo pipefail
usage='usage: tools/configure.sh PRESET [CMAKE ARGS...] | --build-dir DIR [CMAKE ARGS...]'
# Named as the caller reached it, links and all, as CMake names a source folder after the working
# folder it was started in: a folder configured before keeps its name.
checkout=$(cd -- "$(dirname -- "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
if [ "$1" = --build-dir ]; then
  [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
  build=$2 preset=
  shift 2
else
  preset=$1 build=$checkout/build/$1
  shift
fi
choose_generator "$checkout" "$build"
if [ "$generator" != Ninja ]; then
  echo "configure: $build with CMake's Makefile generator, not Ninja: $why" >&2
elif [ -n "$why" ]; then
  echo "configure: $build with Ninja: $why" >&2
fi
cache=$build/CMakeCache.txt
if [ -f "$cache" ]; then
  had=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache")
  if [ -n "$had" ] && [ "$had" != "$generator" ]; then
    echo "configure: $build was configured with $had; its cache is made anew for $generator" >&2
    rm -rf -- "$cache" "$build/CMakeFiles"
  fi
fi
if [ -n "$preset" ]; then
  cd -- "$checkout"
  exec cmake --preset "$preset" -G "$generator" "$@"
fi
exec cmake -S "$checkout" -B "$build" -G "$generator" "$@"
