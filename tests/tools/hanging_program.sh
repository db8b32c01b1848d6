# Sourced by the script tests that need a Windows program hanging under wine-run.sh. Expects
# `wine_run`, `prefix`, `work` (a folder of the test's own) and `fail`, and wine-run.sh's own
# functions (the test sources it).

# The loader of the program whose command line holds MARKER, "PID START", once it runs.
hanging_loader() {
  local pid start kind
  while read -r pid start kind; do
    [ "$kind" = loader ] || continue
    { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF "$1" && { echo "$pid $start"; return 0; }
  done < <("$wine_run" --processes "$prefix")
  return 1
}

# hang_program MARKER OUT ERR: runs `find MARKER` under wine-run.sh in the prefix, its output in
# OUT and ERR. It waits for input that never comes, from a FIFO that this script holds open and
# never writes to. Sets `run` and `run_start` (wine-run.sh's pid and start time) and, once the
# program runs, `program` (its loader's "PID START").
hang_program() {
  local marker=$1 _
  mkfifo "$work/input"
  exec {hang_input}<>"$work/input"
  "$wine_run" "$prefix" find "$marker" <"$work/input" >"$2" 2>"$3" &
  run=$!
  run_start=$(proc_stat "$run") && run_start=${run_start#* }
  for _ in $(seq 600); do
    program=$(hanging_loader "$marker") && return 0
    sleep 0.1
  done
  fail "the program did not get going within 60 s"
}
