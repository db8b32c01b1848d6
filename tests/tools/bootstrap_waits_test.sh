#!/usr/bin/env bash
# tools/bootstrap.sh, when it has something to install while another run holds the package tools'
# locks, waits its turn, saying for whom (pid and command line), and then installs only what the
# other run has not installed meanwhile; when the turn has not come within its bound, it fails
# naming the holder; when apt-get is refused a lock all the same (taken between the look and its
# start), it waits again within the same bound; and it does not retry apt-get on other errors.
# With nothing missing it says nothing, runs nothing and waits for no one. An empty table of locks
# reads as no holder; ORVIK_APT_WAIT is whole seconds or refused; CDPATH leads none of its cds.
# The script's functions are driven with lock files, apt-get and dpkg-query of this test's own:
# the machine's package tools are neither touched nor waited for.
#   bootstrap_waits_test.sh BOOTSTRAP WORK_DIR
set -u
# The user's CDPATH would lead the relative cds below astray; the test sets its own where it wants one.
unset CDPATH
bootstrap=$1 work=$2
# Its functions only, when sourced.
source "$bootstrap"
dir=$(mktemp -d "$work/bootstrap.XXXXXX") || { echo "FAIL: cannot make a folder in $work" >&2; exit 1; }
case_name=
fail() {
  echo "FAIL: $case_name: $*" >&2
  [ -f "$dir/said" ] && sed 's/^/  bootstrap said: /' "$dir/said" >&2
  [ -f "$dir/apt-get.log" ] && sed 's/^/  apt-get ran: /' "$dir/apt-get.log" >&2
  exit 1
}
# Ends what this test started and has not yet waited for (so that no number is reused meanwhile).
finish() {
  touch "$dir/release"
  # shellcheck disable=SC2046
  kill $(jobs -p) 2>/dev/null
  wait
  rm -rf "$dir"
}
trap finish EXIT

# The stand-ins. dpkg-query: a package is installed when $dir/installed has a file of its name.
mkdir "$dir/installed"
fake_dpkg_query() { [ -e "$dir/installed/${!#}" ] && printf 'install ok installed'; }
# apt-get: notes how it was run; is refused a lock as many times as $dir/refused-update and
# $dir/refused-install say, the other run installing meanwhile what $dir/meanwhile names; fails
# otherwise when $dir/unknown exists; installs what it is asked to.
fake_apt_get() {
  local n p
  echo "$*" >>"$dir/apt-get.log"
  n=$(cat "$dir/refused-$1" 2>/dev/null) || n=0
  if [ "$n" -gt 0 ]; then
    echo $((n - 1)) >"$dir/refused-$1"
    for p in $(cat "$dir/meanwhile" 2>/dev/null); do : >"$dir/installed/$p"; done
    echo "E: Could not get lock $dir/lists-lock. It is held by process 4242 (apt-get)" >&2
    echo "E: Unable to lock directory $dir/" >&2
    return 100
  fi
  if [ "$1" = install ] && [ -e "$dir/unknown" ]; then
    echo "E: Unable to locate package pkg-b" >&2
    return 100
  fi
  if [ "$1" = install ]; then
    for p; do [[ $p = -* || $p = install ]] || : >"$dir/installed/$p"; done
  fi
}
apt_locks=("$dir/lock-frontend" "$dir/lists-lock")
for lock in "${apt_locks[@]}"; do : >"$lock"; done
apt_get=(fake_apt_get)
dpkg_query=(fake_dpkg_query)
packages=(pkg-a pkg-b pkg-c)
have_node() { return 0; }
apt_poll=0.1 apt_retry=0.2

