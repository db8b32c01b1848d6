#!/usr/bin/env bash
# A test run that is interrupted (Ctrl-C, or its runner killed as a time limit kills it) leaves
# running what it started: the prefix's server and Wine's processes (a test's service among them),
# the wine-run.sh of a program with its watchdog, the test peers. `wine-run.sh --setup` of the next
# run ends all of that before anything else, says what it ended, and notes it in the new run's log;
# nothing of the earlier run then notes a fault into the new log, so the new run's cleanup passes.
# But while the runner that set the prefix up still runs, another run is going: a setup from
# another runner then ends nothing and fails, naming that runner. Here:
#   1. A run is set up by a runner of the test's own. Programs hang under wine-run.sh; two stand-in
#      peers are recorded as tests/peers/fixture.sh records a peer (one of them ends only on
#      SIGKILL). Then the run is interrupted: the runner is killed, one wrapper is killed (its
#      watchdog goes on alone), one is sent SIGINT, and one is left running.
#   2. The test sets the prefix up again, as the next run's runner: everything of the earlier run
#      is ended and named, nothing of it runs, its peers' records are gone, neither log holds a
#      fault, and the old log holds the old server's end.
#   3. While that run goes on (a program of it hangs under wine-run.sh), a setup from another
#      runner refuses and ends nothing; so does the cleanup of that other runner's run, which CTest
#      runs though its setup failed.
#   4. That run's cleanup passes; once it is over, a setup from another runner goes ahead.
#   wine_run_interrupted_run_test.sh WINE_RUN PREFIX WORK_DIR
# PREFIX is this test's own: its processes are ended, which no other test may see.
set -u
wine_run=$1 prefix=$2 work_dir=$3
# Its functions only, when sourced: proc_stat, running, end_process and faults_pattern serve here.
source "$wine_run"
source "$(dirname "$0")/hanging_program.sh"
log=$prefix.log
dir=$(mktemp -d "$work_dir/interrupted.XXXXXX") || { echo "FAIL: cannot make the test's folder in $work_dir" >&2; exit 1; }
fail() {
  local f
  echo "FAIL: $*" >&2
  for f in "$dir"/*.out; do
    [ -f "$f" ] && sed "s/^/  ${f##*/}: /" "$f" >&2
  done
  [ -f "$log.previous" ] && sed 's/^/  earlier log: /' "$log.previous" >&2
  [ -f "$log" ] && sed 's/^/  log: /' "$log" >&2
  exit 1
}
# Every process the test starts, "PID START" each: ended, whatever the outcome, before the prefix's
# Wine processes are.
started=()
finish() {
  local p
  for p in "${started[@]}"; do end_process "${p% *}" "${p#* }" KILL; done
  "$wine_run" --end "$prefix" >/dev/null 2>&1
  rm -rf "$dir"
}
trap finish EXIT
# Notes process PID, a child of the test, among those the test started; sets `tracked` to its
# "PID START". The shell is not to report its end: the test ends it, or has it ended, on purpose.
track() {
  local s
  s=$(proc_stat "$1") || fail "process $1 ended as it started"
  tracked="$1 ${s#* }"
  started+=("$tracked")
  disown "$1"
}

# A runner of the test's own: it sets the prefix up, then waits on a FIFO that only the test holds
# open, so that it ends with the test whatever happens. Sets `runner` ("PID START").
start_runner() {
  local name=$1 _
  shift
  mkfifo "$dir/$name.hold"
  exec {hold}<>"$dir/$name.hold"
  bash -c '"$@" >"$0.out" 2>&1; echo $? >"$0.rc"; read -r _' "$dir/$name" "$wine_run" --setup "$prefix" "$@" \
    <"$dir/$name.hold" &
  track $!
  runner=$tracked
  for _ in $(seq 1800); do
    [ -s "$dir/$name.rc" ] && return 0
    sleep 0.1
  done
  fail "the $name's setup did not end within 180 s"
}

# A stand-in test peer recorded in DIR as fixture.sh records one: "PID START" in server.start, with
# its pid and control port beside it. Its command ignores SIGTERM when IGNORE_TERM is 1. Sets
# `peer`.
stand_in_peer() {
  local peer_dir=$1 ignore_term=$2
  mkdir -p "$peer_dir"
  if [ "$ignore_term" = 1 ]; then
    # A signal ignored stays ignored across exec.
    (trap '' TERM; exec sleep 600) </dev/null >/dev/null 2>&1 &
  else
    sleep 600 </dev/null >/dev/null 2>&1 &
  fi
  track $!
  peer=$tracked
  echo "$peer" >"$peer_dir/server.start"
  echo "${peer% *}" >"$peer_dir/server.pid"
  echo 1 >"$peer_dir/control.port"
}

