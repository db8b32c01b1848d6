#!/usr/bin/env bash
# The sources build and their tests run from a checkout whose path holds every character that
# CMake itself builds in: a space, ' ( ) & , + [ ] ~ @ = ! % $ ` and letters beyond ASCII (Latin,
# Cyrillic, CJK). A shell that reads such a path unquoted cuts it or runs part of it, a glob reads
# [old] as a character class, and Ninja before 1.13 reads ' & ` in the compiler's dependency files
# as separators (tools/configure.sh then configures with Make). So a copy of the sources is made at
# such a path, configured as the README's commands configure, and built as far as a few tests
# need: every library, the programs with their resources on Windows, the test peers' custom
# commands. A second build must compile nothing, and a touched header must compile again only
# what includes it. Then those tests run. The suites themselves are not repeated.
#   odd_checkout_path_test.sh TARGET SOURCE_DIR WORK_DIR LIMIT
# TARGET is linux or windows (the mingw-w64 cross build, its tests under Wine). WORK_DIR is this
# test's own: it is emptied first, and removed again when the test passes. LIMIT is the seconds
# CTest gives this test: every step is bounded so that a hang fails, named, within it, leaving
# time to end what the hang left (the copy's Wine, its test peers).
set -u
unset CDPATH
target=$1 source=$2 work=$3 limit=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
# What is kept for ending what a hang leaves, out of LIMIT.
margin=60

# Short, as are the names below it: under Wine a program's path must stay within Windows' 260
# characters, and this lies in a build tree that is as deep as the checkout.
name=$'R&D (2), \'x\' [a] ~+@=!% $H `i` ü Д 数'
root="$work/$name"
case $target in
  linux)
    configure=()
    # The service in console mode (with the icacls stand-in), the pipe at that path, and the
    # trust file's store.
    tests=(integration_service_program integration_pipe unit_trust_store)
    targets=("${tests[@]}") ;;
  windows)
    configure=(-DCMAKE_TOOLCHAIN_FILE="$root/s/cmake/mingw-w64.cmake")
    # The programs' version resources read through Windows, the trust file's store, and the
    # identity tool started by cmd with its paths.
    tests=(integration_service_program unit_trust_store identity_tool_leaves_the_wine_server_standing)
    targets=(integration_service_program unit_trust_store orvik-provision-identity) ;;
  *) fail "unknown target '$target' (linux or windows)" ;;
esac
# A header that two sources of the common library include, and nothing else.
header=src/common/json/reader_core.hpp

# Whatever a step that hung left behind of the copy: its Wine (a server under its watcher has a
# session of its own, which no signal to this test's processes reaches) and its test peers. Each
# is ended by its pid, checked against its start time.
finish() {
  local peer
  if [ "$target" = windows ] && [ -d "$root/b/wineprefix" ]; then
    bash "$root/s/tools/wine-run.sh" --end "$root/b/wineprefix" >&2
  fi
  for peer in "$root/b/peers"/*/; do
    [ -f "$peer/server.start" ] && bash "$root/s/tests/peers/fixture.sh" stop "$peer"
  done
  return 0
}
trap finish EXIT

# bounded WHAT LOG COMMAND...: runs COMMAND, its output in LOG, for what is left of LIMIT less the
# margin; fails naming WHAT when that runs out. Sets rc to COMMAND's exit code.
bounded() {
  local what=$1 log=$2 left
  shift 2
  left=$((limit - margin - SECONDS))
  [ $left -gt 0 ] || fail "no time was left for $what within the test's $limit s"
  timeout -k 10 "$left" "$@" >"$log" 2>&1
  rc=$?
  [ $rc -ne 124 ] && [ $rc -ne 137 ] || { tail -n 40 "$log" >&2; fail "$what did not end within $left s (the test's limit is $limit s)"; }
}

# What a build made is read from what it wrote, never from what it printed, whose form the user's
# settings change (VERBOSE has Ninja print whole commands in place of its progress, CLICOLOR_FORCE
# colours Make's lines). So each build is framed by a list of the files of the build folder that
# a build writes, with the time each was last written and its inode: everything but CMake's and the
# build tools' own records, and within CMakeFiles only the objects.
products() {
  (cd "$root/b" && find . \( -path ./wineprefix -o -path './wineprefix.*' -o -path ./test-tmp \) -prune -o -type f \
     \( -path '*/CMakeFiles/*' \( -name '*.o' -o -name '*.obj' -o -name '*.res' \) -o \
        ! -path '*/CMakeFiles/*' ! -name '*.cmake' ! -name CMakeCache.txt ! -name Makefile ! -name build.ninja \
        ! -name '.ninja_*' ! -name compile_commands.json \) -printf '%P\t%T@\t%i\n') |
    LC_ALL=C sort
}
# Every file the build whose log is LOG wrote, relative to the build folder, one a line.
made() { LC_ALL=C comm -13 "$1.before" "$1.after" | cut -f1; }
# The sources of each object that build compiled, relative to the checkout, one a line:
# src/common/CMakeFiles/orvik_common.dir/json/reader.cpp.o was compiled from src/common/json/reader.cpp.
compiled() { made "$1" | sed -nE 's#^(.*/)?CMakeFiles/[^/]+\.dir/(.*)\.(o|obj|res)$#\1\2#p' | sort -u; }

