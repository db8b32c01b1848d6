#!/usr/bin/env bash
# tools/take-turn.sh with the path of a lock file, as the README's commands give it: relative,
# in the checkout's build folder, whose path may hold any of the characters a checkout's may and
# be reached through a link, whatever CDPATH the user's shell exports. A second run waits for the
# first, names it while waiting, runs once the first has ended, and fails naming it when its bound
# passes first. The lock, which this user may write, is held through a descriptor open for writing
# (NFS locks no other).
#   take_turn_lock_path_test.sh TAKE_TURN WORK_DIR
set -u
# The user's CDPATH would lead the relative cds below astray; the test sets its own where it wants one.
unset CDPATH
take_turn=$1 work=$2
# Characters that a pattern or a shell would read otherwise, and one beyond ASCII.
dir=$(mktemp -d "$work/turn [a] *?(b) \$&'~é.XXXXXX") || { echo "FAIL: cannot make a folder in $work" >&2; exit 1; }
# As take-turn.sh names it, with no link in its path.
dir=$(cd "$dir" && pwd -P)
fail() {
  echo "FAIL: $*" >&2
  [ -f "$dir/said" ] && sed 's/^/  take-turn said: /' "$dir/said" >&2
  exit 1
}
first=
finish() {
  : >"$dir/release"
  [ -z "$first" ] || wait "$first"
  rm -rf "$dir" "$dir.link"
}
trap finish EXIT
# Worked in through a link, with the lock given relative to it; named by its own path.
mkdir "$dir/build"
ln -s "$dir" "$dir.link"
cd "$dir.link" || fail "cannot work in $dir.link"
lock=$dir/build/linux.lock
# A CDPATH as users export it, which a cd to the relative build/ would follow: it would print the
# folder it went to, and go first to another folder of that name.
mkdir -p "$dir/elsewhere/build"
export CDPATH="$dir/elsewhere:.:$HOME"

# The first run notes how it holds the lock (as take_turn_test.sh does), and holds the turn until
# the test lets it go.
bash "$take_turn" build/linux.lock 10 bash -c '
  for fd in /proc/$PPID/fd/*; do
    [ "$fd" -ef "$2" ] && sed -n "s/^flags:[[:space:]]*//p" "/proc/$PPID/fdinfo/${fd##*/}"
  done >"$1/held"
  touch "$1/running"; for i in $(seq 400); do [ -e "$1/release" ] && exit 0; sleep 0.05; done; exit 1' \
  first-run "$dir" "$lock" 2>"$dir/said" &
first=$!
for i in $(seq 200); do [ -e "$dir/running" ] || ! kill -0 "$first" 2>/dev/null && break; sleep 0.05; done
[ -e "$dir/running" ] || fail "the first run did not begin"
[ ! -e "$dir/elsewhere/build/linux.lock" ] || fail "the lock was taken in the folder that CDPATH leads to"
read -r flags <"$dir/held" && [ "$(wc -l <"$dir/held")" -eq 1 ] ||
  fail "the first run did not hold $lock through one descriptor: $(xargs <"$dir/held")"
[ $((8#$flags & 3)) -eq 2 ] || fail "the first run held $lock through a descriptor of flags $flags, not one open for writing"

for case in "bound passes:1:75" "first run ends:10:0"; do
  IFS=: read -r what bound want <<<"$case"
  [ "$what" = "first run ends" ] && (sleep 1; : >"$dir/release") &
  status=0
  bash "$take_turn" build/linux.lock "$bound" bash -c 'echo ran' 2>"$dir/said" >"$dir/out" || status=$?
  [ $status -eq "$want" ] || fail "$what: exit status $status instead of $want"
  grep -qF "take-turn: waiting up to $bound s for $lock, held by pid $first: perl -x -- $take_turn $lock 10 bash -c" "$dir/said" ||
    fail "$what: it did not say that it waits for pid $first"
  if [ "$want" = 0 ]; then
    [ "$(cat "$dir/out")" = ran ] || fail "$what: the command did not run"
  else
    grep -qF "take-turn: $lock is still held after $bound s, by pid $first: " "$dir/said" ||
      fail "$what: it did not name pid $first when it gave up"
    [ ! -s "$dir/out" ] || fail "$what: the command ran"
  fi
done
wait "$first" || fail "the first run did not end as let go"
first=
echo "take-turn waits for the run that holds a lock file of a path, and names it"
