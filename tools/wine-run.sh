#!/usr/bin/env bash
# Runs the Windows build's programs under Wine, in a prefix of the build's own:
#   wine-run.sh PREFIX PROGRAM [ARGS...]   runs PROGRAM (CTest's cross-compiling emulator)
#   wine-run.sh --setup PREFIX [--peer DIR]...
#                                          begins a test run: ends what an earlier run of the
#                                          prefix left running (see below), then a new PREFIX.log,
#                                          the prefix made if need be and its server started
#   wine-run.sh --cleanup PREFIX           ends a test run: stops the server, and fails, showing
#                                          PREFIX.log, when a server of the run ended unasked or a
#                                          program lost its server
#   wine-run.sh --notes PREFIX             prints what PREFIX.log holds: the run's servers, warnings
#                                          and faults
#   wine-run.sh --processes PREFIX         lists Wine's own processes of PREFIX, "PID START KIND"
#                                          (KIND: loader or server)
#   wine-run.sh --end PREFIX               ends Wine's own processes of PREFIX (a run that hung)
# Headless, with no installer dialogs for Mono or Gecko.
#
# A Wine process whose server is gone waits for it for ever, and keeps whatever it holds open
# (the test runner's output pipes among them). So the prefix's server is started here as the
# child of a watcher (--watch) that notes in PREFIX.log when and how it ended and keeps its core
# file; and while PROGRAM runs, a watchdog checks every second that the server it started under is
# still there. When it is not, PROGRAM and every other process of that server are ended, and the
# script fails (exit code 70) saying why.
#
# It ends only what it started, or what it knows by its executable (Wine's loader or server) AND
# its prefix; always by pid, with the process's start time checked right before, so that a number
# the system has given to a later process is left alone.
#
# A run that is interrupted (Ctrl-C, or its runner killed as a time limit kills it) leaves the
# prefix's server and Wine's processes running, a test's service among them, and the test peers
# it started: the next run's tests would meet them (a service left behind answers the pipe too).
# So every process of this script that works for the prefix (wine-run.sh running a program, its
# watchdog, the start of the prefix's server, a server's watcher) notes itself in PREFIX.wrappers/
# while it runs, and the setup notes its runner (ctest) in PREFIX.runner. A setup whose noted
# runner is gone ends, before anything else, what that run left: first the noted processes of
# this script, which would otherwise find the server gone and note faults into the new run's log;
# then Wine's processes of the prefix, whose server's end its watcher notes in the old log; then
# the test peers recorded in each DIR given with --peer (tests/peers/fixture.sh stops them). It
# says what it ended, and notes it in the new log. A setup whose noted runner still runs ends
# nothing and fails: another run of the prefix is going.
set -u
self=$(readlink -f "$0")
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine)
wine=$(readlink -f "$wine")
wineserver_program=/usr/lib/wine/wineserver64
[ -x "$wineserver_program" ] || wineserver_program=$(command -v wineserver)
wineserver_program=$(readlink -f "$wineserver_program")
# ORVIK_CORE_PATTERN_FILE stands in for the kernel's core pattern in the script's own test.
core_pattern_file=${ORVIK_CORE_PATTERN_FILE:-/proc/sys/kernel/core_pattern}

now() { date '+%F %T.%3N'; }
# The lines of PREFIX.log that tell of a fault: a program that lost its server, and a server that
# ended otherwise than when asked (status 0; 2 is a server that found another owning the prefix).
faults_pattern='FAULT|ended: (exit status ([13-9][0-9]*|2[0-9]+)|killed|crashed)'
# One line of PREFIX.log; appended whole, so that the lines of concurrent callers do not mix.
note() { printf '%s %s\n' "$(now)" "$*" >>"$log"; }

# "STATE START" of a process (fields 3 and 22 of /proc/PID/stat), nothing when it is gone.
proc_stat() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  set -- $s
  echo "$1 ${20}"
}

# Whether process PID that started at START still runs: not a zombie, and not a later process
# that was given the same number.
running() {
  local s
  s=$(proc_stat "$1") || return 1
  set -- $s "$2"
  [ "$1" != Z ] && [ "$1" != X ] && [ "$2" = "$3" ]
}

# Whether process PID that started at START is still there, running or ended and not yet reaped.
still_there() {
  local s
  s=$(proc_stat "$1") || return 1
  [ "${s#* }" = "$2" ]
}

# Ends process PID with signal SIG if it is still the one that started at START.
end_process() {
  running "$1" "$2" && kill "-$3" "$1" 2>/dev/null
}