# Starts a process that takes an fcntl write lock on LOCK, as apt does, and holds it until
# $dir/release exists; its command line reads "fake-apt-get update". Sets holder to its pid.
# With WAIT, the process instead waits for the lock (blocked in the kernel) and then ends.
lock_script='
  use Fcntl;
  use Config;
  my ($lock, $mode, $ready, $release) = @ARGV;
  open(my $fh, "+<", $lock) or die "open $lock: $!";
  if ($mode eq "wait") { open(my $r, ">", $ready) or die; close $r; }
  if ($Config{archname} =~ /^x86_64-linux/) {
    # struct flock of x86-64 Linux.
    my $flock = pack("s s x4 q q i x4", F_WRLCK, 0, 0, 0, 0);
    fcntl($fh, $mode eq "wait" ? F_SETLKW : F_SETLK, $flock) or die "lock $lock: $!";
  } else {
    # Elsewhere a flock() lock, which the kernel lists alike.
    flock($fh, $mode eq "wait" ? LOCK_EX : LOCK_EX | LOCK_NB) or die "lock $lock: $!";
  }
  exit 0 if $mode eq "wait";
  $0 = "fake-apt-get update";
  open(my $r, ">", $ready) or die; close $r;
  for (1 .. 1200) { last if -e $release; select(undef, undef, undef, 0.05); }'
lock_process() {
  local lock=$1 mode=$2 pid i
  rm -f "$dir/ready" "$dir/release"
  perl -e "$lock_script" "$lock" "$mode" "$dir/ready" "$dir/release" &
  pid=$!
  for i in $(seq 200); do [ -e "$dir/ready" ] || ! kill -0 "$pid" 2>/dev/null && break; sleep 0.05; done
  [ -e "$dir/ready" ] || fail "the stand-in holder of $lock did not start"
  printf -v "$3" '%s' "$pid"
}
hold() { lock_process "$1" hold holder; }
release() {
  touch "$dir/release"
  wait "$holder" 2>/dev/null
}

# Runs the install as bootstrap.sh does, in the background, its output in $dir/said.
run_bootstrap() {
  rm -f "$dir/said" "$dir/apt-get.log"
  (install_missing) >"$dir/said" 2>&1 &
  run=$!
}
# Waits at most SECONDS for the run to end; sets status to its exit status.
ends_within() {
  local i
  for i in $(seq $(($1 * 20))); do
    kill -0 "$run" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$run" 2>/dev/null && { kill "$run"; fail "bootstrap had not ended after $1 s"; }
  wait "$run"
  status=$?
}
# Waits at most 10 s for the run to say PATTERN (grep -F).
says() {
  local i
  for i in $(seq 200); do
    grep -qF -- "$1" "$dir/said" && return 0
    kill -0 "$run" 2>/dev/null || break
    sleep 0.05
  done
  grep -qF -- "$1" "$dir/said" || fail "bootstrap did not say: $1"
}
installed() { rm -rf "$dir/installed"; mkdir "$dir/installed"; local p; for p; do : >"$dir/installed/$p"; done; }
apt_get_ran() {
  local want
  want=$(printf '%s\n' "$@")
  [ "$(cat "$dir/apt-get.log" 2>/dev/null)" = "$want" ] ||
    fail "apt-get was to run as:$(printf '\n    %s' "$@")"
}

# The kernel's table of locks empty, as on a machine just started: nobody holds the package tools,
# and bootstrap says nothing of the table (it reads as one empty line).
case_name="an empty table of locks"
: >"$dir/no-locks"
locks_table=$dir/no-locks
installed pkg-b pkg-c
apt_wait=30
run_bootstrap
ends_within 10
[ $status -eq 0 ] || fail "it failed (exit status $status)"
[ "$(cat "$dir/said")" = $'bootstrap: installing pkg-a\nbootstrap: installed pkg-a' ] ||
  fail "it said more than that it installed pkg-a"
apt_get_ran "update -qq" "install -y -qq pkg-a"
locks_table=/proc/locks

# ORVIK_APT_WAIT is a whole number of seconds, or the script fails at once, naming it, before it
# looks at any package; an expression in it runs nothing. The script itself runs, with stand-ins
# for the package tools on its PATH that note being run. Values it takes are read in base ten.
case_name="ORVIK_APT_WAIT"
mkdir "$dir/bin"
for tool in apt-get dpkg-query npm node; do
  printf '#!/bin/sh\necho "$0 $*" >>"${0%%/*}/../tools-ran"\nexit 1\n' >"$dir/bin/$tool"
  chmod +x "$dir/bin/$tool"
