#!/bin/bash
# Installs what is missing, builds, generates a sample interlaced-ISO frame
# and converts it: sample/sample.dng is converted into sample/sample.DNG.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
mkdir -p sample
./build/lumaweave-sample sample/sample.dng
./build/lumaweave sample/sample.dng
