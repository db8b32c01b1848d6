#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, address and undefined-behaviour sanitizers) and runs each
# over its seed corpus.
#   fuzz.sh replay        bounded runs (10 s each), as CI does
#   fuzz.sh run SECONDS   longer runs, for a fuzzing session outside CI
# clang 16 with libstdc++ 12 needs the concepts feature macro raised for <expected>; the macro
# is set in the "fuzz" preset.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-replay}
seconds=10
[ "$mode" = run ] && seconds=${2:-600}
cmake --preset fuzz -DORVIK_FUZZ_SECONDS="$seconds" >/dev/null
targets=$(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p' | sort -u)
ninja -C build/fuzz $targets >/dev/null
ctest --test-dir build/fuzz -L fuzz --output-on-failure -j "$(nproc)"
