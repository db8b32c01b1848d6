#!/usr/bin/env bash
# wine-run.sh turns address randomization off by running itself again under `setarch -R`, and
# does so once: where the flag cannot be read it reads as unset after the second start too, and
# the script must then go on, with a warning, rather than start itself again for ever.
#   wine_run_aslr_test.sh WINE_RUN PREFIX WORK_DIR
set -u
wine_run=$1 prefix=$2 work=$3
dir=$(mktemp -d "$work/aslr.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; sed 's/^/  stderr: /' "$dir/err" >&2; exit 1; }

# A setarch early on PATH that counts its calls and hands over to the real one; from the 11th call
# on it refuses, so that a script that would run itself again for ever still ends and says so.
real=$(command -v setarch) || fail "no setarch"
cat >"$dir/setarch" <<END
#!/bin/sh
echo "\$*" >>"$dir/setarch.calls"
[ "\$(wc -l <"$dir/setarch.calls")" -gt 10 ] && exit 1
exec "$real" "\$@"
END
chmod +x "$dir/setarch"

PATH="$dir:$PATH" ORVIK_PERSONALITY_FILE="$dir/no-such-file" ORVIK_WINE_LOG="$dir/log" timeout 120 \
  "$wine_run" "$prefix" cmd /c echo started >"$dir/out" 2>"$dir/err"
rc=$?
calls=$(cat "$dir/setarch.calls" 2>/dev/null | wc -l)
starts=$(grep -c '^started' "$dir/out")
[ $rc -ne 124 ] || fail "the program did not start within 120 s (setarch ran $calls times)"
[ "$calls" -le 2 ] || fail "setarch ran $calls times: wine-run.sh ran itself again and again instead of once"
[ $rc -eq 0 ] || fail "wine-run.sh exited with $rc"
[ "$starts" -eq 1 ] || fail "the program started $starts times, not once"
grep -q 'cannot turn address randomization off' "$dir/err" || fail "no warning that randomization is still on"
grep -q 'cannot turn address randomization off' "$dir/log" || fail "the warning was not kept for the run's notes"
echo "PASS: setarch ran $calls times, the program started once, and the warning was given and kept"
