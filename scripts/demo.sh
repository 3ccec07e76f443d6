#!/bin/bash
# The quick first run: installs only what converting needs if missing,
# builds only the programs (not the tests), generates a sample
# interlaced-ISO frame and converts it: sample/sample.dng becomes
# sample/sample.DNG.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --convert
TESTS="${TESTS:-OFF}" bash scripts/build.sh lumaweave lumaweave-sample lumaweave-dngpack
mkdir -p sample
./build/lumaweave-sample sample/sample.dng
./build/lumaweave sample/sample.dng
