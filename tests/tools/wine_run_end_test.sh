#!/usr/bin/env bash
# `wine-run.sh --end PREFIX`, which tools/repeat-windows-tests.sh runs after a run that hung, ends
# Wine's own processes of the prefix (its server, and the loader of every Windows program) and
# nothing else: not a shell in which someone exported the prefix to look into it, nor what that
# shell started, nor a program that merely bears the name of Wine's loader or server, nor the
# caller of --end itself.
#   wine_run_end_test.sh WINE_RUN PREFIX
# PREFIX is this test's own: its processes are ended, which no other test may see.
set -u
wine_run=$1 prefix=$2
# Its functions only, when sourced: proc_stat, running and end_process serve here too.
source "$wine_run"
source "$(dirname "$0")/hanging_program.sh"
log=$prefix.log
work=$(mktemp -d)
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/end" ] && sed 's/^/  --end: /' "$work/end" >&2
  [ -f "$work/err" ] && sed 's/^/  stderr of the program: /' "$work/err" >&2
  [ -f "$log" ] && sed 's/^/  log: /' "$log" >&2
  exit 1
}
# The processes this test starts beside Wine's, "NAME PID START" each.
bystanders=()
finish() {
  local b
  "$wine_run" --end "$prefix" >/dev/null 2>&1
  for b in "${bystanders[@]}"; do
    set -- $b
    end_process "$2" "$3" TERM
  done
  rm -rf "$work"
}
trap finish EXIT

"$wine_run" --setup "$prefix" >"$work/setup" 2>&1 || { cat "$work/setup" >&2; fail "the prefix could not be set up"; }
read -r server server_start <"$prefix.server" || fail "no server was noted for the prefix"

hang_program orvik-end-test "$work/out" "$work/err"
wine_before=$("$wine_run" --processes "$prefix")
grep -q "^$server $server_start server$" <<<"$wine_before" || fail "--processes did not list the prefix's server $server: $wine_before"

# Beside it, with the prefix in their environment: a shell and what it started, and programs named
# like Wine's loader and server.
export WINEPREFIX=$prefix
bash -c 'sleep 600 & echo $! >"$0"; wait; :' "$work/shell's-sleep" &
bystanders+=("shell $!")
cp "$(command -v sleep)" "$work/wine64"
cp "$(command -v sleep)" "$work/wineserver64"
"$work/wine64" 600 &
bystanders+=("lookalike-loader $!")
"$work/wineserver64" 600 &
bystanders+=("lookalike-server $!")
unset WINEPREFIX
for _ in $(seq 100); do
  [ -s "$work/shell's-sleep" ] && break
  sleep 0.05
done
bystanders+=("shell's-sleep $(cat "$work/shell's-sleep" 2>/dev/null)")
for i in "${!bystanders[@]}"; do
  set -- ${bystanders[$i]}
  [ $# -eq 2 ] && s=$(proc_stat "$2") || fail "the $1 did not start"
  bystanders[$i]="$1 $2 ${s#* }"
done
for b in "${bystanders[@]}"; do
  set -- $b
  { tr '\0' '\n' <"/proc/$2/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" ||
    fail "$1 (pid $2) does not have the prefix in its environment: the check would prove nothing"
done

# --end, called from a shell that has the prefix exported too.
WINEPREFIX=$prefix bash -c '"$1" --end "$2"; echo "exit status $?"' _ "$wine_run" "$prefix" >"$work/end" 2>&1
grep -q '^exit status 0$' "$work/end" || fail "--end failed"

for b in "${bystanders[@]}"; do
  set -- $b
  running "$2" "$3" || fail "--end ended the $1 (pid $2), which is not Wine's"
done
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
