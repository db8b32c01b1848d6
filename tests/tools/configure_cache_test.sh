#!/usr/bin/env bash
# A build folder keeps the compiler it found first. Where the last configure refused the compiler,
# tools/configure.sh makes the folder's cache anew, so that the compiler is found again from CXX and
# CC as they are now; and it configures the folder again with the options it was given before, as
# the caller meant the folder to be configured. Both where the project refused the compiler (clang
# 16 with Debian's libstdc++ lacks std::expected) and where CMake itself did (a compiler that
# cannot build a simple program). Each row configures this checkout's sources in a folder of its
# own, as `configure.sh --build-dir`:
#   1. with the bad compiler and the row's options: it must fail;
#   2. with CXX and CC unset and, at times, more options: it must configure, with the system's
#      compiler and every option given, a later one over an earlier one of the same name.
#   configure_cache_test.sh CHECKOUT WORK_DIR
set -u
unset CDPATH
checkout=$1 work=$2
mkdir -p "$work" || { echo "FAIL: cannot make the work folder $work" >&2; exit 1; }
dir=$(mktemp -d "$work/configure-cache.XXXXXX") || { echo "FAIL: cannot make a folder in $work" >&2; exit 1; }
trap 'rm -rf "$dir"' EXIT

# A compiler that cannot build anything, as CMake finds when it tries it.
printf '%s\n' '#!/bin/sh' 'echo "this compiler is broken on purpose by the test" >&2' 'exit 1' >"$dir/broken-c++"
chmod +x "$dir/broken-c++"

# Each row: what refuses the compiler; the options of the failed configure; those of the next; the
# cache entries wanted after it. Options and entries are separated by spaces.
rows=(
  "project;-DORVIK_BENCH=OFF;;ORVIK_BENCH:BOOL=OFF"
  "cmake;-DORVIK_BENCH=OFF;-D CMAKE_BUILD_TYPE=Debug;ORVIK_BENCH:BOOL=OFF CMAKE_BUILD_TYPE:STRING=Debug"
  "cmake;-DORVIK_BENCH=OFF;-DORVIK_BENCH=ON;ORVIK_BENCH:BOOL=ON"
)

# check ROW_DIR REFUSER FIRST NEXT WANTED: one row, in the folder ROW_DIR; prints what went wrong and
# fails, or what it saw.
check() {
  local row_dir=$1 refuser=$2 wanted=$5 build=$1/build cxx cc entry compiler
  local -a first=() next=()
  read -r -a first <<<"$3"
  read -r -a next <<<"$4"
  case $refuser in
    project)
      command -v clang++-16 >/dev/null && command -v clang-16 >/dev/null ||
        { echo "skipped: clang++-16 or clang-16, which the project refuses, is not installed"; return 0; }
      cxx=clang++-16 cc=clang-16 ;;
    cmake) cxx=$dir/broken-c++ cc=$dir/broken-c++ ;;
  esac
  if CXX=$cxx CC=$cc bash "$checkout/tools/configure.sh" --build-dir "$build" "${first[@]}" >"$row_dir/first.log" 2>&1; then
    echo "configuring with $cxx did not fail: $(tail -n 3 "$row_dir/first.log")"
    return 1
  fi
  if ! env -u CXX -u CC bash "$checkout/tools/configure.sh" --build-dir "$build" "${next[@]}" >"$row_dir/next.log" 2>&1; then
    echo "configuring again with CXX and CC unset failed: $(grep -m 3 -E 'CMake Error|configure:|not able' "$row_dir/next.log")"
    return 1
  fi
  compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  case $compiler in
    *clang++-16 | */broken-c++) echo "with CXX and CC unset, the folder kept the compiler $compiler, which was refused"; return 1 ;;
  esac
  for entry in $wanted; do
    grep -qxF -- "$entry" "$build/CMakeCache.txt" ||
      { echo "the cache made anew holds $(grep -E "^${entry%%:*}:" "$build/CMakeCache.txt" || echo "no ${entry%%:*}"), not $entry"; return 1; }
  done
  echo "refused by $refuser, then configured with $compiler and $wanted"
}

failures=0
n=0
for row in "${rows[@]}"; do
  n=$((n + 1))
  mkdir -p "$dir/$n"
  IFS=';' read -r refuser first next wanted <<<"$row"
  if result=$(check "$dir/$n" "$refuser" "$first" "$next" "$wanted" 2>&1); then
    echo "ok: '$row': $result"
  else
    echo "FAIL: '$row': $result" >&2
    sed 's/^/  the configure after it said: /' "$dir/$n/next.log" 2>/dev/null | grep -E 'configure:|Error' >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS: a folder whose compiler was refused, by the project or by CMake, finds its compiler anew and keeps the options it was given"
