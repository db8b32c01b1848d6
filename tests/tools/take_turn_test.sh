#!/usr/bin/env bash
# tools/take-turn.sh takes its lock only as a regular file of its own: whatever another local user
# left at the lock's name (a link to a file of the caller, a FIFO, ...) is refused, left as it is,
# and the command is not run; a new lock is readable by every user whatever the umask. Runs take
# turns, a waiting one naming the holder, and what a command leaves running keeps no one waiting.
# A lock of this user's is held through a descriptor open for writing (NFS locks no other), another
# user's through one open for reading; a lock the file system refuses fails saying what to do.
# Each case lays out the lock's folder (ORVIK_TAKE_TURN_DIR), a folder of this test's own.
#   take_turn_test.sh TAKE_TURN WORK_DIR
set -u
take_turn=$1 work=$2
mkdir -p "$work" || { echo "FAIL: cannot make the work folder $work" >&2; exit 1; }
dir=$(mktemp -d "$work/take-turn.XXXXXX") || { echo "FAIL: cannot make a folder in $work" >&2; exit 1; }
export ORVIK_TAKE_TURN_DIR=$dir
me=$(id -un)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Says a group of checks passed, when none failed since the last group.
passed=0
ok() { [ "$failures" -gt "$passed" ] || echo "ok: $*"; passed=$failures; }
# Shows what the last run said, after a failure.
said() { sed 's/^/  said: /' "$dir/said" >&2; }
finish() {
  touch "$dir/release"
  wait
  rm -rf "$dir"
}
trap finish EXIT

# turn NAME SECONDS COMMAND...: a run, its exit code in `rc`, what it said in $dir/said. A run that
# hangs is ended after 10 s (rc 124).
turn() {
  timeout 10 bash "$take_turn" "$@" 2>"$dir/said"
  rc=$?
}
# What stands at PATH and its mode, "KIND MODE".
what_is() { stat -c '%F %a' "$1" 2>/dev/null || echo nothing; }
# Waits up to 10 s for FILE to be there, and to hold TEXT if given.
await() {
  local i
  for i in $(seq 100); do
    [ -e "$1" ] && { [ $# -eq 1 ] || grep -qF -- "$2" "$1"; } && return 0
    sleep 0.1
  done
  return 1
}

# A command that writes to FILE how its parent (take-turn's Perl part, which holds the lock) has
# the lock LOCK open: "write" (read and write) or "read" (read only), a line for each descriptor.
#   sh -c "$held_how" sh LOCK FILE
held_how='for fd in /proc/$PPID/fd/*; do
  [ "$fd" -ef "$1" ] || continue
  flags=$(sed -n "s/^flags:[[:space:]]*//p" "/proc/$PPID/fdinfo/${fd##*/}")
  case $((0$flags & 3)) in 0) echo read ;; 2) echo write ;; *) echo "flags $flags" ;; esac
done >"$2"'

