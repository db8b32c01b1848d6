#!/usr/bin/env bash
# wine-run.sh turns address randomization off by running itself again under `setarch -R`, and
# does so exactly once: where the flag cannot be read it reads as unset after the second start
# too, and the script must then go on, with a warning, rather than start itself again for ever.
#   wine_run_aslr_test.sh WINE_RUN PREFIX WORK_DIR
set -u
wine_run=$1 prefix=$2 work=$3
dir=$(mktemp -d "$work/aslr.XXXXXX") || { echo "FAIL: cannot make a folder in $work" >&2; exit 1; }
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; sed 's/^/  stderr: /' "$dir/err" >&2; sed 's/^/  setarch: /' "$dir/setarch.calls" >&2; exit 1; }

# A setarch early on PATH that notes each call, a re-run of wine-run.sh apart from a probe such
# as `setarch -R true`, and hands over to the real one. Where the machine does not allow
# `setarch -R` (a container may forbid changing the personality), or has no setarch, it drops
# -R and runs the command itself: what is tested is what wine-run.sh asks for. From the 11th call
# on it refuses, so that a script that would run itself again for ever still ends and says so.
real=$(command -v setarch)
if [ -n "$real" ] && "$real" -R true 2>/dev/null; then
  allowed=1 setarch_note="setarch -R is allowed here"
else
  allowed=0 setarch_note="setarch -R is not allowed here (or missing); the stand-in ran the commands itself"
fi
cat >"$dir/setarch" <<END
#!/usr/bin/env bash
calls=$(printf %q "$dir/setarch.calls")
if [ "\$1" = -R ] && [ "\$2" -ef $(printf %q "$wine_run") ]; then kind=re-run; else kind=probe; fi
echo "\$kind: \$*" >>"\$calls"
[ "\$(wc -l <"\$calls")" -gt 10 ] && exit 1
if [ $allowed -eq 1 ]; then exec $(printf %q "$real") "\$@"; fi
[ "\$1" = -R ] && shift
exec "\$@"
END
chmod +x "$dir/setarch"
: >"$dir/setarch.calls"

PATH="$dir:$PATH" ORVIK_PERSONALITY_FILE="$dir/no-such-file" ORVIK_WINE_LOG="$dir/log" timeout 120 \
  "$wine_run" "$prefix" cmd /c echo started >"$dir/out" 2>"$dir/err"
rc=$?
reruns=$(grep -c '^re-run: ' "$dir/setarch.calls")
probes=$(grep -c '^probe: ' "$dir/setarch.calls")
starts=$(grep -c '^started' "$dir/out")
[ $rc -ne 124 ] || fail "the program did not start within 120 s (wine-run.sh ran itself again $reruns times)"
[ "$reruns" -le 1 ] || fail "wine-run.sh ran itself again under setarch -R $reruns times: again and again instead of once"
[ "$reruns" -eq 1 ] || fail "wine-run.sh never ran itself again under setarch -R (other calls of setarch: $probes)"
[ $rc -eq 0 ] || fail "wine-run.sh exited with $rc"
[ "$starts" -eq 1 ] || fail "the program started $starts times, not once"
grep -q 'cannot turn address randomization off' "$dir/err" || fail "no warning that randomization is still on"
grep -q 'cannot turn address randomization off' "$dir/log" || fail "the warning was not kept for the run's notes"
echo "PASS: wine-run.sh ran itself again under setarch -R once (other calls of setarch: $probes), the program started" \
  "once, and the warning was given and kept; $setarch_note"
