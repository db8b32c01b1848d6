#!/usr/bin/env bash
# Installs from Debian's packages everything that the build and the tests of both targets need,
# and the test peers' Node.js modules.
# Idempotent: it prints nothing and installs nothing when all is present, and then needs no root.
#
# Runs of this script (and any other apt or dpkg) may overlap: two commands of the README started
# together both begin here. The package tools let one run at a time and fail the others at once,
# so a run that has something to install waits its turn, for at most ORVIK_APT_WAIT seconds (600
# unless set), saying for whom it waits; after each wait it looks again at what is missing, since
# the run it waited for may have installed it, and installs only the rest. When its turn has not
# come by then, it fails naming the holder.
#
# CDPATH, which many keep exported, would make a cd to a relative folder print where it went, or go
# to a folder of the same name elsewhere; none of this script's folders is looked for through it.
unset CDPATH
packages=(
  # native toolchain and build
  g++ cmake ninja-build pkg-config
  # make, for a checkout path that this Ninja misreads (tools/configure.sh)
  make
  # Windows cross build and its test runner
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools wine wine64
  # its resource compiler (llvm-windres-16, which preprocesses with clang-16)
  llvm-16 clang-16
  # libraries (header-only ones serve both targets)
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev
  libgcrypt20-dev libgcrypt-mingw-w64-dev
  # tests, benchmarks, fuzzing
  googletest libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-16-dev
  # strace, which stands in for a file system that refuses a lock in take-turn.sh's test
  strace
  # test peers: installer packages and signatures
  wixl osslsigncode openssl
)
# The locks that apt and dpkg take (fcntl locks): dpkg's frontend lock, which apt-get install holds
# throughout, dpkg's own, and apt's on the package lists (apt-get update) and on the downloads.
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
apt_get=(apt-get)
dpkg_query=(dpkg-query)
# ORVIK_APT_WAIT, once checked (apt_wait_valid), stands in for this bound.
apt_wait=600
# The kernel's table of locks, in which the holders of those locks are looked for.
locks_table=/proc/locks
# How often a waiting run looks whether the package tools are free; and how long it lets pass
# before it runs apt-get again after a refusal, when it sees no holder.
apt_poll=0.5
apt_retry=2
# The script's own test stands in for the lock files, apt-get and dpkg-query through these
# variables, after sourcing the script (which then gives its functions only).

# Whether Node.js, with npm, is there to run the test peers; the machine's own Node.js is kept when
# present.
have_node() { command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; }

# Prints what is missing, one package a line.
missing_packages() {
  local p
  for p in "${packages[@]}"; do
    [ "$("${dpkg_query[@]}" -W -f='${Status}' "$p" 2>/dev/null)" = 'install ok installed' ] || echo "$p"
  done
  have_node || printf '%s\n' nodejs npm
}