# 1. What lies at the lock's name before a run. Each row: the case | what the run does (ran, or
# refused naming what is there) | the mode of the lock after a run, or of the file it leads to.
secret=$dir/secret
cases=(
  "nothing, under umask 077|ran|644"
  "a lock of this user of mode 600|ran|644"
  "a symbolic link to a file of this user of mode 600|refused: a symbolic link to $secret, owned by $me|600"
  "a dangling symbolic link|refused: a symbolic link to $dir/nowhere, owned by $me|nothing"
  "a FIFO|refused: a FIFO, owned by $me|"
  "a folder|refused: a folder, owned by $me|"
  "a socket|refused: a socket, owned by $me|"
  "a second name of a file of this user of mode 600|refused: a file with 2 names (a hard link), owned by $me|600"
)
n=0
for row in "${cases[@]}"; do
  IFS='|' read -r what want mode <<<"$row"
  n=$((n + 1))
  name=case$n lock=$dir/orvik-case$n.lock ran=$dir/ran$n
  rm -f "$secret"
  (umask 077; echo secret >"$secret")
  # Where the row's mode is read: the lock itself, or the file a link or second name leads to.
  target=$lock
  case $what in
    nothing*) ;;
    "a lock of"*) (umask 077; : >"$lock") ;;
    "a symbolic link to a file"*) ln -s "$secret" "$lock"; target=$secret ;;
    "a dangling"*) ln -s "$dir/nowhere" "$lock"; target=$dir/nowhere ;;
    "a FIFO") mkfifo "$lock" ;;
    "a folder") mkdir "$lock" ;;
    # Bound by a relative name: the folder's full name may be longer than a socket's address.
    "a socket") (cd "$dir" && perl -MSocket -e 'socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die "$!\n"; bind($s, pack_sockaddr_un($ARGV[0])) or die "$!\n"' "orvik-$name.lock") ;;
    "a second name"*) ln "$secret" "$lock"; target=$secret ;;
  esac
  before=$(what_is "$lock")
  [[ $what == nothing* ]] || [ "$before" != nothing ] || { fail "$what: could not be laid out"; ok; continue; }
  umask 077
  turn "$name" 5 sh -c 'echo ran >"$1"; exit 7' sh "$ran"
  umask 022
  if [ "$rc" -eq 124 ]; then
    fail "$what: the run did not end within 10 s (did it open the lock waiting for a writer?)"
    ok
    continue
  fi
  if [ "$want" = ran ]; then
    [ "$rc" -eq 7 ] && [ -f "$ran" ] || { fail "$what: the command did not run or its exit code (7) did not come back (exit code $rc)"; said; }
    [ "$(what_is "$lock")" = "regular empty file $mode" ] ||
      fail "$what: the lock is $(what_is "$lock"), not a regular file of mode $mode that every user can read"
  else
    [ "$rc" -eq 75 ] || { fail "$what: exit code $rc, not 75"; said; }
    [ ! -e "$ran" ] || fail "$what: the command ran"
    grep -qF "take-turn: refused $lock: it is ${want#refused: }; " "$dir/said" ||
      { fail "$what: the refusal does not say \"${want#refused: }\" of $lock"; said; }
    [ "$(what_is "$lock")" = "$before" ] || fail "$what: the lock's name went from $before to $(what_is "$lock")"
  fi
  if [ -n "$mode" ] && [ "$target" != "$lock" ]; then
    [ "$mode" = nothing ] && want_target=nothing || want_target="regular file $mode"
    [ "$(what_is "$target")" = "$want_target" ] || fail "$what: $target is now $(what_is "$target"), not $want_target"
  fi
  ok "$what"
done

# 2. The command's end comes back: its exit code, or 128 + the signal that ended it.
turn status 5 sh -c 'kill -TERM $$'
[ "$rc" -eq 143 ] || { fail "a command ended by SIGTERM: exit code $rc, not 143"; said; }
ok "a command's end by a signal comes back as 128 + its number"

# 3. Turns: while one run holds the lock, a second waits for it and names the holder, and a third
# that may wait 1 s only gives up, naming the holder alone (not the waiting second one), and runs
# nothing. Once the first ends, the second runs.
lock=$dir/orvik-turns.lock
bash "$take_turn" turns 30 sh -c 'touch "$1/held"; for i in $(seq 300); do [ -e "$1/release" ] && exit 0; sleep 0.1; done; exit 1' \
  sh "$dir" 2>/dev/null &
first=$!
await "$dir/held" || fail "the first run did not take the free lock within 10 s"
bash "$take_turn" turns 30 touch "$dir/second-ran" 2>"$dir/second-said" &
second=$!
if ! await "$dir/second-said" "take-turn: waiting up to 30 s for $lock, held by pid $first: "; then
  fail "the second run did not say within 10 s that it waits for the first (pid $first)"
  sed 's/^/  said: /' "$dir/second-said" >&2
