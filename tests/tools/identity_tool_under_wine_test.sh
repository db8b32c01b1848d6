#!/usr/bin/env bash
# The identity tool under Wine never asks for the handle table of the whole system
# (NtQuerySystemInformation with SystemHandleInformation, 0x10, or its extended form, 0x40).
# Wine 8's server walks past the end of the table of a process that has no handle yet, which
# every process has for a moment as it starts, and crashes; every process of the prefix then
# waits for it for ever. A random pool that seeds itself from a snapshot of the system asks for
# it; the system's own generator does not. Wine's ntdll trace names each class a program asks for.
#   identity_tool_under_wine_test.sh WINE_RUN PREFIX TOOL WORK_DIR
set -u
wine_run=$1 prefix=$2 tool=$3 work=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
# Everything below works in this folder: without it, it would write at the root.
dir=$(mktemp -d "$work/identity.XXXXXX") && [ -d "$dir" ] || fail "cannot make a folder in $work"
trap 'rm -rf "$dir"' EXIT

# wine-run.sh runs its program with Wine's debug output off; cmd turns the trace on for the tool.
# cmd is handed no path at all: it runs in the test's folder, a copy of the tool beside it, and
# reads
#   set WINEDEBUG=-all,trace+ntdll&& .\orvik-provision-identity.exe --data-dir id
# A path would reach it only through its own command line, where & and the like are its own, or
# through %VARIABLE%, whose value Wine's cmd reads once more for further %...% (a % of the checkout
# path pairs with the next one, and the rest of the line is taken for a name).
cp "$tool" "$dir/" || fail "cannot copy $tool"
(cd "$dir" && exec "$wine_run" "$prefix" cmd /c set 'WINEDEBUG=-all,trace+ntdll&&' \
  ".\\$(basename "$tool")" --data-dir id) >"$dir/out" 2>"$dir/trace"
rc=$?
if [ $rc -ne 0 ]; then
  grep -av ':trace:' "$dir/out" "$dir/trace" >&2
  fail "the tool exited with $rc"
fi
grep -aq ':trace:ntdll:' "$dir/trace" || fail "no ntdll trace came out: the check would prove nothing"
if asked=$(grep -aE -m1 'NtQuerySystemInformation \(0x000000(10|40),' "$dir/trace"); then
  fail "the tool asked Wine for every handle of the system: $asked"
fi
[ -f "$dir/id/device_identity.json" ] && [ -f "$dir/id/device_secret.dpapi" ] || fail "no identity was written"
echo "PASS: an identity was made, and the system's handle table was never asked for" \
  "($(grep -ac 'NtQuerySystemInformation' "$dir/trace") system queries in all)"