# Whether process PID holds a POSIX write lock: a Wine server holds the prefix's from the moment
# it owns the prefix until it ends.
holds_lock() { grep -qE "^[0-9]+: +POSIX +ADVISORY +WRITE +$1 " /proc/locks; }

# The server started here for the prefix, "PID START", if it still runs.
live_server() {
  local pid start
  read -r pid start 2>/dev/null <"$prefix.server" || return 1
  running "$pid" "$start" && echo "$pid $start"
}

# Fails, saying why, when Wine's processes cannot be told by their executables: where `wine` or
# `wineserver` is a wrapper script (or missing), the file found for it is what no process runs,
# and every process of the prefix would pass unseen.
can_tell_wine_processes() {
  local kind file
  for kind in loader server; do
    [ $kind = loader ] && file=$wine || file=$wineserver_program
    if [ ! -f "$file" ]; then
      echo "wine-run.sh: cannot tell Wine's processes: no executable of Wine's $kind was found${file:+ ($file is not a file)}" >&2
      return 1
    fi
    if [ "$(od -An -tx1 -N4 "$file" 2>/dev/null | tr -d ' \n')" != 7f454c46 ]; then
      echo "wine-run.sh: cannot tell Wine's processes: the file found for Wine's $kind, $file, is not an" \
        "ELF executable (a wrapper script, say), so no process runs it" >&2
      return 1
    fi
  done
}

# Wine's own processes of the prefix, "PID START KIND": every one that runs Wine's loader (every
# Windows program does) or its server, with the prefix in its environment. The environment alone
# would take in a shell someone exported the prefix in, and whatever that shell started.
wine_processes() {
  local p pid kind s
  can_tell_wine_processes || return 1
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    if [ "$p/exe" -ef "$wine" ]; then
      kind=loader
    elif [ "$p/exe" -ef "$wineserver_program" ]; then
      kind=server
    else
      continue
    fi
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" || continue
    s=$(proc_stat "$pid") || continue
    echo "$pid ${s#* } $kind"
  done
}

# The process ids of this script and of every process it descends from.
own_line() {
  local pid=$BASHPID ppid s
  while [ -n "$pid" ] && [ "$pid" -gt 0 ]; do
    echo "$pid"
    s=$(cat "/proc/$pid/stat" 2>/dev/null) || break
    s=${s##*) }
    set -- $s
    ppid=$2
    [ "$ppid" != "$pid" ] || break
    pid=$ppid
  done
}

# --end PREFIX: ends Wine's own processes of the prefix, which a run that hung leaves behind, and
# never this script or one it descends from. The server goes first: a program ended while its
# server is still there can let another end in its turn, as it does when its child ends
# (start.exe, which wine-run.sh runs, then exits 0), and the caller would take that for the
# program's own end. Each pass ends what the one before may have missed (a program that started
# another as it was ended); with its server gone, no new one starts. What it ended, "KIND PID"
# each, is left in `ended_wine` for the setup.
end_prefix() {
  local own pid start kind ended=() this pass i left p
  can_tell_wine_processes || return 1
  own=" $(own_line | tr '\n' ' ') "
  for pass in 1 2 3 4 5; do
    this=()
    while read -r pid start kind; do
      [ -n "$pid" ] || continue
      [[ $own == *" $pid "* ]] && continue
      end_process "$pid" "$start" KILL && ended+=("$kind $pid") && this+=("$pid $start")
    done < <(wine_processes | sort -k3,3r)
    [ ${#this[@]} -gt 0 ] || break
    # A process sent SIGKILL is gone a moment later.
    for i in $(seq 50); do
      left=0
      for p in "${this[@]}"; do running ${p% *} ${p#* } && left=1; done
      [ $left -eq 1 ] || break
      sleep 0.1
    done
  done
  local what
  what=$(printf '%s, ' "${ended[@]}")
  what=${what%, }
  what=${what:-nothing was left}
  echo "wine-run.sh: the Wine processes of $prefix that were ended: ${what}"
  ended_wine=("${ended[@]}")
  [ ${#ended[@]} -eq 0 ] || [ ! -f "$log" ] || note "${who:---end}: the Wine processes of the prefix that were ended: ${what}"
  # A server's watcher notes its end a moment after it.
  for kind in "${ended[@]}"; do
    [ "${kind% *}" = server ] || continue
    for i in $(seq 100); do
      grep -q "wineserver ${kind#* } ended: " "$log" 2>/dev/null && break
      sleep 0.1
    done
  done
  left=$(wine_processes | while read -r pid start kind; do [[ $own == *" $pid "* ]] || echo -n "$kind $pid "; done)
  if [ -n "$left" ]; then
    echo "wine-run.sh: Wine processes of $prefix are still there: $left" >&2
    return 1
  fi
  return 0
}

# The folder in which this script's processes that work for the prefix note themselves while they
# run, one file each, named by pid and holding "PID START ROLE WHAT". ROLE is wrapper (wine-run.sh
# running the program WHAT), watchdog (a wrapper's watchdog), starter (a wrapper's start of the
# prefix's server) or watcher (the watcher of a server). A setup ends those an interrupted run left.
wrappers_dir() { echo "$prefix.wrappers"; }

# note_process PID ROLE WHAT...: notes process PID among the prefix's wrappers, with its start time,
# so that a later process given the same number is never taken for it. Written whole and renamed
# into place, so that a setup never reads half a note. Quiet: the program's own error output is
# the caller's.
note_process() {
  local pid=$1 role=$2 dir s
  shift 2
  dir=$(wrappers_dir)
  s=$(proc_stat "$pid") || return 0
  {
    mkdir -p "$dir" &&
      printf '%s %s %s %s\n' "$pid" "${s#* }" "$role" "$(printf '%s ' "$@" | tr '\n' ' ' | cut -c1-200)" >"$dir/$pid.tmp" &&
      mv -f "$dir/$pid.tmp" "$dir/$pid"
  } 2>/dev/null
}

# Drops the note of process PID, which has ended or is ending as it should.
forget_process() {
  local dir
  dir=$(wrappers_dir)
  rm -f "$dir/$1" "$dir/$1.tmp"
}

# The noted wrappers of the prefix that still run, "PID START ROLE WHAT" each; the notes of those
# that have ended are dropped.
live_wrappers() {
  local f name pid start role what
  for f in "$(wrappers_dir)"/*; do
    [ -f "$f" ] || continue
    name=${f##*/}
    if [[ $name == *.tmp ]]; then
      # Half a note: its process renames it in a moment, unless it has ended.
      [ -d "/proc/${name%.tmp}" ] || rm -f "$f"
      continue
    fi
    if read -r pid start role what <"$f" 2>/dev/null && running "$pid" "$start"; then
      echo "$pid $start $role $what"
    else
      rm -f "$f"
    fi
  done
}

# How the noted wrapper ROLE PID WHAT is named to the user.
wrapper_name() {
  case $1 in
    wrapper) echo "wine-run.sh running $3 (pid $2)" ;;
    watchdog) echo "the watchdog of $3 (pid $2)" ;;
    starter) echo "the server start of $3 (pid $2)" ;;
    watcher) echo "the watcher of a server (pid $2)" ;;
    *) echo "$1 $3 (pid $2)" ;;
  esac
}

