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
# Make is run through tools/make-on-every-cpu.sh, so that it builds on every CPU as Ninja does.
#
# A folder whose cache is made anew is configured again with the arguments it was given since its
# cache was made: it is configured as its caller meant, with the compiler found anew.
#
# CMake cannot switch the generator of a configured folder; a folder configured with the other one
# (at this path before, or by another Ninja) has its cache made anew, saying so. What it built is
# kept where it lies. So is a folder whose compiler the project refused at its last configure (it
# lacks what the sources use; CMake says what): the compiler is looked for again, from CXX and CC
# as they are now, instead of the one the folder found first.
#
# Sourced, it gives its functions, under the same shell options as when it runs.
set -euo pipefail
unset CDPATH
# The Make that CMake's Makefile generator runs: make-on-every-cpu.sh, which lies beside this
# script. A verbose build (cmake --build with VERBOSE set, as many export it) runs it as `cmake -E
# env VERBOSE=1 PROGRAM ...`, and CMake takes a PROGRAM whose path holds a = for one more setting,
# then fails on Make's first option ("cmake -E env: unknown option '-f'"). So where this checkout's
# path holds a =, a copy in the user's cache folder runs instead, named by its contents, which is
# made once and never changed; where that cannot be, the one here, saying why.
make_program() {
  local wrapper cache copy
  wrapper=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)/make-on-every-cpu.sh
  if [[ $wrapper != *=* ]]; then
    printf '%s' "$wrapper"
    return 0
  fi
  cache=${XDG_CACHE_HOME:-${HOME:-}/.cache}/orvik-remote
  copy=$cache/make-on-every-cpu-$(cksum <"$wrapper" | cut -d ' ' -f 1).sh
  if [[ $cache = /* && $cache != *=* ]] &&
     { [ -x "$copy" ] || { mkdir -p -- "$cache" && cp -- "$wrapper" "$copy.$$" && chmod +x -- "$copy.$$" &&
                           mv -f -- "$copy.$$" "$copy"; } 2>/dev/null; }; then
    printf '%s' "$copy"
  else
    rm -f -- "$copy.$$" 2>/dev/null
    echo "configure: the checkout's path holds a =, and no copy of make-on-every-cpu.sh could be made in $cache;" \
      "a build run verbosely (VERBOSE set) with Make will fail" >&2
    printf '%s' "$wrapper"
  fi
}
# CMake's arguments for its Makefile generator.
make_generator_args=(-G "Unix Makefiles" "-DCMAKE_MAKE_PROGRAM=$(make_program)")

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

# Whether CMake's Makefile generator, run with GENERATOR ARGS, builds a small project in a folder
# PROBE that this makes and removes, tracking its header: the first build compiles both sources, a
# second compiles nothing, and one after the header was touched compiles its includer alone. When
# it does not, make_refusal says which step went otherwise, quoting the cause.
#   make_builds_at PROBE GENERATOR ARGS...
make_builds_at() {
  local probe=$1 ok=0
  shift
  make_refusal=
  probe_make "$probe" "$@" || ok=1
  rm -rf -- "$probe"
  return $ok
}

# make_builds_at's steps; each that goes otherwise returns 1, saying why in make_refusal.
# What each build compiled is noted by the build itself: every compile goes through a launcher that
# writes down its source, whatever the build prints (Make colours its lines where CLICOLOR_FORCE is
# set, Ninja prints whole commands where VERBOSE is). The launcher is found on PATH by a plain
# name: CMake writes a launcher's path into Make's rules unescaped for Make, so one at a path
# holding a $ would not run.
probe_make() {
  local probe=$1 got
  shift
  rm -rf -- "$probe"
  mkdir -p -- "$probe/src" "$probe/bin" || { make_refusal="its folder $probe could not be made"; return 1; }
  printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(probe CXX)' \
    'set(CMAKE_CXX_COMPILER_LAUNCHER orvik-probe-compile)' 'add_executable(probe a.cpp b.cpp)' >"$probe/src/CMakeLists.txt"
  # The source of a compile is the argument after -c; it is noted beside the launcher.
  printf '%s\n' '#!/bin/sh' \
    'prev=; for a; do [ "$prev" = -c ] && printf "%s\n" "${a##*/}" >>"${0%/*}/compiled"; prev=$a; done' \
    'exec "$@"' >"$probe/bin/orvik-probe-compile" && chmod +x -- "$probe/bin/orvik-probe-compile" ||
    { make_refusal="its compile launcher could not be made in $probe/bin"; return 1; }
  printf '%s\n' '#include "h.hpp"' 'int main() { return H; }' >"$probe/src/a.cpp"
  printf '%s\n' 'int b() { return 0; }' >"$probe/src/b.cpp"
  printf '%s\n' '#define H 0' >"$probe/src/h.hpp"
  cmake -S "$probe/src" -B "$probe/build" "$@" >"$probe/log" 2>&1 ||
    { make_refusal="CMake could not configure a small project there: $(log_cause "$probe/log")"; return 1; }
  probe_build "$probe" "the first time" || return 1
  [ "$got" = "a.cpp b.cpp" ] ||
    { make_refusal="the first build of a small project compiled '$got', not a.cpp b.cpp"; return 1; }
  probe_build "$probe" "a second time" || return 1
  [ -z "$got" ] || { make_refusal="a second build of an unchanged small project compiled $got again"; return 1; }
  touch -- "$probe/src/h.hpp" || { make_refusal="its header could not be touched"; return 1; }
  probe_build "$probe" "after its header was touched" || return 1
  [ "$got" = a.cpp ] ||
    { make_refusal="after a small project's header was touched, a build compiled '$got', not its includer a.cpp alone"
      return 1; }
}

# Builds make_builds_at's project in PROBE (WHEN says which build it is), setting got to the sources
# it compiled, by name, in order.
probe_build() {
  local probe=$1 when=$2
  rm -f -- "$probe/bin/compiled"
  PATH="$probe/bin:$PATH" cmake --build "$probe/build" >"$probe/log" 2>&1 ||
    { make_refusal="Make could not build a small project there $when: $(log_cause "$probe/log")"; return 1; }
  got=
  [ ! -e "$probe/bin/compiled" ] || got=$(sort -- "$probe/bin/compiled" | xargs) ||
    { make_refusal="the note of what the build $when compiled could not be read"; return 1; }
}

# What went wrong, by a configure's or a build's LOG, on one line: CMake's error, else the lines that
# tell of an error (the compiler's, the shell's), without Make's own summary of a failed step
# ("*** [Makefile:206: all] Error 2"), which names no cause; else the log's last line. Colours
# (CLICOLOR_FORCE colours CMake's and the compiler's messages) are left out, and so is CMake's
# pointer to its own logs: they go with the probe's folder.
log_cause() {
  local text cause
  text=$(sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$1") || :
  cause=$(awk '/^CMake Error/ { on = 1 } on && (/^-- / || /^See also/) { exit } on { print }' <<<"$text" | tr -s ' \t\n' '   ') || :
  [ -n "$cause" ] ||
    cause=$(grep -iE 'error|\*\*\*' <<<"$text" | grep -vE '\*\*\* (\[[^]]*\] Error [0-9]+|Waiting for unfinished jobs)' | head -n 3 |
            tr -s ' \t\n' '   ') || :
  [ -n "$cause" ] || cause=$(tail -n 1 <<<"$text") || :
  cause=${cause% }
  [ ${#cause} -le 600 ] || cause="${cause:0:600}..."
  printf '%s' "$cause"
}

# Sets generator for building SOURCE_DIR in BUILD_DIR (Ninja, or Unix Makefiles where Ninja misreads
# their paths and Make builds there), generator_args to CMake's arguments for it, and why to what
# is wrong with Ninja there, if anything. Both folders are named as given and by their real paths:
# either may reach the compiler.
choose_generator() {
  local source=$1 build=$2 real_source real_build names=()
  generator=Ninja why=
  generator_args=(-G Ninja)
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
  if make_builds_at "$build/.make-path-probe" "${make_generator_args[@]}"; then
    generator="Unix Makefiles"
    generator_args=("${make_generator_args[@]}")
    why+=", and would compile everything at every build"
  else
    why+=", and CMake's Makefile generator does not build there as it should either: $make_refusal;"
    why+=" so every build will compile everything (a checkout path without ' & \` * ? < > ^ builds"
    why+=" only what changed)"
  fi
}

# Sourced, it gives its functions only (the generator's test drives them).
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0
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
# The CMake arguments given for the folder since its cache was made, one after another, NUL-ended:
# a cache made anew here starts from them again, as the caller meant the folder to be configured.
# A folder without a cache starts afresh.
given=$build/.configure-args
[ -f "$cache" ] || rm -f -- "$given"
anew=
if [ -f "$cache" ]; then
  had=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache")
  refused=$(sed -n 's/^ORVIK_REFUSED_CXX_COMPILER:INTERNAL=//p' "$cache")
  unchecked=$(sed -n 's/^ORVIK_COMPILERS_UNCHECKED:INTERNAL=//p' "$cache")
  if [ -n "$had" ] && [ "$had" != "$generator" ]; then
    echo "configure: $build was configured with $had; its cache is made anew for $generator" >&2
    anew=1
  elif [ -n "$refused" ]; then
    echo "configure: $build's compiler $refused could not build the project when last configured; its cache is made anew, and the compiler found again from CXX and CC as they are now" >&2
    anew=1
  elif [ -n "$unchecked" ]; then
    compilers=$(sed -n 's/^CMAKE_C\(XX\)\?_COMPILER:[A-Z]*=//p' "$cache" | xargs)
    echo "configure: $build's compilers${compilers:+ ($compilers)} were not found to work when last configured; its cache is made anew, and the compilers found again from CXX and CC as they are now" >&2
    anew=1
  fi
fi
before=()
[ ! -f "$given" ] || mapfile -d '' before <"$given"
kept=()
if [ -n "$anew" ]; then
  kept=("${before[@]}")
  rm -rf -- "$cache" "$build/CMakeFiles"
  [ ${#kept[@]} -eq 0 ] || echo "configure: $build is configured again with what it was given before: ${kept[*]}" >&2
fi
# CMake's arguments as it reads them, "-D NAME=VALUE" given as two noted as one.
args=()
while [ $# -gt 0 ]; do
  if { [ "$1" = -D ] || [ "$1" = -U ]; } && [ $# -ge 2 ]; then
    args+=("$1$2")
    shift 2
  else
    args+=("$1")
    shift
  fi
done
# Noted before CMake runs: a configure that fails (a compiler refused) is the one whose arguments
# the next, made anew, needs. A setting given again replaces the one given before.
all=("${before[@]}" "${args[@]}")
noted=()
for ((i = 0; i < ${#all[@]}; i++)); do
  arg=${all[i]}
  case $arg in
    -D?* | -U?*)
      name=${arg:2} name=${name%%=*} name=${name%%:*}
      for later in "${all[@]:i+1}"; do
        case $later in -D"$name"=* | -D"$name":* | -U"$name") continue 2 ;; esac
      done ;;
  esac
  noted+=("$arg")
done
if [ ${#noted[@]} -gt 0 ]; then printf '%s\0' "${noted[@]}"; fi >"$given"
if [ -n "$preset" ]; then
  cd -- "$checkout"
  exec cmake --preset "$preset" "${generator_args[@]}" "${kept[@]}" "${args[@]}"
fi
exec cmake -S "$checkout" -B "$build" "${generator_args[@]}" "${kept[@]}" "${args[@]}"
