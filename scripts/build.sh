#!/bin/bash
# Configures and builds lumaweave into ./build: everything, or only the
# targets named (scripts/build.sh lumaweave lumaweave-sample).
#   JOBS=N   parallel build jobs (default: all cores)
#   TESTS=OFF  configure without the tests (GoogleTest not needed)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLUMAWEAVE_TESTS="${TESTS:-ON}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build -j"$jobs" --target "$@"
else
  cmake --build build -j"$jobs"
fi