done
for value in 10m -5 1.5 0x1E ' 30' 99999999999 'SECONDS[$(touch expression-ran)]' '$(touch expression-ran)'; do
  rm -f "$dir/said" "$dir/tools-ran" "$dir/expression-ran"
  (cd "$dir" && PATH="$dir/bin:$PATH" ORVIK_APT_WAIT=$value timeout 10 bash "$bootstrap") >"$dir/said" 2>&1
  status=$?
  [ $status -ne 0 ] && [ $status -ne 124 ] || fail "ORVIK_APT_WAIT='$value': exit status $status"
  grep -qxF "bootstrap: ORVIK_APT_WAIT must be a whole number of seconds (0 to 999999999), not '$value'; nothing was installed" \
    "$dir/said" || fail "ORVIK_APT_WAIT='$value' was not refused naming it"
  [ ! -e "$dir/tools-ran" ] || fail "ORVIK_APT_WAIT='$value': it ran $(cat "$dir/tools-ran")"
  [ ! -e "$dir/expression-ran" ] || fail "ORVIK_APT_WAIT='$value': the expression in it ran"
done
for row in "600:600" "0:0" "030:30" ":600"; do
  ORVIK_APT_WAIT=${row%:*} apt_wait=600
  apt_wait_valid 2>"$dir/said" && [ "$apt_wait" = "${row#*:}" ] ||
    fail "ORVIK_APT_WAIT='${row%:*}' gave a bound of $apt_wait s, not ${row#*:} s"
done
unset ORVIK_APT_WAIT

# The checkout and the test peers' folder are found whatever CDPATH the user's shell exports, with
# the script started by a relative path: a cd that follows CDPATH prints the folder it went to, and
# goes first to another folder of that name.
case_name="CDPATH"
checkout=$(cd -- "$(dirname -- "$bootstrap")/.." && pwd -P)
mkdir -p "$dir/elsewhere/tools" "$dir/elsewhere/tests/peers"
for cdpath in ".:$dir/elsewhere" "$dir/elsewhere:."; do
  found=$(cd "$checkout" && CDPATH=$cdpath bash -c 'source tools/bootstrap.sh && printf "%s|%s" "$here" "$peers_dir"' 2>&1)
  [ "$found" = "$checkout|$checkout/tests/peers" ] ||
    fail "with CDPATH=$cdpath it found: $found (not $checkout and its tests/peers)"
done

# Whether the kernel's table of locks shows this file system's locks under the device and inode
# that stat gives: otherwise the holder cannot be named from it here, and the test cannot run.
case_name="the machine"
hold "$dir/lists-lock"
read -r major minor inode < <(stat -c '%Hd %Ld %i' -- "$dir/lists-lock")
printf -v lock_id '%02x:%02x:%s' "$major" "$minor" "$inode"
if ! grep -qE "^[0-9]+: +[A-Z]+ +[A-Z]+ +[A-Z]+ +$holder +$lock_id " /proc/locks; then
  echo "SKIP: /proc/locks does not list the lock that pid $holder holds on $dir/lists-lock as $lock_id" \
       "(the file system gives stat another device)" >&2
  exit 77
fi
release

case_name="nothing missing"
installed pkg-a pkg-b pkg-c
hold "$dir/lists-lock"
apt_wait=30
run_bootstrap
ends_within 5
[ $status -eq 0 ] || fail "it failed (exit status $status)"
[ ! -s "$dir/said" ] || fail "it said something"
apt_get_ran
release

