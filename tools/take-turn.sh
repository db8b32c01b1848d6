#!/usr/bin/env bash
# Runs a command while it holds a lock that every build and every user on this machine share, so
# that test runs which need one machine-wide thing to themselves (a fixed port) take turns on it
# instead of failing each other:
#   take-turn.sh NAME SECONDS COMMAND [ARGS...]
# The lock is /tmp/orvik-NAME.lock; or, when NAME holds a slash, the file NAME itself (one in a
# checkout's build folder, say, for the runs in that checkout). When another run holds it, this
# waits at most SECONDS for it, saying who holds it; if the turn has not come by then, it fails
# (exit code 75) without running COMMAND. Otherwise it ends with COMMAND's exit code.
#
# Only this script holds the lock, not COMMAND: whatever COMMAND leaves running (a server started
# for it, say) does not keep the next run waiting. The lock goes with this script's end, however
# it ends.
set -u
usage='usage: tools/take-turn.sh NAME SECONDS COMMAND [ARGS...]'
name=${1:?$usage}
wait=${2:?$usage}
shift 2
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
case $name in
  # As the system names the file among a process's open files: absolute, with no link in its path.
  */*) lock=$(cd "$(dirname -- "$name")" && pwd -P) || exit 75
       lock=${lock%/}/$(basename -- "$name") ;;
  *) lock=/tmp/orvik-$name.lock ;;
esac

# Who holds the lock: the run of this script that has the lock open and is not waiting for it (a
# waiting one has flock as its child). The kernel's table of locks cannot say: it names the flock
# process that took the lock, which has ended since. Another user's processes may be hidden.
holder() {
  local fd pid ppid cmd out= pattern
  # The path as a pattern that matches it alone: its * ? [ ] and backslashes taken as themselves.
  pattern=$(printf '%s' "$lock" | sed 's/[][*?\\]/\\&/g')
  for fd in $(find /proc/[0-9]*/fd -maxdepth 1 -lname "$pattern" 2>/dev/null); do
    pid=${fd#/proc/}
    pid=${pid%%/*}
    ppid=$(awk '{ sub(/.*\) /, ""); print $2 }' "/proc/$pid/stat" 2>/dev/null)
    # This run, its subshells, and the flock of a waiting run.
    [ "$pid" != $$ ] && [ "$ppid" != $$ ] && [ "$ppid" != "$BASHPID" ] || continue
    cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    [ -n "$cmd" ] && [[ $cmd != flock\ * ]] || continue
    pgrep -P "$pid" -x flock >/dev/null && continue
    out+="${out:+; }pid $pid: ${cmd% }"
  done
  printf '%s' "${out:-a process not visible to $(id -un)}"
}

# Made readable by everyone whatever the caller's umask, so that every user's runs can open it.
# It is opened for reading only (a lock does not need more) and without O_CREAT once it exists:
# in a sticky /tmp a file of another user may be neither written nor opened with O_CREAT.
[ -e "$lock" ] || (umask 022; set -C; : >"$lock") 2>/dev/null
[ -O "$lock" ] && chmod a+r "$lock" 2>/dev/null
if ! { exec {fd}<"$lock"; } 2>/dev/null; then
  echo "take-turn: cannot open the lock $lock ($(stat -c 'owner %U, mode %a' "$lock" 2>&1)): every run on" \
       "this machine must be able to read it" >&2
  exit 75
fi

if ! flock -n "$fd"; then
  echo "take-turn: waiting up to $wait s for $lock, held by $(holder)" >&2
  began=$SECONDS
  if ! flock -w "$wait" "$fd"; then
    echo "take-turn: $lock is still held after $wait s, by $(holder); not run: $*" >&2
    exit 75
  fi
  echo "take-turn: had $lock after $((SECONDS - began)) s" >&2
fi

"$@" {fd}<&-
