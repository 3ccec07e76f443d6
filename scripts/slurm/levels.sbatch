#!/bin/bash
#SBATCH --job-name=lumaweave-levels
#SBATCH --output=lumaweave-levels-%j.out
# The level pass over every output of a file list, once all shares are
# converted:
#
#   sbatch --dependency=afterok:ARRAY_JOB scripts/slurm/levels.sbatch LIST
#
# The output names follow lumaweave's rule (last three characters -> DNG);
# inputs rejected as not interlaced have none and are passed over. Fails
# (status 2) when an output cannot be read or rewritten.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: sbatch --dependency=afterok:JOB levels.sbatch LIST" >&2
    exit 1
fi
[ -r "$1" ] || { echo "cannot read the file list $1" >&2; exit 1; }
grep -v '^$' "$1" | sed 's/...$/DNG/' | lumaweave-levels --skip-missing --files-from=-