fi
turn turns 1 touch "$dir/third-ran"
[ "$rc" -eq 75 ] || { fail "a run whose wait ran out: exit code $rc, not 75"; said; }
[ ! -e "$dir/third-ran" ] || fail "a run whose wait ran out ran its command"
# The holders it names, between these words (read as text: the folder's name may hold any sign).
gave_up="take-turn: $lock is still held after 1 s, by " not_run="; not run: touch $dir/third-ran"
holders=$(grep -F -- "$gave_up" "$dir/said")
[[ $holders == "$gave_up"*"$not_run" ]] && holders=${holders#"$gave_up"} holders=${holders%"$not_run"} || holders=
case $holders in
  "pid $first: "*"; pid "*) fail "a run whose wait ran out named the waiting run too: $holders" ;;
  "pid $first: "*) ;;
  *) fail "a run whose wait ran out did not name the holder (pid $first) as such"; said ;;
esac
[ ! -e "$dir/second-ran" ] || fail "the second run ran its command while the first held the lock"
touch "$dir/release"
wait "$first"
wait "$second"
rc=$?
[ "$rc" -eq 0 ] && [ -e "$dir/second-ran" ] || fail "the second run did not run its command once the first ended (exit code $rc)"
[[ $(tail -n 1 "$dir/second-said") =~ ^"take-turn: had $lock after "[0-9]+" s"$ ]] ||
  { fail "the second run did not say when it had the lock"; sed 's/^/  said: /' "$dir/second-said" >&2; }
rm -f "$dir/release"
ok "runs take turns, naming the holder"

# 4. What a command leaves running keeps no one waiting: the next run, which may not wait at all,
# runs at once.
turn left 0 sh -c 'sleep 60 </dev/null >/dev/null 2>&1 & echo $! >"$1"' sh "$dir/left.pid"
[ "$rc" -eq 0 ] || { fail "a command that leaves a process running: exit code $rc"; said; }
turn left 0 true
[ "$rc" -eq 0 ] || { fail "a process that a run's command left running keeps the lock held (exit code $rc)"; said; }
read -r left <"$dir/left.pid"
[ "$(tr '\0' ' ' <"/proc/$left/cmdline" 2>/dev/null)" = "sleep 60 " ] && kill "$left"
ok "what a command leaves running does not hold the lock"

# 5. Another user: a link left by it to a file of this user is refused, and a lock made by one
# user (under umask 077) serves the other. Only root can run as another user.
shared=$dir/shared
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: another user's lock and link (this test runs as $me, not root, so it cannot act as another user)"
elif ! command -v runuser >/dev/null || ! id nobody >/dev/null 2>&1; then
  echo "skipped: another user's lock and link (runuser or the user nobody is missing)"
elif ! chmod 755 "$dir" || ! mkdir -m 1777 "$shared" || ! runuser -u nobody -- test -w "$shared" -a -r "$take_turn"; then
  echo "skipped: another user's lock and link (nobody cannot reach $shared or read $take_turn: a folder above them is closed to other users)"