# Another run holds the lists' lock, and a third waits for it, blocked; the other run installs
# pkg-a meanwhile (or pkg-a and pkg-b): only what is left is installed.
for case in "pkg-b:pkg-a" "nothing:pkg-a pkg-b"; do
  left=${case%%:*} meanwhile=${case#*:}
  case_name="another run installs $meanwhile meanwhile"
  installed pkg-c
  hold "$dir/lists-lock"
  lock_process "$dir/lists-lock" wait waiter
  for i in $(seq 200); do grep -qE "^[0-9]+: -> .* $waiter $lock_id " /proc/locks && break; sleep 0.05; done
  grep -qE "^[0-9]+: -> .* $waiter $lock_id " /proc/locks || fail "pid $waiter is not seen waiting for the lock"
  apt_wait=30
  run_bootstrap
  says "to install pkg-a pkg-b, waiting up to 30 s for the package tools (apt/dpkg), held by pid $holder (fake-apt-get update) on $dir/lists-lock"
  sleep 1
  grep -q "pid $waiter" "$dir/said" && fail "it named pid $waiter, which waits for the lock, as a holder"
  kill -0 "$run" 2>/dev/null || fail "it did not wait"
  apt_get_ran
  # shellcheck disable=SC2086
  installed pkg-c $meanwhile
  kill "$waiter"
  release
  ends_within 10
  [ $status -eq 0 ] || fail "it failed (exit status $status)"
  says "bootstrap: the package tools are free"
  if [ "$left" = nothing ]; then
    says "bootstrap: nothing left to install; installed meanwhile: pkg-a pkg-b"
    apt_get_ran
  else
    says "bootstrap: installing $left"
    says "bootstrap: installed $left"
    apt_get_ran "update -qq" "install -y -qq $left"
  fi
done

case_name="the turn does not come"
installed pkg-b pkg-c
hold "$dir/lock-frontend"
apt_wait=2
SECONDS=0
run_bootstrap
ends_within 10
[ $status -ne 0 ] || fail "it succeeded"
[ $SECONDS -ge 2 ] || fail "it gave up after $SECONDS s, before its bound of 2 s"
says "bootstrap: the package tools (apt/dpkg) are still busy after 2 s, held by pid $holder (fake-apt-get update) on $dir/lock-frontend; not installed: pkg-a"
apt_get_ran
release

# apt-get is refused a lock (another run took it between the look and apt-get's start, and has
# let it go again by the time this looks again), or fails otherwise.
refused="apt-get was refused: Could not get lock $dir/lists-lock. It is held by process 4242 (apt-get)"
busy="bootstrap: the package tools (apt/dpkg) are still busy after 2 s, $refused; not installed: pkg-a"
# what|refusals of update, install|installed by the other run meanwhile|bound|exit status|
#   what apt-get ran (by ",", a last "..." repeating the one before)|what bootstrap says last
cases=(
  "update refused once|1 0||30|0|update -qq,update -qq,install -y -qq pkg-a|bootstrap: installed pkg-a"
  "install refused once|0 1||30|0|update -qq,install -y -qq pkg-a,install -y -qq pkg-a|bootstrap: installed pkg-a"
  "install refused, the other run installs it|0 1|pkg-a|30|0|update -qq,install -y -qq pkg-a|bootstrap: nothing left to install; installed meanwhile: pkg-a"
  "update refused until the bound|1000 0||2|1|update -qq,...|$busy"
  "apt-get fails otherwise|0 0||30|1|update -qq,install -y -qq pkg-a|E: Unable to locate package pkg-b"
)
for c in "${cases[@]}"; do
  IFS='|' read -r case_name refusals meanwhile bound want_status ran last <<<"$c"
  installed pkg-b pkg-c
  read -r n_update n_install <<<"$refusals"
  echo "$n_update" >"$dir/refused-update"
  echo "$n_install" >"$dir/refused-install"
  echo "$meanwhile" >"$dir/meanwhile"
  rm -f "$dir/unknown"
  [ "$refusals" != "0 0" ] || : >"$dir/unknown"
  apt_wait=$bound
  SECONDS=0
  run_bootstrap
  ends_within 15
  [ $status -eq "$want_status" ] || fail "it ended with exit status $status instead of $want_status"
  if [ "$refusals" != "0 0" ]; then
    says "bootstrap: to install pkg-a, waiting up to $bound s for the package tools (apt/dpkg), $refused"
  else
    grep -q waiting "$dir/said" && fail "it waited"
  fi
  [ "$(tail -n 1 "$dir/said")" = "$last" ] || fail "its last words were not: $last"
  [ $status -eq 0 ] || [ $SECONDS -ge "$bound" ] || [ "$refusals" = "0 0" ] ||
    fail "it gave up after $SECONDS s, before its bound of $bound s"
  if [[ $ran = *,... ]]; then
    # As many times as it had time for.
    [ -s "$dir/apt-get.log" ] && ! grep -qvxF -- "${ran%,...}" "$dir/apt-get.log" ||
      fail "apt-get was to run as ${ran%,...}, and only so"
  else
    IFS=, read -r -a want <<<"$ran"
    apt_get_ran "${want[@]}"
  fi
done
echo "bootstrap waits its turn on the package tools, names the holder, installs only what is left"
