#!/usr/bin/env bash
# When the Wine server a program runs under ends (here it is sent the signal a crash gives),
# wine-run.sh ends the program and the server's other processes within seconds and fails (exit
# code 70) naming the server and how it ended, instead of leaving them waiting for it for ever;
# the prefix's log keeps the server's end, and the run's cleanup fails on it.
# How the server ends depends on the machine: where core files are off it catches the signal
# itself, says "wineserver crashed, ..." and exits 1; otherwise the signal ends it. Where the
# machine lets a core file land in the server's folder, the log keeps it; elsewhere the log says
# where core files go, or that they are off.
#   wine_run_watchdog_test.sh WINE_RUN PREFIX WORK_DIR
# PREFIX is this test's own: its server is killed, which no other test may see.
# ORVIK_CORE_PATTERN_FILE, when set, stands in for the kernel's core pattern, here and in
# wine-run.sh.
set -u
wine_run=$1 prefix=$2 work_dir=$3
# Its functions only, when sourced: proc_stat, running and end_process serve here too.
source "$wine_run"
source "$(dirname "$0")/hanging_program.sh"
log=$prefix.log
fail() {
  echo "FAIL: $*" >&2
  [ -f "${err:-}" ] && sed 's/^/  stderr: /' "$err" >&2
  [ -f "$log" ] && sed 's/^/  log: /' "$log" >&2
  exit 1
}
work=$(mktemp -d "$work_dir/watchdog.XXXXXX") || fail "cannot make the test's folder in $work_dir"
out=$work/out err=$work/err
finish() {
  # Nothing of the test's prefix outlives it, whatever the outcome.
  "$wine_run" --end "$prefix" >/dev/null 2>&1
  rm -rf "$work" "$prefix".core.*
}
trap finish EXIT

# Whether a crashing server's core file can land in its own folder on a machine with this hard
# limit of core file size (ulimit -H -c, in KiB; wine-run.sh raises the soft limit to it) and this
# core pattern. Not with the limit at 0, where the server catches its own crash, nor below a page,
# which the kernel does not write; not where the pattern hands core files to a program (`|...`) or
# puts them in a folder of their own (`/...`).
core_kept_in_folder() {
  local limit=$1 pattern=$2
  [ "$limit" = unlimited ] || [ $((limit * 1024)) -ge "$(getconf PAGESIZE)" ] || return 1
  case $pattern in
    "|"* | /*) return 1 ;;
  esac
  return 0
}
core_pattern=$(cat "${ORVIK_CORE_PATTERN_FILE:-/proc/sys/kernel/core_pattern}" 2>/dev/null)
core_kept_in_folder "$(ulimit -H -c)" "$core_pattern"
core_kept=$?
# How the server may end: killed by the signal, or its own message about it and exit status 1.
how='(killed by signal 11 \(SIGSEGV\)|crashed \(exit status 1 after its own "wineserver crashed" message\))'

"$wine_run" --setup "$prefix" >"$work/setup" 2>&1 || { cat "$work/setup" >&2; fail "the prefix could not be set up"; }
read -r server _ <"$prefix.server" || fail "no server was noted for the prefix"

hang_program orvik-watchdog-test "$out" "$err"
# What is left of Wine's processes of the prefix, "KIND PID, ...".
wine_left() { "$wine_run" --processes "$prefix" | awk '{ printf "%s%s %s", sep, $3, $1; sep = ", " }'; }

kill -SEGV "$server"
killed_at=$SECONDS
while running "$run" "$run_start" && [ $((SECONDS - killed_at)) -lt 30 ]; do sleep 0.2; done
if running "$run" "$run_start"; then
  left=$(wine_left)
  end_process "$run" "$run_start" KILL
  wait "$run" 2>/dev/null
  fail "wine-run.sh still ran 30 s after its server was killed (Wine processes of the prefix: $left)"
fi
wait "$run"
rc=$?
took=$((SECONDS - killed_at))

[ $rc -eq 70 ] || fail "wine-run.sh exited with $rc, not 70"
grep -qE "the Wine server this program ran under \(pid $server\) has ended \($how" "$err" ||
  fail "wine-run.sh did not say that its server ended, and how"
left=$(wine_left)
[ -z "$left" ] || fail "Wine processes of the prefix are left: $left"
grep -qE "wineserver $server ended: $how" "$log" || fail "the log does not keep how the server ended"
if [ $core_kept -eq 0 ]; then
  grep -qF "wineserver $server ended: killed by signal 11 (SIGSEGV), its core file kept as $prefix.core.$server" "$log" ||
    fail "the log does not keep the server's core file"
  [ -s "$prefix.core.$server" ] || fail "no core file at $prefix.core.$server"
  core="its core file was kept"
else
  grep -E "wineserver $server ended: " "$log" | grep -qE ', (core files go to |core files are off)' ||
    fail "the log does not say where the server's core went, or that core files are off"
  core="no core file can be kept here (core file size limit $(ulimit -H -c), core pattern '$core_pattern'), and the log says why"
fi
"$wine_run" --cleanup "$prefix" >"$work/cleanup" 2>&1 && fail "the run's cleanup passed after its server crashed"
grep -q 'did not hold out' "$work/cleanup" || fail "the cleanup did not say why it failed"
# The server's end is a fault of its own, whether or not a program lost it.
sed -n '/did not hold out/,/^The prefix.s log/p' "$work/cleanup" | grep -q "wineserver $server ended: " ||
  fail "the cleanup did not count the server's end among the faults"
echo "PASS: the program and its server's other processes were ended ${took} s after the server was" \
  "killed; wine-run.sh, the log and the cleanup said so ($(grep -oE "wineserver $server ended: .*" "$log")); $core"
