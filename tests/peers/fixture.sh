#!/usr/bin/env bash
# Starts or stops a Node test peer for a test run: fixture.sh start|stop DIR SERVER_JS
# "start" leaves the peer running in the background, its control port in DIR/control.port and its
# process id in DIR/server.pid; "stop" ends it, saying so, and drops those records. CTest runs
# these as the setup and cleanup of the tests that need the peer, so that a test under Wine, which
# cannot start a Linux program itself, finds the peer already there. A run that is interrupted
# leaves its peers running: tools/wine-run.sh --setup stops them with "stop" before the next run.
set -u
# A CDPATH exported by the user's shell would send a relative cd elsewhere, or make it print.
unset CDPATH
action=$1
dir=$2
script=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"

# When process PID started (field 22 of /proc/PID/stat), nothing when it is gone or a zombie.
started_at() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  set -- $s
  [ "$1" != Z ] && [ "$1" != X ] && echo "${20}"
}

# Waits at most 5 s for process PID that started at START to end; fails when it is still there.
ended_within_5s() {
  for _ in $(seq 1 100); do
    [ "$(started_at "$1")" = "$2" ] || return 0
    sleep 0.05
  done
  return 1
}
case "$action" in
  start)
    "$0" stop "$dir"
    rm -f "$dir/control.port" "$dir/server.pid"
    if [ ! -d "$here/node_modules/ws" ]; then
      echo "fixture: tests/peers/node_modules is missing; run tools/bootstrap.sh" >&2
      exit 1
    fi
    # Its own session and /dev/null for its streams: nothing here may hold the runner's pipes.
    setsid node "$script" --port-file "$dir/control.port" --pid-file "$dir/server.pid" --lifetime-s 3600 \
      </dev/null >"$dir/server.log" 2>&1 &
    for _ in $(seq 1 200); do
      if [ -s "$dir/control.port" ]; then
        # The peer is ended later by its pid only while that pid is still this peer: a peer that
        # ended by itself may have left its number to an unrelated process.
        pid=$(cat "$dir/server.pid" 2>/dev/null)
        start=$(started_at "$pid") || { echo "fixture: the test peer $script ended as it started; its log:" >&2; cat "$dir/server.log" >&2; exit 1; }
        echo "$pid $start" >"$dir/server.start"
        exit 0
      fi
      sleep 0.05
    done
    echo "fixture: the test peer $script did not start; its log:" >&2
    cat "$dir/server.log" >&2
    exit 1
    ;;
  stop)
    # The peer is ended only while its pid is still this peer (see start). One that does not end
    # on SIGTERM within 5 s gets SIGKILL: a peer left running would answer the next run's tests.
    if read -r pid start 2>/dev/null <"$dir/server.start" && [ "$(started_at "$pid")" = "$start" ]; then
      command=$({ tr '\0' '\n' <"/proc/$pid/cmdline"; } 2>/dev/null | head -n 2 | paste -sd ' ')
      how=
      kill "$pid" 2>/dev/null
      if ! ended_within_5s "$pid" "$start"; then
        [ "$(started_at "$pid")" = "$start" ] && kill -KILL "$pid" 2>/dev/null
        how=" (by SIGKILL: it was still there 5 s after SIGTERM)"
        if ! ended_within_5s "$pid" "$start"; then
          echo "fixture: the test peer pid $pid ($command), recorded in $dir, is still there 5 s after SIGKILL" >&2
          exit 1
        fi
      fi
      echo "fixture: ended the test peer pid $pid ($command), recorded in $dir$how"
    fi
    rm -f "$dir/server.pid" "$dir/server.start" "$dir/control.port"
    exit 0
    ;;
  *)
    echo "usage: fixture.sh start|stop DIR SERVER_JS" >&2
    exit 2
    ;;
esac
