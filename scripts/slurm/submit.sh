#!/bin/bash
# Converts a file list on a Slurm cluster in SHARDS array tasks, then runs
# the level pass once, only when every task succeeded:
#
#   scripts/slurm/submit.sh [SBATCH OPTIONS --] LIST SHARDS [LUMAWEAVE OPTIONS]
#
# e.g. scripts/slurm/submit.sh -c 16 -p photo -- frames.txt 20 --compress
# SBATCH OPTIONS go to the conversion array (give it -c, the CPUs of each
# task). Prints the two job ids. The level job depends on the array with
# afterok and is cancelled by Slurm when a task fails.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
sbatch_opts=()
for arg in "$@"; do
    if [ "$arg" = "--" ]; then
        while [ "$1" != "--" ]; do sbatch_opts+=("$1"); shift; done
        shift
        break
    fi
done
if [ $# -lt 2 ] || ! [[ $2 =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: submit.sh [SBATCH OPTIONS --] LIST SHARDS [LUMAWEAVE OPTIONS]" >&2
    exit 1
fi
list=$1 shards=$2
shift 2
[ -r "$list" ] || { echo "submit.sh: cannot read $list" >&2; exit 1; }

array=$(sbatch --parsable --array=0-$((shards - 1)) --export=ALL,LUMAWEAVE_SHARDS="$shards" \
    "${sbatch_opts[@]}" "$here/convert.sbatch" "$list" "$@")
array=${array%%;*}
levels=$(sbatch --parsable --dependency=afterok:"$array" --kill-on-invalid-dep=yes \
    "$here/levels.sbatch" "$list")
levels=${levels%%;*}
echo "conversion job $array ($shards tasks), level pass job $levels"