else
  export ORVIK_TAKE_TURN_DIR=$shared
  rm -f "$secret"
  (umask 077; echo secret >"$secret")
  runuser -u nobody -- ln -s "$secret" "$shared/orvik-other.lock"
  turn other 5 touch "$dir/other-ran"
  [ "$rc" -eq 75 ] && [ ! -e "$dir/other-ran" ] || { fail "a link of nobody's to a file of $me: exit code $rc, not 75, or the command ran"; said; }
  grep -qF "take-turn: refused $shared/orvik-other.lock: it is a symbolic link to $secret, owned by nobody; " "$dir/said" ||
    { fail "a link of nobody's to a file of $me was not refused naming it and its owner"; said; }
  [ "$(what_is "$secret")" = "regular file 600" ] || fail "a link of nobody's made $secret $(what_is "$secret")"
  for owner in "$me:nobody" "nobody:$me"; do
    maker=${owner%:*} user=${owner#*:}
    rm -f "$shared/orvik-shared.lock"
    runuser -u "$maker" -- bash -c 'umask 077; timeout 10 bash "$0" shared 5 true' "$take_turn" 2>"$dir/said" ||
      { fail "$maker could not make a lock"; said; }
    [ "$(stat -c '%U %a' "$shared/orvik-shared.lock")" = "$maker 644" ] ||
      fail "a lock made by $maker under umask 077 is $(stat -c 'owned by %U, of mode %a' "$shared/orvik-shared.lock")"
    rm -f "$shared/held"
    runuser -u "$user" -- timeout 10 bash "$take_turn" shared 5 sh -c "$held_how" sh "$shared/orvik-shared.lock" \
      "$shared/held" 2>"$dir/said" || { fail "$user could not take a lock that $maker made"; said; }
    # nobody may only read root's lock; root may write nobody's.
    [ "$user" = nobody ] && want=read || want=write
    [ "$(cat "$shared/held" 2>/dev/null)" = "$want" ] ||
      fail "$user held a lock of $maker's through: $(cat "$shared/held" 2>/dev/null | xargs), not a descriptor open for $want"
  done
  export ORVIK_TAKE_TURN_DIR=$dir
  ok "another user's link is refused, and a lock made by one user serves the other, opened for reading only"
fi

# 6. A lock this user may write is held through a descriptor open for writing: NFS takes an
# exclusive flock only so (opened for reading only, it fails with EBADF).
for what in "a new lock" "a lock of this user made before, of mode 644" "a lock of this user made before, of mode 600"; do
  lock=$dir/orvik-held.lock
  rm -f "$lock" "$dir/held"
  case $what in
    *644) (umask 022; : >"$lock") ;;
    *600) (umask 077; : >"$lock") ;;
  esac
  turn held 5 sh -c "$held_how" sh "$lock" "$dir/held"
  [ "$rc" -eq 0 ] || { fail "$what: exit code $rc"; said; }
  [ "$(cat "$dir/held" 2>/dev/null)" = write ] ||
    fail "$what: held through $(cat "$dir/held" 2>/dev/null | xargs), not one descriptor open for writing"
done
ok "a lock of this user's is held through a descriptor open for writing"

# 7. A file system that refuses the lock itself (as NFS does one opened for reading only): the run
# fails naming the lock, the error and the file system, says what to do, and runs nothing. The
# refusal is stood in for by strace, which makes flock fail with EBADF.
if ! command -v strace >/dev/null; then
  echo "skipped: a lock that the file system refuses (strace, which stands in for the refusal, is not installed)"
elif ! strace -f -qq -o /dev/null -e trace=flock -e inject=flock:error=EBADF true 2>"$dir/said"; then
  echo "skipped: a lock that the file system refuses (strace cannot trace here: $(head -n 1 "$dir/said"))"
else
  lock=$dir/orvik-refused.lock
  timeout 10 strace -f -qq -o /dev/null -e trace=flock -e inject=flock:error=EBADF \
    bash "$take_turn" refused 5 touch "$dir/refused-ran" 2>"$dir/said"
  rc=$?
  [ "$rc" -eq 75 ] || { fail "a refused lock: exit code $rc, not 75"; said; }
  [ ! -e "$dir/refused-ran" ] || fail "a refused lock: the command ran"
  type=$(stat -f -c %T "$dir")
  grep -qF "take-turn: cannot lock $lock: Bad file descriptor (file system: $type; the lock was opened for writing)." "$dir/said" &&
    grep -qF "local_lock=flock" "$dir/said" && grep -qF "; not run: touch $dir/refused-ran" "$dir/said" ||
    { fail "a refused lock: it did not name the lock, the error, the file system ($type) and what to do"; said; }
  ok "a lock that the file system refuses fails naming the lock, the error and the file system"
fi

if [ "$failures" -gt 0 ]; then
  echo "FAIL: $failures checks of take-turn.sh failed" >&2
  exit 1
fi
echo "PASS: take-turn.sh takes its lock only as a regular file of its own, and runs take turns"
