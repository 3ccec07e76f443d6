#!/bin/bash
# Converts a file list with GNU parallel, on this machine or on several
# hosts that share the folder, then runs the level pass once when every
# chunk succeeded:
#
#   scripts/parallel/convert.sh [PARALLEL OPTIONS] -- LIST [LUMAWEAVE OPTIONS]
#
# e.g. on three hosts, one lumaweave per host at a time, 50 files per run
# (so that each run overlaps its files and uses all the host's cores):
#   scripts/parallel/convert.sh --slf hosts.txt -j1 -N50 -- frames.txt --compress
# or on this machine, two runs at once:
#   scripts/parallel/convert.sh -j2 -N50 -- frames.txt
# LIST holds one input name per line, relative to this folder, which must be
# the same path on every host; lumaweave and lumaweave-levels must be on
# every host's PATH.
set -euo pipefail

parallel_opts=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do parallel_opts+=("$1"); shift; done
if [ $# -lt 2 ]; then
    echo "usage: convert.sh [PARALLEL OPTIONS] -- LIST [LUMAWEAVE OPTIONS]" >&2
    exit 1
fi
shift
list=$1
shift
[ -r "$list" ] || { echo "cannot read the file list $list" >&2; exit 1; }
for opt in "$@"; do
    case $opt in -*) ;; *) echo "convert.sh: not an option: $opt" >&2; exit 1 ;; esac
done

# A name starting with '-' would read as an option.
grep -v '^$' "$list" | sed 's|^-|./-|' |
    parallel --will-cite --wd "$PWD" "${parallel_opts[@]}" lumaweave "$@"
grep -v '^$' "$list" | sed 's/...$/DNG/' | lumaweave-levels --skip-missing --files-from=-
