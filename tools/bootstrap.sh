#!/usr/bin/env bash
# Installs from Debian's packages everything that the build and the tests of both targets need.
# Idempotent: it prints nothing and installs nothing when all is present.
set -euo pipefail
packages=(
  # native toolchain and build
  g++ cmake ninja-build pkg-config
  # Windows cross build and its test runner
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools wine wine64
  # its resource compiler (llvm-windres-16, which preprocesses with clang-16)
  llvm-16 clang-16
  # libraries (header-only ones serve both targets)
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev
  libgcrypt20-dev libgcrypt-mingw-w64-dev
  # tests, benchmarks, fuzzing
  googletest libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-16-dev
  # test peers: installer packages and signatures
  wixl osslsigncode openssl
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js (with npm) runs the test peers; the machine's own Node.js is kept when present.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/tests/peers/package.json" ]; then
  if [ ! -d "$here/tests/peers/node_modules" ] || [ "$here/tests/peers/package-lock.json" -nt "$here/tests/peers/node_modules" ]; then
    (cd "$here/tests/peers" && npm ci --silent --no-audit --no-fund >/dev/null)
    touch "$here/tests/peers/node_modules"
  fi
fi
