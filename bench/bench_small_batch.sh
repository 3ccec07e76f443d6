#!/usr/bin/env bash
# Small-frame batch benchmark, run by hand (not part of the test suite).
#
# Generates one 1920 x 1080 interlaced-ISO frame with the sample generator,
# copies it BENCH_FRAMES times (60 by default) and converts the copies
#   - in one run of lumaweave, and
#   - unless BENCH_XARGS=0, as single-file runs through `xargs -P 15`,
# alternately, BENCH_ROUNDS times (3 by default). Prints every round and the
# medians: wall time, frames per minute and peak memory (the largest sum of
# the resident sizes of all processes of the run, or of all xargs runs, at
# one moment, sampled every 0.2 s).
#
# Usage: bench/bench_small_batch.sh
# Environment: BUILD   build folder holding lumaweave and lumaweave-sample
#                      (default: <repo>/build)
#              BENCH_DIR  work folder (default: a fresh temporary folder,
#                      removed afterwards); an existing frame there is reused
#              BENCH_FRAMES  frames per batch (default 60)
#              BENCH_ROUNDS  rounds of both kinds (default 3)
#              BENCH_XARGS_BUILD  build folder whose lumaweave makes the
#                      single-file runs (default: BUILD)
#              BENCH_XARGS  0: the one run only (default 1)
#              BENCH_SIZE  frame size WIDTHxHEIGHT (default 1920x1080;
#                      5920x3950 with BENCH_FRAMES=15 is the full-size batch)
#              BENCH_EXT  dng (default): inputs small_NN.dng, outputs beside
#                      them; DNG: inputs named as cameras and recorders name
#                      them, small_NN.DNG, converted in place (copied afresh
#                      before every run)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
lumaweave="$build/lumaweave"
xargs_lumaweave="${BENCH_XARGS_BUILD:-$build}/lumaweave"
sample="$build/lumaweave-sample"
frames="${BENCH_FRAMES:-60}"
rounds="${BENCH_ROUNDS:-3}"
use_xargs="${BENCH_XARGS:-1}"
size="${BENCH_SIZE:-1920x1080}"
ext="${BENCH_EXT:-dng}"
case "$ext" in
    dng | DNG) ;;
    *) echo "BENCH_EXT must be dng or DNG" >&2; exit 2 ;;
esac
parallel_runs=15

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
bench_require "$lumaweave" "$xargs_lumaweave" "$sample" dcraw exiftool xargs ps setsid
bench_enter_workdir

frame="frame_$size.dng"
BENCH_FRAME_SIZE="$size" bench_make_frame "$frame" --no-truth
# Copies, not links: a run holds each input it converts, and links of one
# file would wait for each other.
names=()
for i in $(seq -w 1 "$frames"); do
    [ "$ext" = DNG ] || cmp -s "$frame" "small_$i.dng" || cp "$frame" "small_$i.dng"
    names+=("small_$i.$ext")
done
# Before every run: no outputs of the last one, or (converted in place)
# the inputs as they were.
prepare() {
    if [ "$ext" = DNG ]; then
        for n in "${names[@]}"; do cp "$frame" "$n"; done
    else
        rm -f small_*.DNG
    fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_s=() run_kb=() xargs_s=() xargs_kb=()
for round in $(seq 1 "$rounds"); do
    prepare
    read -r s kb <<<"$(sampled one_run "$lumaweave" "${names[@]}")"
    run_s+=("$s") run_kb+=("$kb")
    prepare
    if [ "$use_xargs" = 0 ]; then
        s=1 kb=0
    else
        read -r s kb <<<"$(sampled xargs_runs sh -c 'printf "%s\n" "$@" | xargs -P '"$parallel_runs"' -n 1 "'"$xargs_lumaweave"'"' sh "${names[@]}")"
    fi
    xargs_s+=("$s") xargs_kb+=("$kb")
    prepare
    awk -v r="$round" -v n="$frames" -v a="${run_s[-1]}" -v akb="${run_kb[-1]}" -v x="${xargs_s[-1]}" -v xkb="${xargs_kb[-1]}" \
        -v on="$use_xargs" '
    BEGIN { printf "Round %d         : one run %.1f frames/min, %.0f MB", r, 60 * n / a, akb / 1024
            if (on != 0) printf "; xargs %.1f frames/min, %.0f MB", 60 * n / x, xkb / 1024
            printf "\n" }'
done

ms="$(printf '%s\n' "${run_s[@]}" | median)"
mkb="$(printf '%s\n' "${run_kb[@]}" | median)"
xs="$(printf '%s\n' "${xargs_s[@]}" | median)"
xkb="$(printf '%s\n' "${xargs_kb[@]}" | median)"
awk -v n="$frames" -v p="$parallel_runs" -v r="$rounds" -v a="$ms" -v akb="$mkb" -v x="$xs" -v xkb="$xkb" -v who="$xargs_lumaweave" \
    -v on="$use_xargs" '
BEGIN {
    printf "One run         : %.2f s wall, %.1f frames/min, %.0f MB peak memory (median of %d, sum over its programs)\n",
           a, 60 * n / a, akb / 1024, r
    if (on == 0) exit
    printf "xargs -P %d     : %.2f s wall, %.1f frames/min, %.0f MB peak memory (median of %d, sum over the runs; %s)\n",
           p, x, 60 * n / x, xkb / 1024, r, who
    printf "Batch target    : one run at least as fast as xargs, at most a fifth of its memory (%.0f MB)\n", xkb / 5 / 1024
}'
