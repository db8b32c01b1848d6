#!/usr/bin/env bash
# The sources build and their tests run from a checkout whose path holds every character that
# CMake itself builds in: a space, ' ( ) & , + [ ] ~ @ = ! % $ ` and letters beyond ASCII (Latin,
# Cyrillic, CJK). A shell that reads such a path unquoted cuts it or runs part of it, and a glob
# reads [old] as a character class. So a copy of the sources is made at such a path, configured,
# and built as far as a few tests need: every library, the programs with their resources on
# Windows, the test peers' custom commands. Then those tests run. The suites themselves are not
# repeated.
#   odd_checkout_path_test.sh TARGET SOURCE_DIR WORK_DIR
# TARGET is linux or windows (the mingw-w64 cross build, its tests under Wine). WORK_DIR is this
# test's own: it is emptied first, and removed again when the test passes.
set -u
target=$1 source=$2 work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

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

rm -rf "$work"
mkdir -p "$root/s" || fail "cannot make $root"
# The sources as a checkout has them: no build folders, no run folder, no Git data.
tar -C "$source" --exclude=./build --exclude=./.run --exclude=./.git -cf - . | tar -xf - -C "$root/s" ||
  fail "cannot copy $source to $root/s"

# The presets' build type without its debug information, and optimised less: the point is that
# each step runs, not what it makes. (Unoptimised, mingw-w64's libstdc++ clashes with code that
# compares type_info.)
cmake -S "$root/s" -B "$root/b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" "${configure[@]}" \
  >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; fail "configuring at '$root' failed"; }
# Building the tests builds what they depend on: the programs, the tools, the test peers.
cmake --build "$root/b" -j "$(nproc)" --target "${targets[@]}" \
  >"$work/build.log" 2>&1 || { grep -B2 -A20 -m3 'FAILED' "$work/build.log" >&2 || tail -n 40 "$work/build.log" >&2
                               fail "building at '$root' failed"; }
for want in "$root/b/peers/updater/unsigned.msi" "$root/b/peers/updater/tampered.msi"; do
  [ -s "$want" ] || fail "the test peers' custom command did not make $want"
done

pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
# A test that hangs fails in time, named, instead of holding this one until its own time-out.
ctest --test-dir "$root/b" -R "$pattern" --output-on-failure --timeout 300 >"$work/ctest.log" 2>&1
rc=$?
cat "$work/ctest.log"
[ $rc -eq 0 ] || fail "the tests failed at '$root' (exit $rc); the build is kept there"
# Every test named ran and passed: none was filtered out or skipped unseen.
for t in "${tests[@]}"; do
  grep -qE "Test +#[0-9]+: $t \.+ +Passed" "$work/ctest.log" || fail "$t did not run and pass at '$root'"
done
rm -rf "$work"
echo "PASS: $target built and ran ${tests[*]} from '$root'"
