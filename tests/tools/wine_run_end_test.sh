#!/usr/bin/env bash
# `wine-run.sh --end PREFIX`, which tools/repeat-windows-tests.sh runs after a run that hung, ends
# Wine's own processes of the prefix (its server, and the loader of every Windows program) and
# nothing else: not a shell in which someone exported the prefix to look into it, nor what that
# shell started, nor a program that merely bears the name of Wine's loader or server, nor the
# caller of --end itself.
#   wine_run_end_test.sh WINE_RUN PREFIX WORK_DIR
# PREFIX is this test's own: its processes are ended, which no other test may see. The test's
# folder is made in WORK_DIR, which must let programs run: the lookalikes are copied there.
set -u
wine_run=$1 prefix=$2 work_dir=$3
# Its functions only, when sourced: proc_stat, running and end_process serve here too.
source "$wine_run"
source "$(dirname "$0")/hanging_program.sh"
log=$prefix.log
work=$(mktemp -d "$work_dir/end.XXXXXX") || { echo "FAIL: cannot make the test's folder in $work_dir" >&2; exit 1; }
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/end" ] && sed 's/^/  --end: /' "$work/end" >&2
  [ -f "$work/err" ] && sed 's/^/  stderr of the program: /' "$work/err" >&2
  [ -f "$log" ] && sed 's/^/  log: /' "$log" >&2
  exit 1
}
# The processes this test starts beside Wine's, "PID START NAME" each, noted once each runs. Their
# output goes to files of the test's folder, never to the test's own: one left behind would keep
# the test runner waiting for the end of the output.
bystanders=()
finish() {
  local b pid start _
  "$wine_run" --end "$prefix" >/dev/null 2>&1
  for b in "${bystanders[@]}"; do
    read -r pid start _ <<<"$b"
    end_process "$pid" "$start" TERM
  done
  rm -rf "$work"
}
trap finish EXIT
# started NAME PID PROGRAM OUTPUT: waits until the process PID runs PROGRAM, then notes it among
# the bystanders. Fails at once, naming the program and what OUTPUT holds (the error), when the
# process ends instead, as one does whose program may not run there.
started() {
  local name=$1 pid=$2 program=$3 output=$4 s said _
  for _ in $(seq 100); do
    if ! s=$(proc_stat "$pid") || [ "${s%% *}" = Z ]; then
      said=$(cat "$output" 2>/dev/null)
      fail "the $name ($program) did not start: ${said:-it said nothing}"
    fi
    # Until the process has started PROGRAM, it is a copy of the shell that started it.
    if [ "/proc/$pid/exe" -ef "$program" ]; then
      bystanders+=("$pid ${s#* } $name")
      return 0
    fi
    sleep 0.05
  done
  fail "the $name ($program) was not running after 5 s"
}

"$wine_run" --setup "$prefix" >"$work/setup" 2>&1 || { cat "$work/setup" >&2; fail "the prefix could not be set up"; }
read -r server server_start <"$prefix.server" || fail "no server was noted for the prefix"

hang_program orvik-end-test "$work/out" "$work/err"
wine_before=$("$wine_run" --processes "$prefix")
grep -q "^$server $server_start server$" <<<"$wine_before" || fail "--processes did not list the prefix's server $server: $wine_before"

# Beside it, with the prefix in their environment: a shell and what it started, and programs named
# like Wine's loader and server.
WINEPREFIX=$prefix bash -c 'sleep 600 & echo $! >"$0"; wait; :' "$work/shell's-sleep" >"$work/shell.out" 2>&1 &
started shell $! "$(command -v bash)" "$work/shell.out"
for _ in $(seq 100); do
  [ -s "$work/shell's-sleep" ] && break
  sleep 0.05
done
[ -s "$work/shell's-sleep" ] || fail "the shell did not start its sleep within 5 s: $(cat "$work/shell.out")"
started "shell's sleep" "$(cat "$work/shell's-sleep")" "$(command -v sleep)" "$work/shell.out"
for kind in loader:wine64 server:wineserver64; do
  lookalike=$work/${kind#*:}
  cp "$(command -v sleep)" "$lookalike" || fail "cannot copy sleep to $lookalike"
  WINEPREFIX=$prefix "$lookalike" 600 >"$lookalike.out" 2>&1 &
  started "lookalike-${kind%:*}" $! "$lookalike" "$lookalike.out"
done
while read -r pid start name; do
  { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" ||
    fail "the $name (pid $pid) does not have the prefix in its environment: the check would prove nothing"
done < <(printf '%s\n' "${bystanders[@]}")

# --end, called from a shell that has the prefix exported too.
WINEPREFIX=$prefix bash -c '"$1" --end "$2"; echo "exit status $?"' _ "$wine_run" "$prefix" >"$work/end" 2>&1
grep -q '^exit status 0$' "$work/end" || fail "--end failed"

while read -r pid start name; do
  running "$pid" "$start" || fail "--end ended the $name (pid $pid), which is not Wine's"
done < <(printf '%s\n' "${bystanders[@]}")
while read -r pid start kind; do
  [ -n "$pid" ] || continue
  ! running "$pid" "$start" || fail "the $kind $pid of the prefix was not ended"
done <<<"$wine_before"
left=$("$wine_run" --processes "$prefix" | awk '{ printf "%s%s %s", sep, $3, $1; sep = ", " }')
[ -z "$left" ] || fail "Wine processes of the prefix are left: $left"
grep -q "server $server" "$work/end" && grep -q "loader ${program% *}" "$work/end" ||
  fail "--end did not say what it ended"

# The program's wine-run.sh, its program and server gone, ends too, saying so.
for _ in $(seq 300); do
  running "$run" "$run_start" || break
  sleep 0.1
done
if running "$run" "$run_start"; then
  end_process "$run" "$run_start" KILL
  wait "$run" 2>/dev/null
  fail "the hung program's wine-run.sh still ran 30 s after --end"
fi
wait "$run"
rc=$?
[ $rc -eq 70 ] || fail "the hung program's wine-run.sh exited with $rc, not 70"
echo "PASS: --end ended the prefix's $(grep -c . <<<"$wine_before") Wine processes and left the" \
  "${#bystanders[@]} others with the prefix in their environment standing"
