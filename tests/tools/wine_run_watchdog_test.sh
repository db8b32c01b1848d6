#!/usr/bin/env bash
# When the Wine server a program runs under ends (here it is killed with the signal a crash
# gives), wine-run.sh ends the program and the server's other processes within seconds and fails
# saying how the server ended, instead of leaving them waiting for it for ever; the prefix's log
# keeps the server's end and its core file, and the run's cleanup fails on it.
#   wine_run_watchdog_test.sh WINE_RUN PREFIX
# PREFIX is this test's own: its server is killed, which no other test may see.
set -u
wine_run=$1 prefix=$2
log=$prefix.log
fail() {
  echo "FAIL: $*" >&2
  [ -f "${err:-}" ] && sed 's/^/  stderr: /' "$err" >&2
  [ -f "$log" ] && sed 's/^/  log: /' "$log" >&2
  exit 1
}
# The Wine processes of the test's prefix, its server among them.
loader=$(readlink -f /usr/lib/wine/wine64) server_program=$(readlink -f /usr/lib/wine/wineserver64)
prefix_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "$p/exe" -ef "$loader" ] || [ "$p/exe" -ef "$server_program" ] || continue
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" && echo "${p#/proc/}"
  done
}
work=$(mktemp -d)
out=$work/out err=$work/err
finish() {
  # Nothing of the test's prefix outlives it, whatever the outcome.
  local left
  left=$(prefix_processes)
  [ -z "$left" ] || kill -KILL $left 2>/dev/null
  rm -rf "$work" "$prefix".core.*
}
trap finish EXIT

"$wine_run" --setup "$prefix" >"$work/setup" 2>&1 || { cat "$work/setup" >&2; fail "the prefix could not be set up"; }
read -r server _ <"$prefix.server" || fail "no server was noted for the prefix"

# The program waits for input that never comes: a FIFO that this script holds open and never
# writes to.
mkfifo "$work/input"
exec {input}<>"$work/input"
"$wine_run" "$prefix" find "orvik-watchdog-test" <"$work/input" >"$out" 2>"$err" &
run=$!
waiting() {
  local pid
  for pid in $(prefix_processes); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'orvik-watchdog-test' && return 0
  done
  return 1
}
for _ in $(seq 600); do
  waiting && break
  sleep 0.1
done
waiting || fail "the program did not get going within 60 s"

kill -SEGV "$server"
killed_at=$SECONDS
while kill -0 "$run" 2>/dev/null && [ $((SECONDS - killed_at)) -lt 30 ]; do sleep 0.2; done
if kill -0 "$run" 2>/dev/null; then
  kill -KILL "$run"
  fail "wine-run.sh still ran 30 s after its server was killed (processes of the prefix: $(prefix_processes | tr '\n' ' '))"
fi
wait "$run"
rc=$?
took=$((SECONDS - killed_at))

[ $rc -eq 70 ] || fail "wine-run.sh exited with $rc, not 70"
grep -q "the Wine server this program ran under (pid $server) has ended (killed by signal 11 (SIGSEGV)" "$err" ||
  fail "wine-run.sh did not say that its server ended, and how"
left=$(prefix_processes | tr '\n' ' ')
[ -z "$left" ] || fail "processes of the dead server are left: $left"
grep -q "wineserver $server ended: killed by signal 11 (SIGSEGV), its core file kept as $prefix.core.$server" "$log" ||
  fail "the log does not keep how the server ended and its core file"
[ -s "$prefix.core.$server" ] || fail "no core file at $prefix.core.$server"
"$wine_run" --cleanup "$prefix" >"$work/cleanup" 2>&1 && fail "the run's cleanup passed after its server crashed"
grep -q 'did not hold out' "$work/cleanup" || fail "the cleanup did not say why it failed"
echo "PASS: the program and its server's other processes were ended ${took} s after the server was killed," \
  "and wine-run.sh, the log and the cleanup said so"
