#!/usr/bin/env bash
# Runs a command while it holds a lock that every build and every user on this machine share, so
# that test runs which need one machine-wide thing to themselves (a fixed port) take turns on it
# instead of failing each other:
#   take-turn.sh NAME SECONDS COMMAND [ARGS...]
# The lock is /tmp/orvik-NAME.lock (ORVIK_TAKE_TURN_DIR stands in for /tmp in the script's own
# test); or, when NAME holds a slash, the file NAME itself (one in a checkout's build folder, say,
# for the runs in that checkout). When another run holds it, this waits at most SECONDS (a whole number) for it, saying who
# holds it; if the turn has not come by then, it fails (exit code 75) without running COMMAND.
# Otherwise it ends with COMMAND's exit code, or 128 + the signal that ended COMMAND.
#
# Any local user can leave something at the lock's name in /tmp before the first run, and the
# system may not keep a run from following a symbolic link there. So the lock is made only as a
# new file (never through whatever lies at its name), made readable through the open file, and an
# existing one is opened without following a link and without waiting (a FIFO would wait for a
# writer for ever); anything at the name but a regular file of one name is refused (exit code 75),
# naming what it is and its owner. Bash can do none of that, so the lock is taken by the Perl
# program at the end of this file (perl-base is always installed on Debian).
#
# Only this script holds the lock, not COMMAND: whatever COMMAND leaves running (a server started
# for it, say) does not keep the next run waiting. The lock goes with this script's end, however
# it ends.
#
# The lock is held through a descriptor open for writing wherever this may write the file (its own
# user's locks, every one in a checkout): NFS takes an exclusive flock only on such a descriptor.
# Another user's lock in /tmp, which it may only read, is held through one open for reading; /tmp
# is local. Where the file system refuses the lock all the same, this fails naming the file
# system's type and what to do.
set -u
# CDPATH, which many keep exported, would make the cd below print where it went (a second line in
# the folder's name) or go to a folder of the same name elsewhere.
unset CDPATH
usage='usage: tools/take-turn.sh NAME SECONDS COMMAND [ARGS...]'
name=${1:?$usage}
wait=${2:?$usage}
shift 2
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
[[ $wait =~ ^[0-9]+$ ]] || { echo "$usage" >&2; exit 2; }
case $name in
  # Named by its real path, so that every run in the checkout names it alike.
  */*) folder=$(cd "$(dirname -- "$name")" && pwd -P) || { echo "take-turn: no folder for the lock $name" >&2; exit 75; }
       lock=${folder%/}/$(basename -- "$name") ;;
  *) lock=${ORVIK_TAKE_TURN_DIR:-/tmp}/orvik-$name.lock ;;
esac
exec perl -x -- "$0" "$lock" "$wait" "$@"

#!perl
# Run as: perl -x take-turn.sh LOCK SECONDS COMMAND [ARGS...]. It holds the lock itself (flock), so
# that the kernel's table of locks names it as the holder, and runs COMMAND as its child.
use strict;
use warnings;
use Fcntl qw(O_RDONLY O_RDWR O_CREAT O_EXCL O_NOFOLLOW O_NONBLOCK O_NOCTTY LOCK_EX LOCK_NB :mode);
use POSIX ();

my ($lock, $wait, @command) = @ARGV;
my $me = getpwuid($>) // "uid $>";

sub owner { my $name = getpwuid($_[0]); defined $name ? $name : "uid $_[0]" }

sub fail { print STDERR 'take-turn: ', @_, "\n"; exit 75 }

# What the file of lstat or stat fields ST is, when it cannot be the lock.
sub kind {
  my @st = @_;
  my $mode = $st[2];
  return 'a symbolic link to ' . (readlink($lock) // '(unreadable)') if S_ISLNK($mode);
  return 'a FIFO' if S_ISFIFO($mode);
  return 'a folder' if S_ISDIR($mode);
  return 'a socket' if S_ISSOCK($mode);
  return 'a character device' if S_ISCHR($mode);
  return 'a block device' if S_ISBLK($mode);
  # A second name of a file made elsewhere (a hard link): not a lock this made.
  return "a file with $st[3] names (a hard link)" if S_ISREG($mode) && $st[3] != 1;
  return undef;
}

sub refuse_unless_lock {
  my @st = @_;
  my $what = kind(@st);
  return unless defined $what;
  fail("refused $lock: it is $what, owned by ", owner($st[4]), '; a lock must be a regular file',
    " of its own, which this makes itself (remove what is there once no run uses it); not run: @command");
}

# Made as a new file only, which fails on any name that exists, a dangling link among them. An
# existing one is opened without O_CREAT (in a sticky /tmp a file of another user may not be opened
# with it), for writing where this may write it, else for reading only.
my $fh;
my $writable;
for (1 .. 10) {
  $writable = 1;
  last if sysopen($fh, $lock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  $!{EEXIST} or fail("cannot make the lock $lock: $!");
  last if sysopen($fh, $lock, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if ($!{EACCES} || $!{EPERM} || $!{EROFS} || $!{EISDIR}) {
    $writable = 0;
    last if sysopen($fh, $lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  }
  my $error = $!;
  undef $fh;
  # Gone meanwhile: made again.
  my @st = lstat($lock) or next;
  refuse_unless_lock(@st);
  fail("cannot open the lock $lock (owner ", owner($st[4]), sprintf(', mode %o', $st[2] & 07777),
    "): $error; every run on this machine must be able to read it");
}
defined $fh or fail("cannot make or open the lock $lock: it comes and goes");
my @st = stat($fh) or fail("cannot read the lock $lock: $!");
refuse_unless_lock(@st);
# Readable by everyone whatever the umask of the run that made it, so that every user's runs can
# open it.
if ($st[4] == $> && ($st[2] & 0444) != 0444) {
  chmod(($st[2] & 07777) | 0444, $fh) or fail("cannot make the lock $lock readable by every user: $!");
}

# Who holds the lock: the process that took it, in the kernel's table of locks (a waiting one's
# line begins with "->"), which names the lock by the device (hex major:minor) and inode.
sub holder {
  my $dev = $st[0];
  my $major = (($dev >> 8) & 0xfff) | (($dev >> 32) & ~0xfff);
  my $minor = ($dev & 0xff) | (($dev >> 12) & ~0xff);
  my $key = sprintf('%02x:%02x:%d', $major, $minor, $st[1]);
  open(my $locks, '<', '/proc/locks') or return "a process not known (/proc/locks: $!)";
  my @holders;
  while (<$locks>) {
    next unless /^\d+:\s+FLOCK\s+\S+\s+\S+\s+(\d+)\s+(\S+)\s/ && $2 eq $key;
    my $pid = $1;
    my $cmd;
    if ($pid > 0 && open(my $in, '<', "/proc/$pid/cmdline")) {
      local $/;
      $cmd = <$in>;
    }
    if (defined $cmd && $cmd ne '') {
      $cmd =~ s/\0+$//;
      $cmd =~ tr/\0/ /;
      push @holders, "pid $pid: $cmd";
    } elsif ($pid == 0) {
      push @holders, 'a process of another pid namespace';
    } else {
      push @holders, "pid $pid, whose command is not visible to $me (it may have handed the lock on and ended)";
    }
  }
  return @holders ? join('; ', @holders) : 'no process that /proc/locks shows (it may have let go a moment ago)';
}

# The file system's type (stat -f), to say where a lock is refused.
sub file_system {
  my $type;
  if (open(my $in, '-|', 'stat', '-f', '-c', '%T', '--', $lock)) {
    local $/;
    $type = <$in>;
    close($in);
  }
  $type = 'not known' unless defined $type && $type =~ /\S/;
  $type =~ s/\s+$//;
  return $type;
}

# Fails when the file system refused the lock (ERROR, its words) otherwise than because another run
# holds it.
sub refused {
  my ($error) = @_;
  my $opened = $writable ? 'opened for writing' : 'opened for reading only, as a lock of another user';
  fail("cannot lock $lock: $error (file system: ", file_system(), "; the lock was $opened). The file",
    ' system does not take flock locks here; put the lock on a local file system (a checkout on NFS:',
    ' clone it to a local folder, or have it mounted with local_lock=flock)', "; not run: @command");
}

unless (flock($fh, LOCK_EX | LOCK_NB)) {
  $!{EWOULDBLOCK} or refused("$!");
  print STDERR "take-turn: waiting up to $wait s for $lock, held by ", holder(), "\n";
  my $began = time;
  my $error;
  my $had = $wait > 0 && eval {
    local $SIG{ALRM} = sub { die "alarm\n" };
    alarm($wait);
    my $locked = flock($fh, LOCK_EX);
    $error = $! unless $locked || $!{EINTR};
    alarm(0);
    $locked;
  };
  alarm(0);
  refused($error) if defined $error;
  # Had at the very moment the time was up, or let go of since.
  $had ||= flock($fh, LOCK_EX | LOCK_NB);
  $had or $!{EWOULDBLOCK} or refused("$!");
  $had or fail("$lock is still held after $wait s, by ", holder(), "; not run: @command");
  print STDERR "take-turn: had $lock after ", time - $began, " s\n";
}

# COMMAND does not inherit the lock: Perl opens every file close-on-exec.
my $pid = fork() // fail("cannot start $command[0]: $!");
if ($pid == 0) {
  { no warnings 'exec'; exec { $command[0] } @command; }
  my $missing = $!{ENOENT};
  print STDERR "take-turn: cannot run $command[0]: $!\n";
  POSIX::_exit($missing ? 127 : 126);
}
waitpid($pid, 0);
exit($? & 127 ? 128 + ($? & 127) : $? >> 8);