# wait_ended TENTHS PID_START...: waits at most TENTHS tenths of a second for the processes, "PID
# START" each, to end; fails printing the pids of those still running.
wait_ended() {
  local tenths=$1 i p left
  shift
  for i in $(seq "$tenths"); do
    left=
    for p in "$@"; do running "${p% *}" "${p#* }" && left+="${p% *} "; done
    [ -n "$left" ] || return 0
    sleep 0.1
  done
  echo "${left% }"
  return 1
}

# Ends the noted wrappers, watchdogs and server starts that an earlier run left running, and never
# this script or one it descends from. They go before Wine's processes: a wrapper whose program is
# ended, or a watchdog whose server is, notes a fault, and one noted in the new run's log would
# fail the new run's cleanup. By SIGKILL, so that none notes anything on its way out. Adds what it
# ended to `leftovers`; fails when one is still there.
end_wrappers() {
  local own pid start role what this=() names=() left
  own=" $(own_line | tr '\n' ' ') "
  while read -r pid start role what; do
    [ -n "$pid" ] && [ "$role" != watcher ] || continue
    [[ $own == *" $pid "* ]] && continue
    end_process "$pid" "$start" KILL || continue
    this+=("$pid $start")
    names+=("$(wrapper_name "$role" "$pid" "$what")")
  done < <(live_wrappers)
  [ ${#this[@]} -gt 0 ] || return 0
  leftovers+=("${names[@]}")
  # In the earlier run's log, before the note of Wine's processes: what became of that run.
  [ ! -f "$log" ] || note "$who: processes of wine-run.sh that an earlier run left, ended before Wine's processes:" \
    "$(printf '%s; ' "${names[@]}" | sed 's/; $//')"
  if ! left=$(wait_ended 50 "${this[@]}"); then
    echo "wine-run.sh: processes of an earlier run of $prefix are still there 5 s after SIGKILL: $left" >&2
    return 1
  fi
  for pid in "${this[@]}"; do forget_process "${pid% *}"; done
}

# Waits for the watchers of the servers that were ended to note how each ended (in the earlier
# run's log, which is still the prefix's) and end, so that nothing of the earlier run writes into
# the new run's log. One still there 10 s after its server is ended, and added to `leftovers`.
end_watchers() {
  local pid start role what left
  while read -r pid start role what; do
    [ "$role" = watcher ] || continue
    if ! wait_ended 100 "$pid $start" >/dev/null; then
      end_process "$pid" "$start" KILL
      leftovers+=("$(wrapper_name "$role" "$pid" "$what"), which was still there 10 s after the prefix's server")
      if ! left=$(wait_ended 50 "$pid $start"); then
        echo "wine-run.sh: a server's watcher of an earlier run of $prefix is still there 5 s after SIGKILL: $left" >&2
        return 1
      fi
    fi
    forget_process "$pid"
  done < <(live_wrappers)
}

# Stops the test peers that an earlier run left, recorded in each DIR of `peers`:
# tests/peers/fixture.sh keeps their records, and stops them by pid with the start time checked.
# Adds what it stopped to `leftovers`.
end_peers() {
  local dir said line fixture
  fixture=$(dirname "$self")/../tests/peers/fixture.sh
  for dir in "${peers[@]}"; do
    if ! said=$(bash "$fixture" stop "$dir" 2>&1); then
      echo "wine-run.sh: the test peer recorded in $dir could not be stopped: $said" >&2
      return 1
    fi
    while IFS= read -r line; do
      [ -n "$line" ] || continue
      echo "wine-run.sh: $line"
      leftovers+=("${line#fixture: ended }")
    done <<<"$said"
  done
}

# The setup's first step: fails, ending nothing, when the runner that the previous setup of the
# prefix noted still runs, and is not this setup's own: another test run of the prefix is going.
# Otherwise it ends what the earlier run left running (its wrappers, then Wine's processes, then
# the test peers of `peers`), says so, and notes this setup's runner (its parent: ctest). What it
# ended is left in `leftovers`. One setup at a time: each holds the lock of the runner's note
# while it reads and rewrites it.
take_over_prefix() {
  local lock runner runner_start noted noted_start s command unknown pid start kind p wine_said
  local -A programs=()
  leftovers=() leftovers_warning=
  runner=$PPID
  s=$(proc_stat "$runner") || { echo "wine-run.sh: the setup's runner (pid $runner) has ended" >&2; return 1; }
  runner_start=${s#* }
  exec {lock}>>"$prefix.runner"
  if ! flock -w 300 "$lock"; then
    echo "wine-run.sh: another setup of $prefix held its lock ($prefix.runner) for 300 s" >&2
    return 1
  fi
  if read -r noted noted_start <"$prefix.runner" 2>/dev/null && running "$noted" "$noted_start" &&
    [ "$noted $noted_start" != "$runner $runner_start" ]; then
    command=$({ tr '\0' ' ' <"/proc/$noted/cmdline"; } 2>/dev/null)
    echo "wine-run.sh: another test run of $prefix is going: the runner that set it up, pid $noted" \
      "(${command% }), still runs. This setup ended nothing. Let that run finish, or end it" \
      "(kill $noted), and start this one again: what that run leaves is then ended here. If pid" \
      "$noted runs no test run of this prefix any more, remove $prefix.runner." >&2
    return 1
  fi
  end_wrappers || return 1
  if unknown=$(can_tell_wine_processes 2>&1); then
    # Each loader is named by its program (a test's service, say), read while it still runs.
    while read -r pid start kind; do
      [ "$kind" = loader ] || continue
      p=$({ tr '\0' '\n' <"/proc/$pid/cmdline"; } 2>/dev/null | head -n 1)
      p=${p##*[/\\]}
      [ -z "$p" ] || programs[$pid]=$p
    done < <(wine_processes)
    end_prefix || return 1
    if [ ${#ended_wine[@]} -gt 0 ]; then
      wine_said=
      for p in "${ended_wine[@]}"; do
        wine_said+="$p${programs[${p#* }]:+ (${programs[${p#* }]})}, "
      done
      leftovers+=("Wine's processes of the prefix: ${wine_said%, }")
    fi
    end_watchers || return 1
  else
    # As the watchdog does where it cannot tell them: the run goes on, saying what it left.
    leftovers_warning="WARNING: $who: Wine's processes that an earlier run of the prefix left were not sought: ${unknown#wine-run.sh: }"
    echo "wine-run.sh: $leftovers_warning"
  fi
  end_peers || return 1
  printf '%s %s\n' "$runner" "$runner_start" >"$prefix.runner"
  exec {lock}>&-
}

# Where a server's core file goes when it crashes, for core file size LIMIT (ulimit -c, KiB) and
# the kernel's core PATTERN: "folder" when it lands in the server's folder, where it can be kept;
# otherwise a note of where it goes. With the limit at 0 the server catches its own crash and
# writes no core at all; the kernel writes none smaller than a page either.
core_destination() {
  local limit=$1 pattern=$2 program
  if [ "$limit" != unlimited ] && [ "$((limit * 1024))" -lt "$(getconf PAGESIZE)" ]; then
    echo "core files are off (core file size limit ${limit} KiB)"
  elif [ "${pattern:0:1}" = "|" ]; then
    program=${pattern#|}
    program=${program%% *}
    echo "core files go to ${program}"
  elif [ "${pattern:0:1}" = / ]; then
    echo "core files go to ${pattern%/*}"
  else
    echo folder
  fi
}

# --watch PREFIX LOG: the parent of the prefix's server for the server's whole life.
watch_server() {
  local fd pid status dir= how core
  # It outlives its caller: it keeps none of the caller's descriptors (a pipe of the test runner
  # among them) but the standard ones, which are on /dev/null, and bash's own script (255).
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    [ "$fd" -gt 2 ] && [ "$fd" -ne 255 ] && eval "exec $fd>&-"
  done 2>/dev/null
  # A setup after an interrupted run waits for it to note its server's end, before a new log.
  note_process $$ watcher "the prefix's server"
  # A server that crashes leaves a core file in its folder instead of its own message, where
  # the machine lets it.
  ulimit -c unlimited 2>/dev/null || ulimit -c "$(ulimit -H -c)" 2>/dev/null
  local cores
  cores=$(core_destination "$(ulimit -c)" "$(cat "$core_pattern_file" 2>/dev/null)")
  # -p: the server stays until it is stopped, however long no program runs.
  local started_at
  started_at=$(date +%s)
  # Its own stderr, by its pid (the subshell's, which exec hands on), so that what it says is read
  # as its own.
  ( exec wineserver -f -p </dev/null >/dev/null 2>"$prefix.server-$BASHPID.stderr" ) &
  pid=$!
  local err=$prefix.server-$pid.stderr
  echo "$pid" >"$prefix.server.new"
  # Its folder, where it works and a core file goes: the one of the lock file it holds once it
  # owns the prefix (it steps out of it for a while to load the registry).
  local s f line
  while s=$(proc_stat "$pid") && [ "${s%% *}" != Z ] && ! holds_lock "$pid"; do sleep 0.05; done
  for f in /proc/$pid/fd/*; do
    f=$(readlink "$f") && [ "${f##*/}" = lock ] && dir=${f%/lock}
  done 2>/dev/null
  wait "$pid"
  status=$?
  if [ -f "$err" ]; then
    while IFS= read -r line; do note "wineserver $pid said: $line"; done <"$err"
  fi
  if [ "$status" -eq 1 ] && grep -q '^wineserver crashed' "$err" 2>/dev/null; then
    # Where core files are off, the server catches its own SIGSEGV, says so and exits 1.
    how='crashed (exit status 1 after its own "wineserver crashed" message)'
    [ "$cores" = folder ] || how+=", $cores"
  elif [ "$status" -le 128 ]; then
    how="exit status $status"
    [ "$status" -eq 2 ] && how+=" (another server held the prefix)"
  else
    how="killed by signal $((status - 128)) (SIG$(kill -l $((status - 128))))"
    if [ "$cores" != folder ]; then
      how+=", $cores"
    else
      local pattern name
      pattern=$(cat "$core_pattern_file" 2>/dev/null)
      # The pattern's specifiers stand for anything; the kernel may add the pid.
      name="$(printf '%s' "${pattern:-core}" | sed 's/%./*/g')*"
      core=$(find "$dir" -maxdepth 1 -name "$name" -newermt "@$started_at" 2>/dev/null | head -n 1)
      if [ -n "$core" ] && mv "$core" "$prefix.core.$pid" 2>/dev/null; then
        how+=", its core file kept as $prefix.core.$pid"
      elif [ -n "$dir" ]; then
        how+=", no core file in $dir (core pattern: $pattern)"
      fi
    fi
  fi
  rm -f "$err"
  note "wineserver $pid ended: $how"
  forget_process $$
}

# Starts a server for the prefix under its watcher and answers as `wineserver -p` does: 0 when
# the new server owns the prefix, 2 when another server owned it already. Called with the
# prefix's lock held.
start_server() {
  local pid= s line deadline=$((SECONDS + 60))
  rm -f "$prefix.server.new"
  setsid bash "$self" --watch "$prefix" "$log" </dev/null >/dev/null 2>&1 9>&- &
  while [ $SECONDS -lt $deadline ]; do
    [ -n "$pid" ] || read -r pid 2>/dev/null <"$prefix.server.new"
    if [ -n "$pid" ]; then
      if holds_lock "$pid" && s=$(proc_stat "$pid"); then
        set -- $s
        echo "$pid $2" >"$prefix.server"
        note "$who: a new server, pid $pid, owns the prefix (wineserver -p's answer 0)"
        return 0
      fi
      if ! running "$pid" "$(proc_stat "$pid" | cut -d' ' -f2)"; then
        # It ended without owning the prefix; its watcher says how.
        line=$(grep -m1 "wineserver $pid ended" "$log")
        if [ -n "$line" ]; then
          case $line in
            *"exit status 2 "*) note "$who: another server owns the prefix (wineserver -p's answer 2)"; return 2 ;;
            *) note "$who: no server could be started: ${line#* * }"; return 1 ;;
          esac
        fi
      fi
    fi
    sleep 0.05
  done
  note "$who: no server owned the prefix within 60 s of its start (pid ${pid:-unknown})"
  return 1
}

# The Wine processes of the prefix that a server which started at START served, "PID START":
# every program (the loader) that started after it and before the server that now owns the
# prefix, if any.
processes_of_server() {
  local start=$1 until= pid s kind newer
  newer=$(live_server) && until=${newer#* }
  while read -r pid s kind; do
    [ "$kind" = loader ] || continue
    [ "$s" -ge "$start" ] || continue
    [ -z "$until" ] || [ "$s" -lt "$until" ] || continue
    echo "$pid $s"
  done < <(wine_processes)
}

# The server the program ran under has ended: says why, and ends the program and every other
# process of that server, which would wait for it for ever. Each only while it is still the
# process it was: the program may have ended by itself meanwhile, and its number gone to another.
server_lost() {
  local how= i pid start killed= unknown ended
  end_process "$child" "$child_start" KILL
  note "FAULT: $who: the Wine server it ran under, pid $server_pid, has ended"
  # Its watcher notes how a moment after the end.
  for i in $(seq 50); do
    how=$(grep -m1 "wineserver $server_pid ended: " "$log") && break
    sleep 0.1
  done
  if unknown=$(can_tell_wine_processes 2>&1); then
    while read -r pid start; do
      [ -n "$pid" ] && end_process "$pid" "$start" KILL && killed+="$pid "
    done < <(processes_of_server "$server_start")
    note "FAULT: $who: ended the processes of server $server_pid: ${killed:-none left}"
    ended="this program and the other processes of that server were ended"
  else
    unknown=${unknown#wine-run.sh: }
    note "FAULT: $who: left the other processes of server $server_pid: $unknown"
    ended="this program was ended, but the other processes of that server were left: $unknown"
  fi
  how=${how#*ended: }
  echo "wine-run.sh: $who: the Wine server this program ran under (pid $server_pid) has ended" \
    "(${how:-how is not known}). A Wine process whose server is gone waits for it for ever, so" \
    "$ended. The prefix's log: $log" >&2
}

# Waits for the program to end, its exit status in `status`. A signal passed on to the program
# ends the wait early; the program is still there then. Once it is reaped, its number may go to
# another process at any time, which the start time tells apart.
wait_for_program() {
  while :; do
    # (Quiet: the shell's own notice of a program ended by a signal would only repeat the status.)
    wait "$child" 2>/dev/null
    status=$?
    still_there "$child" "$child_start" || break
  done
}

# Debian's Wine comes without its preloader, so nothing keeps the loader's heap, which the kernel
# places anywhere in the gigabyte above the loader, off the fixed address of Windows' shared user
# data (0x7ffe0000). About one process start in several thousand then dies before it runs ("failed
# to map the shared user data"), and its CreateProcessW fails with ERROR_INTERNAL_ERROR. Without
# address randomization, inherited by every process Wine starts, the heap always begins right
# after the loader, far below that address. So the script runs itself again under `setarch -R`,
# before it does anything else.
# ORVIK_PERSONALITY_FILE stands in for /proc/self/personality in the script's own test.
randomization_warning=
turn_randomization_off() {
  local personality=${ORVIK_PERSONALITY_FILE:-/proc/self/personality} flags
  if ! { flags=$(cat "$personality" 2>/dev/null) && [[ $flags =~ ^[0-9a-fA-F]+$ ]] && ((0x$flags & 0x0040000)); }; then
    # Once only: where the flag cannot be read, or setarch does not clear it, the second start
    # reads it as unset too, and goes on without it.
    if [ -z "${ORVIK_WINE_RUN_UNDER_SETARCH:-}" ] && setarch -R true 2>/dev/null; then
      export ORVIK_WINE_RUN_UNDER_SETARCH=1
      exec setarch -R "$self" "${original_args[@]}"
    fi
    randomization_warning="cannot turn address randomization off; a rare process start under Wine may fail"
  fi
  unset ORVIK_WINE_RUN_UNDER_SETARCH
}

# Runs the program under the prefix's server, with the watchdog. This process, the start of the
# server and the watchdog are noted among the prefix's wrappers while they run (`what` names the
# program); the caller drops this process's note when it exits.
run() {
  note_process $$ wrapper "$what"
  if [ -n "$randomization_warning" ]; then
    echo "wine-run.sh: WARNING: $randomization_warning" >&2
    note "WARNING: $randomization_warning"
  fi

  mkdir -p "$prefix"
  (
    note_process "$BASHPID" starter "$what"
    trap 'forget_process "$BASHPID"' EXIT
    # One caller at a time starts the server and makes the prefix; nothing started here may
    # inherit the lock's descriptor.
    flock 9
    fresh=0
    [ -f "$prefix/.orvik-ready" ] || fresh=1
    started=0
    if ! live_server >/dev/null; then
      start_server
      answer=$?
      if [ $answer -eq 2 ]; then
        # A server not started here (one a Wine program started by itself, say) owns the prefix:
        # its end would go unseen, so it makes way for one that is watched.
        note "WARNING: $who: a wineserver not started by wine-run.sh owned the prefix; it is stopped"
        wineserver -k </dev/null >/dev/null 2>&1 9>&-
        wineserver -w </dev/null >/dev/null 2>&1 9>&-
        start_server
        answer=$?
      fi
      [ $answer -eq 0 ] || exit 1
      started=1
    fi
    if [ $started -eq 1 ] || [ $fresh -eq 1 ]; then
      # The first program of a new server starts Wine's own background services, which outlive
      # it: give them /dev/null rather than the caller's pipes, or the caller waits for them.
      if [ $fresh -eq 1 ]; then
        "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&-
        # The control manager of the boot that made the prefix does not start services
        # reliably; the prefix works as expected from its next boot on.
        note "$who: the prefix is made; its server is stopped and started again"
        wineserver -k </dev/null >/dev/null 2>&1 9>&-
        wineserver -w </dev/null >/dev/null 2>&1 9>&-
        start_server || exit 1
      fi
      "$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&-
      touch "$prefix/.orvik-ready"
    fi
  ) 9>"$prefix.lock"
  if [ $? -ne 0 ]; then
    echo "wine-run.sh: $who: no Wine server could be started for $prefix; its log: $log" >&2
    exit 1
  fi
  local server
  if ! server=$(live_server); then
    note "FAULT: $who: the prefix's server ended before the program could start"
    echo "wine-run.sh: $who: the prefix's Wine server ended before the program could start; its log: $log" >&2
    exit 70
  fi
  server_pid=${server% *} server_start=${server#* }

  # The program keeps this script's standard input (a background job's would be /dev/null).
  "$wine" "$@" <&0 &
  child=$!
  child_start=$(proc_stat "$child") && child_start=${child_start#* }
  (
    # The watchdog: its sleeps keep none of the caller's pipes, so that ending it ends its hold.
    while sleep 1 </dev/null >/dev/null 2>&1; do
      running "$server_pid" "$server_start" && continue
      server_lost
      exit 70
    done
  ) </dev/null >/dev/null &
  watchdog=$!
  note_process "$watchdog" watchdog "$what"
  trap 'end_process "$child" "$child_start" TERM' TERM
  trap 'end_process "$child" "$child_start" INT' INT
  trap 'end_process "$child" "$child_start" HUP' HUP
  local status
  wait_for_program
  if running "$server_pid" "$server_start"; then
    kill "$watchdog" 2>/dev/null
    forget_process "$watchdog"
    exit "$status"
  fi
  # The server is gone: the watchdog says so and ends what is left of it.
  wait "$watchdog"
  forget_process "$watchdog"
  exit 70
}

# --cleanup PREFIX. The run is over: its runner's note is dropped, so that the runner (a shell
# that set the prefix up by hand, say) no longer stands for a run that is going. But where the
# note names another runner that still runs, this cleanup is of a run whose setup refused, and
# the prefix's server is that other run's: it is left alone.
cleanup() {
  local server pid line i faults noted noted_start command
  if read -r noted noted_start <"$prefix.runner" 2>/dev/null && running "$noted" "$noted_start"; then
    if [ "$noted" != "$PPID" ]; then
      command=$({ tr '\0' ' ' <"/proc/$noted/cmdline"; } 2>/dev/null)
      echo "wine-run.sh: another test run of $prefix is going (its runner, pid $noted (${command% })," \
        "still runs): this cleanup leaves its server alone" >&2
      return 1
    fi
    rm -f "$prefix.runner"
  fi
  server=$(live_server)
  pid=${server%% *}
  export WINEPREFIX="$prefix"
  # A server that has ended already (a repeated run) leaves nothing to stop, which -k alone would
  # report as a failure.
  wineserver -k 2>/dev/null
  wineserver -w
  # Its watcher notes the end a moment after the server has let go of the prefix.
  if [ -n "$pid" ]; then
    for i in $(seq 100); do
      grep -q "wineserver $pid ended: " "$log" 2>/dev/null && break
      sleep 0.1
    done
  fi
  [ -f "$log" ] || return 0
  faults=$(grep -E "$faults_pattern" "$log")
  if [ -n "$faults" ]; then
    echo "wine-run.sh: the Wine server of this run did not hold out:" >&2
    echo "$faults" | sed 's/^/  /' >&2
    echo "The prefix's log ($log):" >&2
    sed 's/^/  /' "$log" >&2
    return 1
  fi
  return 0
}

# Sourced, it gives its functions only (the script's own tests drive them).
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

original_args=("$@")
mode=run
case ${1:-} in
  --setup | --cleanup | --notes | --processes | --end | --watch) mode=${1#--}; shift ;;
esac
[ $# -ge 1 ] || { echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...] | --setup PREFIX [--peer DIR]... | --cleanup|--notes|--processes|--end PREFIX" >&2; exit 2; }
prefix=$1
shift
# Wine's processes are told by the prefix in their environment, which this script gives them
# whole: a prefix named from the current folder is named so too.
case $prefix in
  /*) ;;
  *) prefix=$PWD/$prefix ;;
esac
# The script's own tests keep their notes apart (ORVIK_WINE_LOG).
log=${ORVIK_WINE_LOG:-$prefix.log}
case $mode in
  run | setup)
    turn_randomization_off
    export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    # Wine takes the host's locale for the names of files and for the system's own texts: without
    # a UTF-8 one it cannot even find a program in a folder named with a letter beyond ASCII, and
    # another language would change the error texts the tests read. Every run gets the same one.
    export LC_ALL=C.UTF-8
    unset LANGUAGE
    ;;
esac
case $mode in
  watch)
    log=$1
    watch_server
    ;;
  setup)
    peers=()
    while [ $# -gt 0 ]; do
      [ "$1" = --peer ] && [ $# -ge 2 ] || { echo "usage: wine-run.sh --setup PREFIX [--peer DIR]..." >&2; exit 2; }
      peers+=("$2")
      shift 2
    done
    who=setup what="the setup"
    # What an earlier run left goes first, its notes into its own log.
    take_over_prefix || exit 1
    # The log is the run's: the previous run's is kept beside it.
    [ -f "$log" ] && mv -f "$log" "$log.previous"
    note "== a test run begins"
    if [ ${#leftovers[@]} -gt 0 ]; then
      said=$(printf '%s; ' "${leftovers[@]}")
      said="setup: left running by an earlier run of the prefix, and stopped before this run: ${said%; }"
    else
      said="setup: an earlier run of the prefix left nothing running"
    fi
    echo "wine-run.sh: $said"
    note "$said"
    [ -z "$leftovers_warning" ] || note "$leftovers_warning"
    # What happened is shown when the setup fails.
    trap 'forget_process $$; sed "s/^/  /" "$log"' EXIT
    run cmd /c exit 0
    ;;
  run)
    [ $# -ge 1 ] || { echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...]" >&2; exit 2; }
    who=$(basename "$1")
    what="$who${2:+ ${*:2}}"
    trap 'forget_process $$' EXIT
    run "$@"
    ;;
  cleanup)
    cleanup
    ;;
  processes)
    wine_processes
    ;;
  end)
    end_prefix
    ;;
  notes)
    # The run's servers (what each start answered, how each ended), warnings and faults, without
    # their times, a line said more than once given once with its count.
    [ -f "$log" ] && grep -v '== a test run begins' "$log" | sed -E 's/^[0-9-]+ [0-9:.]+ //' |
      awk '!n[$0]++ { order[++k] = $0 } END { for (i = 1; i <= k; i++) print (n[order[i]] > 1 ? n[order[i]] " times: " : "") order[i] }'
    exit 0
    ;;
esac
