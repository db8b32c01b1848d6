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
dir=$(mktemp -d "$work/identity.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
windows_path() { local p=${1//\//\\}; echo "Z:$p"; }

# wine-run.sh runs its program with Wine's debug output off; cmd turns the trace on for the tool.
# The paths may hold spaces, so cmd must see them in double quotes; quotes written into cmd's own
# arguments reach it escaped by Wine's quoting, but a variable's value is put into the line before
# cmd reads it, quotes and all.
ORVIK_TOOL_COMMAND="\"$(windows_path "$tool")\" --data-dir \"$(windows_path "$dir/id")\"" \
  "$wine_run" "$prefix" cmd /c "set WINEDEBUG=-all,trace+ntdll&& %ORVIK_TOOL_COMMAND%" \
  >"$dir/out" 2>"$dir/trace"
rc=$?
if [ $rc -ne 0 ]; then
  grep -v ':trace:' "$dir/out" "$dir/trace" >&2
  fail "the tool exited with $rc"
fi
grep -q ':trace:ntdll:' "$dir/trace" || fail "no ntdll trace came out: the check would prove nothing"
if asked=$(grep -E -m1 'NtQuerySystemInformation \(0x000000(10|40),' "$dir/trace"); then
  fail "the tool asked Wine for every handle of the system: $asked"
fi
[ -f "$dir/id/device_identity.json" ] && [ -f "$dir/id/device_secret.dpapi" ] || fail "no identity was written"
echo "PASS: an identity was made, and the system's handle table was never asked for" \
  "($(grep -c 'NtQuerySystemInformation' "$dir/trace") system queries in all)"
