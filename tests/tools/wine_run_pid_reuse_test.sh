#!/usr/bin/env bash
# wine-run.sh ends the program it ran, and the other processes of a server that has ended, only
# while each is still the process it was; and it waits for its program only while the program is
# still there. Once a process has ended, the system may give its number to another process, which
# must be left alone and not waited on. wine-run.sh's own functions are driven here, with
# processes of this test standing in: some still the process that was noted, and some that hold a
# noted number but started at another time, as a later process given that number would.
#   wine_run_pid_reuse_test.sh WINE_RUN WORK_DIR
set -u
wine_run=$1 work=$2
# Its functions only, when sourced.
source "$wine_run"
dir=$(mktemp -d "$work/pid-reuse.XXXXXX") || { echo "FAIL: cannot make a folder in $work" >&2; exit 1; }
fail() { echo "FAIL: $*" >&2; [ -f "$dir/said" ] && sed 's/^/  said: /' "$dir/said" >&2; exit 1; }

# Stand-ins: processes that are not this shell's children (as the program is not the watchdog's).
# stand_in NAME sets NAME to a new one's "PID START".
stand_ins=()
stand_in() {
  local pid s
  pid=$(sleep 600 </dev/null >/dev/null 2>&1 & echo $!)
  s=$(proc_stat "$pid") || fail "a stand-in process did not start"
  stand_ins+=("$pid ${s#* }")
  printf -v "$1" '%s' "$pid ${s#* }"
}
finish() {
  local p
  for p in "${stand_ins[@]}"; do end_process ${p% *} ${p#* } TERM; done
  rm -rf "$dir"
}
trap finish EXIT
# Whether the stand-in "PID START" was ended: a process killed goes in a moment.
ended() {
  local i
  for i in $(seq 200); do
    running "$1" "$2" || return 0
    sleep 0.05
  done
  return 1
}

# 1. The server is lost: the program and the server's other processes are ended, but not a
# process that took the number of one of them.
for name in program reused_program other reused_other server; do stand_in "$name"; done
prefix=$dir/prefix log=$dir/log who=stand-in
server_pid=${server% *} server_start=${server#* }
note "wineserver $server_pid ended: killed by signal 11 (SIGSEGV)"
# What a scan of the prefix would find: one still the process noted, one whose number was reused.
processes_of_server() { echo "${other% *} ${other#* }"; echo "${reused_other% *} $((${reused_other#* } - 1))"; }
for case in "program still there:$program:ended" "program's number reused:$reused_program:left"; do
  IFS=: read -r what stand want <<<"$case"
  child=${stand% *} child_start=${stand#* }
  # A program whose number was reused had started at another time than the process now holding it.
  [ "$want" = left ] && child_start=$((child_start - 1))
  server_lost 2>"$dir/said"
  if [ "$want" = ended ]; then
    ended $stand || fail "$what: the program (pid ${stand% *}) was not ended"
    ended $other || fail "$what: the server's other process (pid ${other% *}) was not ended"
  else
    running $stand || fail "$what: pid ${stand% *}, which no longer was the program, was ended"
  fi
  running $reused_other || fail "$what: pid ${reused_other% *}, which no longer was a process of the server, was ended"
  grep -q "has ended (killed by signal 11 (SIGSEGV))" "$dir/said" || fail "$what: server_lost did not say how the server ended"
done
rm -f "$dir/said"

# 2. The wait for the program: once the program is gone and its number taken by another process,
# the wait ends at once instead of going round for as long as that process lives. `wait` is
# counted here; it answers at once, as for a number that is not this shell's child.
stand_in reused
waits=$(
  waits=0
  wait() {
    waits=$((waits + 1))
    # A wait that goes round for ever is let go after a few rounds, to be told.
    [ $waits -lt 5 ] || child=
    return 127
  }
  child=${reused% *} child_start=$((${reused#* } - 1))
  wait_for_program
  echo "$waits"
)
[ "$waits" -eq 1 ] || fail "the wait for a program whose number went to another process went round $waits times, not once"
running $reused || fail "the process that took the program's number was ended"

# 3. Wine's processes are told by the executables of Wine's loader and server. Where the file
# found for either is not one (a wrapper script, or nothing there), listing or ending the prefix's
# processes fails naming that file and ends nothing, instead of finding none and saying that
# nothing was left. A stand-in runs sleep in the prefix's environment; sleep's executable stands in
# for both of Wine's. Each row: the loader | the server | the file named, or "ended".
exe=$(readlink -f "$(command -v sleep)")
printf '#!/bin/sh\nexec "%s" "$@"\n' "$exe" >"$dir/wrapper"
chmod +x "$dir/wrapper"
WINEPREFIX=$prefix stand_in in_prefix
rows=(
  "$dir/wrapper|$exe|$dir/wrapper"
  "$dir/missing|$exe|$dir/missing"
  "$exe|$dir/wrapper|$dir/wrapper"
  "$exe|$exe|ended"
)
for row in "${rows[@]}"; do
  IFS='|' read -r wine wineserver_program want <<<"$row"
  what="loader $wine, server $wineserver_program"
  wine_processes >/dev/null 2>"$dir/listed"
  listed=$?
  end_prefix >"$dir/out" 2>"$dir/said"
  rc=$?
  if [ "$want" = ended ]; then
    [ "$listed" -eq 0 ] || fail "$what: listing the prefix's processes failed"
    [ "$rc" -eq 0 ] || fail "$what: --end failed"
    ended $in_prefix || fail "$what: the process in the prefix (pid ${in_prefix% *}) was not ended"
    grep -q "ended: loader ${in_prefix% *}\$" "$dir/out" || fail "$what: --end did not say it ended pid ${in_prefix% *}: $(cat "$dir/out")"
  else
    [ "$listed" -eq 1 ] && grep -qF "cannot tell Wine's processes: " "$dir/listed" && grep -qF "$want" "$dir/listed" ||
      fail "$what: listing the prefix's processes did not fail naming $want: $(cat "$dir/listed")"
    [ "$rc" -eq 1 ] || fail "$what: --end answered $rc, not 1: $(cat "$dir/out")"
    grep -qF "cannot tell Wine's processes: " "$dir/said" && grep -qF "$want" "$dir/said" ||
      fail "$what: --end did not say that it cannot tell Wine's processes, naming $want"
    running $in_prefix || fail "$what: the process in the prefix (pid ${in_prefix% *}) was ended"
  fi
done
rm -f "$dir/said"

echo "PASS: only the processes still what they were noted as were ended, the wait for a program" \
  "whose number was reused ended at once, and Wine's processes are not sought by a file that no" \
  "process runs"
