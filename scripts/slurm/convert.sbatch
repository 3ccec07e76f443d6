#!/bin/bash
#SBATCH --job-name=lumaweave
#SBATCH --output=lumaweave-%A_%a.out
# One share of a file list, as one task of a job array:
#
#   sbatch --array=0-2 -c 16 scripts/slurm/convert.sbatch LIST [LUMAWEAVE OPTIONS]
#
# LIST holds one input name per line (relative names from the folder sbatch
# was called in). Task k of N converts lines k*L/N up to (k+1)*L/N - 1 with
# one lumaweave run (several when the share does not fit on one command
# line). N is LUMAWEAVE_SHARDS when set, so that a re-run of one task with
# --array=k keeps its share; otherwise the array's task count. The task fails
# when a file of its share failed, which keeps a dependent level pass from
# running. Do not give --same-levels here: the level pass runs once over
# every share (scripts/slurm/levels.sbatch).
set -euo pipefail

if [ $# -lt 1 ]; then
    echo "usage: sbatch --array=0-N convert.sbatch LIST [LUMAWEAVE OPTIONS]" >&2
    exit 1
fi
list=$1
shift
[ -r "$list" ] || { echo "cannot read the file list $list" >&2; exit 1; }
for opt in "$@"; do
    # Anything else would be converted as one more file.
    case $opt in -*) ;; *) echo "lumaweave-shard: not an option: $opt" >&2; exit 1 ;; esac
done

shards=${LUMAWEAVE_SHARDS:-${SLURM_ARRAY_TASK_COUNT:-1}}
task=${SLURM_ARRAY_TASK_ID:-0}
if ! [[ $shards =~ ^[1-9][0-9]*$ && $task =~ ^[0-9]+$ ]] || [ "$task" -ge "$shards" ]; then
    echo "lumaweave-shard: task $task is not one of $shards shares (set LUMAWEAVE_SHARDS)" >&2
    exit 1
fi

mapfile -t names < <(grep -v '^$' "$list")
count=${#names[@]}
first=$((task * count / shards))
end=$(((task + 1) * count / shards))

# Without an affinity mask of the task's own (TaskPlugin=task/none), every
# CPU of the node would look free: keep to the CPUs Slurm gave the task.
if [ -z "${LUMAWEAVE_THREADS:-}" ] && [ -n "${SLURM_CPUS_PER_TASK:-}" ] &&
    [ "$(nproc)" -gt "$SLURM_CPUS_PER_TASK" ]; then
    export LUMAWEAVE_THREADS=$SLURM_CPUS_PER_TASK
fi
echo "lumaweave-shard: task $task of $shards: $((end - first)) of $count files," \
    "LUMAWEAVE_THREADS=${LUMAWEAVE_THREADS:-all CPUs of the task}" >&2
[ "$end" -gt "$first" ] || exit 0

# Names are handed over one per line, as separate arguments; a name starting
# with '-' would read as an option.
for ((i = first; i < end; i++)); do
    name=${names[i]}
    [[ $name == -* ]] && name=./$name
    printf '%s\n' "$name"
done | xargs -d '\n' -r lumaweave "$@"