SECONDS=0
rm -rf "$work"
mkdir -p "$root/s" || fail "cannot make $root"
# The sources as a checkout has them: no build folders, no run folder, no Git data.
tar -C "$source" --exclude=./build --exclude=./.run --exclude=./.git -cf - . | tar -xf - -C "$root/s" ||
  fail "cannot copy $source to $root/s"

# The presets' build type without its debug information, and optimised less: the point is that
# each step runs, not what it makes. (Unoptimised, mingw-w64's libstdc++ clashes with code that
# compares type_info.)
bounded "configuring" "$work/configure.log" bash "$root/s/tools/configure.sh" --build-dir "$root/b" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" "${configure[@]}"
[ $rc -eq 0 ] || { tail -n 40 "$work/configure.log" >&2; fail "configuring at '$root' failed"; }
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$root/b/CMakeCache.txt")
echo "configured at '$root' with $generator"
grep '^configure: ' "$work/configure.log"

# Building the tests builds what they depend on: the programs, the tools, the test peers.
build() {
  products >"$2.before"
  bounded "$1" "$2" cmake --build "$root/b" -j "$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)" --target "${targets[@]}"
  products >"$2.after"
}
build "the first build" "$work/build.log"
[ $rc -eq 0 ] || { grep -B2 -A20 -m3 -E 'FAILED|Error [0-9]' "$work/build.log" >&2 || tail -n 40 "$work/build.log" >&2
                   fail "building at '$root' failed"; }
for want in "$root/b/peers/updater/unsigned.msi" "$root/b/peers/updater/tampered.msi"; do
  [ -s "$want" ] || fail "the test peers' custom command did not make $want"
done
[ -n "$(compiled "$work/build.log")" ] || fail "the first build wrote no object: the checks below would prove nothing"

# Nothing changed: nothing is made again.
build "the second build" "$work/rebuild.log"
[ $rc -eq 0 ] || { tail -n 40 "$work/rebuild.log" >&2; fail "the second build at '$root' failed"; }
again=$(made "$work/rebuild.log")
if [ -n "$again" ]; then
  echo "$again" | head -n 20 >&2
  fail "the second build of an unchanged checkout at '$root' ($generator) wrote $(echo "$again" | wc -l) files again"
fi

# A touched header: only the sources that include it are compiled again.
includers=$(cd "$root/s" && grep -rlF --include='*.cpp' "#include \"${header#src/}\"" src tests tools | sort)
[ -n "$includers" ] || fail "no source includes $header: pick another header"
touch "$root/s/$header"
build "the build after a header was touched" "$work/header.log"
[ $rc -eq 0 ] || { tail -n 40 "$work/header.log" >&2; fail "the build after touching $header failed"; }
recompiled=$(compiled "$work/header.log")
[ -n "$recompiled" ] || fail "touching $header compiled nothing again"
if others=$(comm -23 <(echo "$recompiled") <(echo "$includers") | grep .); then
  fail "touching $header compiled again what does not include it: $(echo "$others" | xargs)"
fi
echo "a second build made nothing; touching $header compiled again $(echo "$recompiled" | xargs) only"

# The tests, bounded as a whole, with what they say shown as it comes. CTest's own --timeout holds
# only for a test that sets none; a test of its own limit longer than what is left is caught here.
pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
left=$((limit - margin - SECONDS))
[ $left -gt 0 ] || fail "no time was left for the tests within the test's $limit s"
timeout -k 10 "$left" ctest --test-dir "$root/b" -R "$pattern" --output-on-failure --timeout 300 2>&1 |
  tee "$work/ctest.log"
rc=${PIPESTATUS[0]}
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  # The tests that began and did not end: "Start 3: NAME" without "Test #3: NAME ...".
  hung=$(sed -nE 's/^ *Start +([0-9]+): (.*)$/\1 \2/p' "$work/ctest.log" | while read -r n t; do
           grep -qE "Test +#$n: " "$work/ctest.log" || echo "$t"; done | xargs)
  fail "${hung:-a test} did not end within $left s, the time left of the test's $limit s; the run was ended"
fi
timed_out=$(grep -E '\*\*\*Timeout' "$work/ctest.log" | sed -nE 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/p' | xargs)
[ -z "$timed_out" ] || fail "$timed_out timed out at '$root'"
[ $rc -eq 0 ] || fail "the tests failed at '$root' (exit $rc); the build is kept there"
# Every test named ran and passed: none was filtered out or skipped unseen.
for t in "${tests[@]}"; do
  grep -qE "Test +#[0-9]+: $t \.+ +Passed" "$work/ctest.log" || fail "$t did not run and pass at '$root'"
done
finish
trap - EXIT
rm -rf "$work"
echo "PASS: $target built once and ran ${tests[*]} from '$root'"
