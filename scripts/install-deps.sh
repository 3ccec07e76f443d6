#!/bin/bash
# Installs what lumaweave needs to build, run and test on Debian, if missing.
# With --convert: only what building the programs and converting needs
# (compiler, CMake, the JSON headers, dcraw, exiftool).
set -euo pipefail

convert=(
  g++ cmake make            # build
  nlohmann-json3-dev        # JSON of --report (build)
  dcraw                     # raw decoding (runtime)
  libimage-exiftool-perl    # exiftool: camera id, metadata (runtime)
)
tests=(
  libgtest-dev              # tests
  octave                    # diagnostic plots (optional at runtime, used by the tests)
  gnuplot-nox ghostscript fonts-freefont-otf  # octave prints plots to PNG without a display
  libraw-bin                # a second raw reader, used by the tests
  darktable rawtherapee     # raw converters that render compressed outputs in the tests (about 20 s to install)
  man-db groff-base         # man -l shows the installed manual page in the tests
  util-linux                # script: runs the program under a pseudo-terminal in the tests
  parallel                  # GNU parallel: the many-machines recipe (scripts/parallel) and its test
  slurm-wlm munge           # Slurm: the job-array scripts (scripts/slurm), tested on a cluster the test starts
)

packages=("${convert[@]}")
[ "${1:-}" = "--convert" ] || packages+=("${tests[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