# Prints "pid N (COMMAND LINE) on LOCK" for each process that holds one of the package tools'
# locks, one a line. The kernel's table of locks names each lock's file by device (major:minor, in
# hex) and inode, in the last fields but two, after the pid: "1: POSIX ADVISORY WRITE 2787
# fe:00:405102 0 EOF". A process waiting for a lock is listed there too, marked "->"; it holds
# nothing and is left out. Where that table names a file otherwise than stat does (btrfs gives
# stat a device of its own), no holder is seen here, and apt-get's refusal, which names the
# holder, tells of it instead.
package_tools_holders() {
  local lock d dev id ids=() f pid cmd
  for lock in "${apt_locks[@]}"; do
    d=$(stat -L -c '%d %i' -- "$lock" 2>/dev/null) || continue
    dev=${d% *}
    # The device number split as the C library's major() and minor() split it.
    printf -v id '%02x:%02x:%s' $(( ((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfff) )) \
      $(( (dev & 0xff) | ((dev >> 12) & ~0xff) )) "${d#* }"
    ids+=("$id $lock")
  done
  [ ${#ids[@]} -gt 0 ] || return 0
  # Read whole, front to back: the builtin read, given the file itself, reads a piece and seeks
  # back to the line's end, and the kernel makes the table anew at each seek, so that while locks
  # come and go elsewhere a read can begin in the middle of a line (a waiting one's, past its "->").
  local table
  table=$(<"$locks_table") || return 0
  # An empty table (no lock anywhere, as on a machine just started) reads as one empty line.
  while read -r -a f; do
    [ ${#f[@]} -ge 6 ] && [[ ${f[0]} =~ ^[0-9]+:$ ]] && [ "${f[1]}" != "->" ] || continue
    pid=${f[-4]}
    for id in "${ids[@]}"; do
      [ "${id%% *}" = "${f[-3]}" ] || continue
      if ! [ "$pid" -gt 0 ] 2>/dev/null; then
        echo "a process whose pid is not visible here on ${id#* }"
      elif cmd=$(tr '\0\n' '  ' 2>/dev/null <"/proc/$pid/cmdline") && [ -n "$cmd" ]; then
        echo "pid $pid (${cmd% }) on ${id#* }"
      else
        echo "pid $pid (its command line not readable) on ${id#* }"
      fi
    done
  done <<<"$table"
}

# Joins lines into one: "A; B".
joined() { local out= line; while IFS= read -r line; do out+="${out:+; }$line"; done; printf '%s' "$out"; }

# Waits until no process is seen to hold a lock of the package tools, and, when apt-get was just
# refused a lock (REFUSAL, its words), a moment more; fails once the second DEADLINE (of $SECONDS)
# has passed, naming the holder. Says for whom it waits, again whenever that changes (said, of the
# caller, holds what it said last), and sets waited=yes when it waited.
#   wait_for_package_tools DEADLINE MISSING REFUSAL
wait_for_package_tools() {
  local deadline=$1 missing=$2 refusal=$3 holders who
  while :; do
    # Read in pieces while locks come and go, the kernel's table may give a line twice.
    holders=$(package_tools_holders | sort -u | joined)
    if [ -z "$holders" ] && [ -z "$refusal" ]; then
      [ "$said" = "${said#held by }" ] || echo "bootstrap: the package tools are free" >&2
      said=
      return 0
    fi
    if [ -n "$holders" ]; then
      # Whoever refused apt-get is among them, or gone.
      who="held by $holders" refusal=
    else
      who="apt-get was refused: $refusal"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "bootstrap: the package tools (apt/dpkg) are still busy after $apt_wait s, $who; not" \
           "installed: $missing" >&2
      return 1
    fi
    if [ "$who" != "$said" ]; then
      echo "bootstrap: to install $missing, waiting up to $apt_wait s for the package tools (apt/dpkg), $who" >&2
      said=$who
    fi
    waited=yes
    if [ -n "$holders" ]; then
      sleep "$apt_poll"
    else
      # Refused a lock that no process is seen to hold here: apt-get tries again in a moment.
      sleep "$apt_retry"
      refusal=
    fi
  done
}

# Runs apt-get with ARGS, its output hidden unless it fails. Returns 0 when it succeeded; 2 when it
# was refused a lock, with refusal set to apt-get's words; 1 when it failed otherwise, having
# shown apt-get's output.
run_apt_get() {
  local out status=0
  # In the C locale, so that a refusal reads the same whatever the user's language.
  out=$(LC_ALL=C DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" "$@" 2>&1 >/dev/null) || status=$?
  if [ $status -eq 0 ]; then
    [ -z "$out" ] || echo "$out" >&2
    return 0
  fi
  refusal=$(grep -m1 'Could not get lock' <<<"$out" | sed 's/^E: //')
  [ -z "$refusal" ] || return 2
  echo "bootstrap: apt-get $* failed (exit status $status):" >&2
  echo "$out" >&2
  return 1
}

# Whether ORVIK_APT_WAIT, when set, is a whole number of seconds; says what is wrong otherwise. It
# is never put into arithmetic unchecked: bash reads such a value as an expression, which may run
# commands (SECONDS[$(...)]) or read 010 as octal.
apt_wait_valid() {
  [ -n "${ORVIK_APT_WAIT:-}" ] || return 0
  if [[ $ORVIK_APT_WAIT =~ ^[0-9]{1,9}$ ]]; then
    apt_wait=$((10#$ORVIK_APT_WAIT))
    return 0
  fi
  echo "bootstrap: ORVIK_APT_WAIT must be a whole number of seconds (0 to 999999999), not '$ORVIK_APT_WAIT';" \
       "nothing was installed" >&2
  return 1
}

# Installs what is missing, taking its turn on the package tools.
#
# apt-get is not given DPkg::Lock::Timeout to wait by itself: apt-get update (apt 2.6) does not
# wait for the lists' lock with it, but fails at once; and apt-get install, which would wait for
# dpkg's frontend lock, would then install what the run it waited for had installed meanwhile,
# saying nothing while it waits.
install_missing() {
  local missing wanted told= updated= deadline=$((SECONDS + apt_wait)) refusal= said= waited= status
  missing=$(missing_packages | xargs)
  [ -n "$missing" ] || return 0
  wanted=$missing
  # Only root may take dpkg's locks (the folder of its frontend lock is root's alone).
  if [ ! -w "$(dirname -- "${apt_locks[0]}")" ]; then
    echo "bootstrap: missing $missing; installing needs root: run this as root, or have them installed" >&2
    return 1
  fi
  while :; do
    wait_for_package_tools "$deadline" "$missing" "$refusal" || return 1
    refusal=
    if [ -n "$waited" ]; then
      # The run waited for may have installed some of it meanwhile.
      missing=$(missing_packages | xargs)
      if [ -z "$missing" ]; then
        echo "bootstrap: nothing left to install; installed meanwhile: $wanted" >&2
        return 0
      fi
      waited=
    fi
    if [ "$missing" != "$told" ]; then
      echo "bootstrap: installing $missing" >&2
      told=$missing
    fi
    status=0
    if [ -z "$updated" ]; then
      run_apt_get update -qq || status=$?
      [ $status -ne 0 ] || updated=yes
    else
      # The list of names, which hold no spaces or patterns, split into its words.
      # shellcheck disable=SC2086
      run_apt_get install -y -qq $missing || status=$?
      if [ $status -eq 0 ]; then
        echo "bootstrap: installed $missing" >&2
        return 0
      fi
    fi
    case $status in
      0) ;;
      # Another run took a lock between the look and apt-get's start: wait again, within the same
      # bound, and look again at what is missing.
      2) waited=yes ;;
      *) return 1 ;;
    esac
  done
}

# The checkout this script lies in, whichever way it was started or sourced.
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
peers_dir=$here/tests/peers
# Whether the test peers' modules are missing or older than their lock file.
peers_need_install() {
  [ -f "$peers_dir/package.json" ] &&
    { [ ! -d "$peers_dir/node_modules" ] || [ "$peers_dir/package-lock.json" -nt "$peers_dir/node_modules" ]; }
}

# Sourced, it gives its functions only (the script's own test drives them).
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0
set -euo pipefail
apt_wait_valid || exit 2
if [ "${1:-}" = --peers-in-turn ]; then
  # Looked at again in this checkout's turn: the run that had it before may have installed them.
  if peers_need_install; then
    (cd "$peers_dir" && npm ci --silent --no-audit --no-fund >/dev/null)
    touch "$peers_dir/node_modules"
  fi
  exit 0
fi
install_missing
if peers_need_install; then
  # npm ci deletes node_modules first, so two runs in one checkout take turns on it. The lock file
  # lies in the checkout's own build folder, which belongs to its user: no other user can put a
  # link there in its place.
  mkdir -p "$here/build"
  bash "$here/tools/take-turn.sh" "$here/build/peers-npm.lock" 600 bash "$here/tools/bootstrap.sh" --peers-in-turn
fi
