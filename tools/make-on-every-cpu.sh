#!/usr/bin/env bash
# Make as the build folders that tools/configure.sh configures with CMake's Makefile generator run
# it (their CMAKE_MAKE_PROGRAM): on every CPU, unless told how many jobs to run, with as many jobs
# as Ninja runs by itself (two more than the CPUs, which keeps them busy while some jobs read or
# write files; three on two CPUs, two on one).
# `cmake --build` gives Make no -j of its own, and the presets cannot name the machine's count, so
# without this a build typed by hand, or one started by the README's commands, compiled one file
# at a time.
#   make-on-every-cpu.sh [MAKE ARGS...]
# A job count among the arguments (cmake --build -j N, --parallel, CMAKE_BUILD_PARALLEL_LEVEL) is
# kept as given, and so is one in MAKEFLAGS, in whatever form Make takes it there (-j4, --jobs=4,
# "j4", a parent Make's jobserver): a second count would override the user's, or leave that Make's
# shared jobs.
set -u
for arg; do
  case $arg in
    -j* | --jobs | --jobs=*) exec make "$@" ;;
  esac
done
# Make itself reads MAKEFLAGS, so it is asked what it made of them: it shows them again in one form,
# a job count as -jN (or -j), before any variable settings (after a lone --).
if [ -n "${MAKEFLAGS-}" ]; then
  given=$(printf 'all:\n\t@echo "$(MAKEFLAGS)"\n' | make -s --no-print-directory -f - 2>/dev/null | tail -n 1)
  case " ${given%% -- *} " in
    *" -j"*) exec make "$@" ;;
  esac
fi
# The CPUs this process may run on, as Ninja counts them: nproc alone would take OpenMP's settings
# (OMP_NUM_THREADS, OMP_THREAD_LIMIT), which tell OpenMP programs how many threads to start, not
# how many jobs a build may run.
cpus=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
case $cpus in
  1) jobs=2 ;;
  2) jobs=3 ;;
  *) jobs=$((cpus + 2)) ;;
esac
exec make -j "$jobs" "$@"
