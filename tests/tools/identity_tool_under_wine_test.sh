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
# cmd reads, once it has put in the values of the environment:
#   set WINEDEBUG=-all,trace+ntdll&& "Z:\...\orvik-provision-identity.exe" --data-dir "Z:\...\id"
# The paths are in quotes, as they may hold spaces, and come from the environment, so that cmd
# takes no character of theirs (a & or a %) for one of its own. The quotes come from the
# environment too: Wine makes the program's command line from its arguments, putting one that
# holds a space in quotes and writing a quote in one as \", which cmd takes as it is.
ORVIK_QUOTE='"' ORVIK_TOOL=$(windows_path "$tool") ORVIK_DATA_DIR=$(windows_path "$dir/id") \
  "$wine_run" "$prefix" cmd /c set 'WINEDEBUG=-all,trace+ntdll&&' \
  '%ORVIK_QUOTE%%ORVIK_TOOL%%ORVIK_QUOTE%' --data-dir '%ORVIK_QUOTE%%ORVIK_DATA_DIR%%ORVIK_QUOTE%' \
  >"$dir/out" 2>"$dir/trace"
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
