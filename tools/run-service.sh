#!/usr/bin/env bash
# Runs the service's main job in console mode against a data folder under the checkout
# (.run/ProgramData/Orvik Remote, with its service.log). Ctrl-C stops it as a service STOP would.
set -euo pipefail
# A CDPATH exported by the user's shell would send a relative cd elsewhere, or make it print.
unset CDPATH
cd "$(dirname "$0")/.."
bash tools/bootstrap.sh
# tools/test-all.sh may configure and build the same folder (build/linux) at the same time; each
# step takes the folder's turn (see there). The service itself runs holding none.
mkdir -p build
turn=(bash tools/take-turn.sh build/linux.lock 3600)
# CMake's own report of what it found is left out; what it says is wrong, and why configure chose
# its generator, are shown.
"${turn[@]}" bash tools/configure.sh linux >/dev/null
# The service with the pipe client and the identity tool, which are used beside it: one target, whose
# parts Make builds side by side as Ninja does. The build shows its progress and, when it fails,
# the compiler's errors; it runs on every CPU whichever generator builds (Ninja by itself, Make
# through tools/make-on-every-cpu.sh).
"${turn[@]}" cmake --build --preset linux --target orvik-console-programs
mkdir -p .run/ProgramData .run/ProgramFiles
export ProgramData="$PWD/.run/ProgramData" ProgramFiles="$PWD/.run/ProgramFiles"
echo "Orvik Remote Service (console mode); data folder and log: $ProgramData/Orvik Remote; Ctrl-C stops it." >&2
exec build/linux/bin/OrvikRemoteService run-console