# The watchdog of the wine-run.sh WRAPPER ("PID START"): its child that is a copy of its shell, and
# still there a moment later (a command substitution's copy is not).
watchdog_of() {
  local wrapper=${1% *} p pid s seen= _
  for _ in $(seq 100); do
    for p in /proc/[0-9]*; do
      pid=${p#/proc/}
      s=$(cat "$p/stat" 2>/dev/null) || continue
      s=${s##*) }
      set -- $s
      [ "$2" = "$wrapper" ] && [ "$p/exe" -ef "$(command -v bash)" ] || continue
      s="$pid ${20}"
      if [ "$seen" = "$s" ]; then
        echo "$s"
        return 0
      fi
      seen=$s
    done
    sleep 0.3
  done
  return 1
}

# The processes of the prefix started before clock tick SINCE that still run: Wine's processes of
# the prefix, and every other process with the prefix on its command line (wine-run.sh, its
# watchdog, a server's watcher), but this test and what it descends from. "PID WHAT" each.
older_than() {
  local since=$1 pid start kind p s own
  own=" $(own_line | tr '\n' ' ') "
  while read -r pid start kind; do
    [ -n "$pid" ] && [ "$start" -lt "$since" ] && echo "$pid Wine's $kind"
  done < <("$wine_run" --processes "$prefix")
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [[ $own != *" $pid "* ]] || continue
    { tr '\0' '\n' <"$p/cmdline"; } 2>/dev/null | grep -qxF "$prefix" || continue
    s=$(proc_stat "$pid") || continue
    [ "${s%% *}" != Z ] && [ "${s#* }" -lt "$since" ] && echo "$pid $({ tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null)"
  done
}

# --- 1. A run, interrupted ----------------------------------------------------------------------
peers=("$dir/peer one" "$dir/peer 'two' \$(x)")
start_runner runner-a --peer "${peers[0]}" --peer "${peers[1]}"
[ "$(cat "$dir/runner-a.rc")" = 0 ] || fail "the first run's setup failed"
runner_a=$runner
stand_in_peer "${peers[0]}" 0
peer_one=$peer
stand_in_peer "${peers[1]}" 1
peer_two=$peer

# Three programs hang under wine-run.sh, each in a folder of its own.
wrappers=() watchdogs=()
for name in killed interrupted left; do
  mkdir "$dir/$name"
  work=$dir/$name hang_program "orvik-interrupted-$name" "$dir/$name.out" "$dir/$name.err"
  track "$run"
  wrappers+=("$tracked")
  watchdog=$(watchdog_of "$run $run_start") || fail "no watchdog of the wine-run.sh of the $name program (pid $run) was found"
  watchdogs+=("$watchdog")
done
# Everything of the run, "PID START WHAT" each.
earlier=()
while read -r pid start kind; do
  earlier+=("$pid $start Wine's $kind")
  [ "$kind" = server ] && server=$pid
done < <("$wine_run" --processes "$prefix")
[ -n "${server:-}" ] || fail "the first run has no server"
s=$(cat "/proc/$server/stat") && s=${s##*) } && set -- $s && watcher=$2
s=$(proc_stat "$watcher") || fail "the server's watcher (pid $watcher) is gone"
earlier+=("$watcher ${s#* } the server's watcher")
for i in 0 1 2; do
  earlier+=("${wrappers[i]} a wine-run.sh" "${watchdogs[i]} a watchdog")
done
earlier+=("$peer_one a peer" "$peer_two a peer that ends only on SIGKILL")

# The interruption: the runner and one wrapper killed, one wrapper sent what Ctrl-C sends.
end_process ${runner_a% *} ${runner_a#* } KILL
end_process ${wrappers[0]% *} ${wrappers[0]#* } KILL
end_process ${wrappers[1]% *} ${wrappers[1]#* } INT
# The signals take effect (a program that ends on SIGINT ends at once), and the killed wrapper's
# watchdog goes on alone.
sleep 2
# What is to be named: each process of the earlier run still running but the server's watcher,
# which ends with its server.
to_name=()
for e in "${earlier[@]}"; do
  read -r pid start what <<<"$e"
  [ "$pid" = "$watcher" ] || ! running "$pid" "$start" || to_name+=("$pid $what")
done
running ${watchdogs[0]% *} ${watchdogs[0]#* } ||
  fail "the watchdog of the killed wine-run.sh ended with it: the run was not interrupted as it should be"
running ${wrappers[2]% *} ${wrappers[2]#* } || fail "the wine-run.sh left running has ended"

# --- 2. The next run's setup --------------------------------------------------------------------
since=$(proc_stat $BASHPID) && since=${since#* }
"$wine_run" --setup "$prefix" --peer "${peers[0]}" --peer "${peers[1]}" >"$dir/setup-b.out" 2>&1 ||
  fail "the next run's setup failed"
for e in "${earlier[@]}"; do
  read -r pid start what <<<"$e"
  ! running "$pid" "$start" || fail "the setup left $what of the earlier run (pid $pid) running"
done
left=$(older_than "$since")
[ -z "$left" ] || fail "processes of the prefix older than the setup still run: $left"
for peer_dir in "${peers[@]}"; do
  [ ! -e "$peer_dir/server.start" ] && [ ! -e "$peer_dir/server.pid" ] && [ ! -e "$peer_dir/control.port" ] ||
    fail "the records of the peer in $peer_dir are left: $(ls "$peer_dir")"
done
faults=$(grep -E "$faults_pattern" "$log")
[ -z "$faults" ] || fail "the new run's log holds faults: $faults"
faults=$(grep FAULT "$log.previous")
[ -z "$faults" ] || fail "the earlier run's wrappers noted faults as the setup ended them: $faults"
grep -q "wineserver $server ended: " "$log.previous" || fail "the earlier log does not hold the end of its server $server"
# The order in which the setup ended them, as the earlier log keeps it: the wrappers first.
wrappers_at=$(grep -n -m1 'processes of wine-run.sh that an earlier run left' "$log.previous" | cut -d: -f1)
wine_at=$(grep -n -m1 'the Wine processes of the prefix that were ended' "$log.previous" | cut -d: -f1)
[ -n "$wrappers_at" ] && [ -n "$wine_at" ] || fail "the earlier log does not note both the wrappers and Wine's processes that were ended"
[ "$wrappers_at" -lt "$wine_at" ] || fail "the setup ended Wine's processes before the earlier run's wrappers (see the earlier log)"
said=$(grep -F 'left running by an earlier run of the prefix' "$log") ||
  fail "the new run's log does not say what the setup ended"
grep -qxF "wine-run.sh: ${said#* * }" "$dir/setup-b.out" || fail "the setup did not say what it ended"
for e in "${to_name[@]}"; do
  read -r pid what <<<"$e"
  grep -qw "$pid" <<<"$said" || fail "the setup did not name $what of the earlier run (pid $pid) among what it ended"
done

# --- 3. A setup from another runner while this run goes on ---------------------------------------
stand_in_peer "$dir/peer three" 0
peer_three=$peer
# What goes on in this run: its server, and a program hanging under wine-run.sh. (Wine's other
# processes come and go by themselves while a new server settles.)
mkdir "$dir/going"
work=$dir/going hang_program orvik-interrupted-going "$dir/going.out" "$dir/going.err"
track "$run"
going=("$(cat "$prefix.server") the run's server" "$tracked the wine-run.sh of its program" "$program its program")
# going_on WHO: fails when WHO ended any of what goes on in this run.
going_on() {
  local e pid start what
  for e in "${going[@]}"; do
    read -r pid start what <<<"$e"
    running "$pid" "$start" || fail "$1 ended $what (pid $pid), of the run going on"
  done
}
log_before=$(cat "$log")
runner_note=$(cat "$prefix.runner")
bash -c '"$@"; echo "exit status $?"' _ "$wine_run" --setup "$prefix" --peer "$dir/peer three" >"$dir/refused.out" 2>&1
grep -qx 'exit status 1' "$dir/refused.out" || fail "a setup from another runner, while a run of the prefix went on, did not fail"
grep -qF "another test run of $prefix is going" "$dir/refused.out" && grep -qF "pid $$ " "$dir/refused.out" &&
  grep -qF "$(basename "$0")" "$dir/refused.out" || fail "the refused setup did not name the runner going on, pid $$, and its command"
going_on "the refused setup"
running $peer_three && [ -s "$dir/peer three/server.start" ] || fail "the refused setup stopped a peer"
[ "$(cat "$log")" = "$log_before" ] || fail "the refused setup changed the log of the run going on"
[ "$(cat "$prefix.runner")" = "$runner_note" ] || fail "the refused setup changed the note of the runner"
# CTest runs the cleanup of a fixture whose setup failed: that run's cleanup must leave this one be.
bash -c '"$@"; echo "exit status $?"' _ "$wine_run" --cleanup "$prefix" >"$dir/refused-cleanup.out" 2>&1
grep -qx 'exit status 1' "$dir/refused-cleanup.out" && grep -qF "pid $$ " "$dir/refused-cleanup.out" ||
  fail "a cleanup from another runner, while a run of the prefix went on, did not fail naming that run's runner"
going_on "a cleanup from another runner"
[ "$(cat "$log")" = "$log_before" ] || fail "a cleanup from another runner changed the log of the run going on"

# --- 4. The run's cleanup, then a setup from another runner ---------------------------------------
# Its program ends, as a test's does, before the run's cleanup.
end_process ${program% *} ${program#* } KILL
read -r pid start _ <<<"${going[1]}"
for _ in $(seq 100); do
  running "$pid" "$start" || break
  sleep 0.1
done
! running "$pid" "$start" || fail "the wine-run.sh of the run's program (pid $pid) still ran 10 s after its program was ended"
"$wine_run" --cleanup "$prefix" >"$dir/cleanup.out" 2>&1 || fail "the new run's cleanup failed"
bash -c '"$@"; echo "exit status $?"' _ "$wine_run" --setup "$prefix" --peer "$dir/peer three" >"$dir/after.out" 2>&1
grep -qx 'exit status 0' "$dir/after.out" || fail "a setup from another runner failed once the run before was over"
! running $peer_three || fail "the setup after a finished run did not stop the peer left in its folder"

echo "PASS: the setup after the interrupted run ended and named ${#to_name[@]} of its processes" \
  "(wine-run.sh, watchdogs, Wine's, peers), left none of them running, and its cleanup passed; a" \
  "setup beside a run going on refused, ending nothing"
