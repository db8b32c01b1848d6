#!/usr/bin/env bash
# Make as the build folders that tools/configure.sh configures with CMake's Makefile generator run
# it (their CMAKE_MAKE_PROGRAM): on every CPU, unless told how many jobs to run, with as many jobs
# as Ninja runs by itself (two more than the CPUs, which keeps them busy while some jobs read or
# write files; three on two CPUs, two on one).
# `cmake --build` gives Make no -j of its own, and the presets cannot name the machine's count, so
# without this a build typed by hand, or one started by the README's commands, compiled one file
# at a time.
#   make-on-every-cpu.sh [MAKE ARGS...]
# A -j among the arguments (cmake --build -j N, --parallel) is kept as given, and so are the jobs
# of a Make that runs this one (its MAKEFLAGS): a second count would leave that Make's shared jobs.
set -u
for arg; do
  case $arg in
    -j* | --jobs | --jobs=*) exec make "$@" ;;
  esac
done
case " ${MAKEFLAGS-} " in
  *" -j"* | *--jobserver*) exec make "$@" ;;
esac
cpus=$(nproc)
case $cpus in
  1) jobs=2 ;;
  2) jobs=3 ;;
  *) jobs=$((cpus + 2)) ;;
esac
exec make -j "$jobs" "$@"
