#!/usr/bin/env bash
# Conversion benchmark, run by hand (not part of the test suite).
#
# Generates one full-size 5920 x 3950 interlaced-ISO frame with the sample
# generator and prints, from the same run:
#   - the floor: wall time of the outside programs a conversion cannot avoid
#     (the two dcraw runs and the two exiftool runs of a default conversion:
#     model id, and the metadata copy onto a copy of the output)
#   - one conversion with all cores (LUMAWEAVE_THREADS unset) and one with
#     LUMAWEAVE_THREADS=1: wall time, peak resident memory, ratio to the floor
#   - unless BENCH_BATCH=0: 15 copies of the frame converted in one run, and
#     the same 15 as single-file runs through `xargs -P 15`: wall time,
#     frames per minute and peak resident memory (for xargs the largest sum
#     of the resident sizes of all its runs at one moment, sampled every
#     0.2 s). Skipped when 15 times the single-frame peak does not fit in the
#     available memory or in BENCH_MAX_MEM_GB.
#
# Usage: bench/bench_convert.sh
# Environment: BUILD   build folder holding lumaweave and lumaweave-sample
#                      (default: <repo>/build)
#              BENCH_DIR  work folder (default: a fresh temporary folder,
#                      removed afterwards); an existing frame there is reused
#              BENCH_BATCH  0: skip the 15-frame part (default 1)
#              BENCH_CR2  1: the frame is a CR2 (an EOS 5D Mark III file)
#                      instead of a DNG
#              BENCH_MAX_MEM_GB  memory the 15-frame part may need (default 12)
#              BENCH_XARGS_BUILD  build folder whose lumaweave makes the
#                      single-file runs through xargs (default: BUILD), to
#                      compare one run with an earlier build's single runs
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
lumaweave="$build/lumaweave"
xargs_lumaweave="${BENCH_XARGS_BUILD:-$build}/lumaweave"
sample="$build/lumaweave-sample"
batch="${BENCH_BATCH:-1}"
max_mem_gb="${BENCH_MAX_MEM_GB:-12}"
batch_count=15

if [ ! -x /usr/bin/time ]; then
    # GNU time gives the peak resident memory; Debian ships it as "time".
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        apt-get install -y time >/dev/null
    fi
fi

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
bench_require "$lumaweave" "$sample" dcraw exiftool /usr/bin/time xargs ps
bench_enter_workdir

if [ "${BENCH_CR2:-0}" = 1 ]; then
    frame="bench_frame.CR2"
    bench_make_frame "$frame" --cr2 "EOS 5D Mark III"
else
    frame="bench_frame.dng"
    bench_make_frame "$frame"
fi
output="bench_frame.DNG"   # the input name with its last three letters replaced

# Wall time in seconds of one command (its output discarded).
wall() {
    local t
    t="$(mktemp)"
    /usr/bin/time -f %e -o "$t" "$@" >/dev/null 2>&1 || true
    cat "$t"
    rm -f "$t"
}

# "seconds peak_kb" of a command run under /usr/bin/time -v (log in $1.log).
# Peak is the largest resident size of the command or of any one child.
timed() {
    local tag="$1"
    shift
    /usr/bin/time -v -o "$tag.time" "$@" >"$tag.log" 2>&1 || {
        echo "$tag failed, see $work/$tag.log" >&2
        [ -n "${BENCH_DIR:-}" ] || cat "$tag.log" >&2
        exit 1
    }
    local elapsed kb
    elapsed="$(sed -n 's/.*Elapsed (wall clock) time.*: //p' "$tag.time")"
    kb="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tag.time")"
    echo "$elapsed" | awk -F: -v kb="$kb" '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f %d\n", s, kb }'
}

# The floor, timed on the same file in this run.
dcraw_info="$(wall dcraw -v -i -t 0 "$frame")"
dcraw_data="$(wall sh -c 'exec dcraw -4 -E -c -t 0 "$1" >/dev/null' sh "$frame")"
exif_id="$(wall exiftool -CanonModelID -b "$frame")"

echo "Converting with all cores..."
rm -f "$output"
read -r all_s all_kb <<<"$(unset LUMAWEAVE_THREADS; timed all_cores "$lumaweave" "$frame")"
[ -n "$all_kb" ] || exit 1

cp "$output" copy_target.DNG
exif_copy="$(wall exiftool -tagsFromFile "$frame" -all:all -xmp:subject=Twingain "-UniqueCameraModel<Model" \
    copy_target.DNG -overwrite_original -q)"
rm -f copy_target.DNG

echo "Converting with one thread..."
rm -f "$output"
read -r one_s one_kb <<<"$(LUMAWEAVE_THREADS=1 timed one_thread "$lumaweave" "$frame")"
[ -n "$one_kb" ] || exit 1

awk -v a="$all_s" -v akb="$all_kb" -v o="$one_s" -v okb="$one_kb" -v d1="$dcraw_info" -v d2="$dcraw_data" \
    -v e1="$exif_id" -v e2="$exif_copy" -v cpus="$(nproc)" '
BEGIN {
    dcraw = d1 + d2; floor = dcraw + e1 + e2
    printf "dcraw runs      : %.2f s (size query %.2f s, samples %.2f s)\n", dcraw, d1, d2
    printf "exiftool runs   : %.2f s (model id %.2f s, metadata copy %.2f s)\n", e1 + e2, e1, e2
    printf "Floor           : %.2f s (the dcraw and exiftool runs)\n", floor
    printf "All cores (%d)  : %.2f s wall, %.0f MB peak memory", cpus, a, akb / 1024
    if (floor > 0) printf ", %.1f x the floor (target: at most 1.3)", a / floor
    printf "\n"
    printf "One thread      : %.2f s wall, %.0f MB peak memory", o, okb / 1024
    if (floor > 0) printf ", %.1f x the floor", o / floor
    printf "\n"
    printf "Peak memory     : target at most 500 MB at any thread count\n"
}'

[ "$batch" = 0 ] && exit 0

peak_kb=$(( all_kb > one_kb ? all_kb : one_kb ))
need_kb=$(( peak_kb * batch_count ))
avail_kb="$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)"
limit_kb=$(( max_mem_gb * 1024 * 1024 ))
if [ "$need_kb" -gt "$avail_kb" ] || [ "$need_kb" -gt "$limit_kb" ]; then
    awk -v n="$need_kb" -v a="$avail_kb" -v l="$limit_kb" 'BEGIN {
        printf "Batch           : skipped, %d single-file runs side by side would need about %.1f GB (available %.1f GB, limit %.1f GB)\n",
            '"$batch_count"', n / 1048576, a / 1048576, l / 1048576 }'
    exit 0
fi

# Copies, not links: a run holds each input it converts, and a link of a
# file held by another run (or by the previous file's last steps) is busy.
names=()
for i in $(seq -w 1 "$batch_count"); do
    cp "$frame" "batch_$i.dng"
    names+=("batch_$i.dng")
done

echo "Converting $batch_count frames in one run..."
rm -f batch_*.DNG
# Summed over the run and its programs, as for xargs below.
read -r run_s run_kb <<<"$(sampled one_run "$lumaweave" "${names[@]}")"
[ -n "$run_kb" ] || exit 1

echo "Converting $batch_count frames as single-file runs through xargs -P $batch_count..."
rm -f batch_*.DNG
read -r xargs_s xargs_kb <<<"$(sampled xargs_runs sh -c 'printf "%s\n" "$@" | xargs -P '"$batch_count"' -n 1 "'"$xargs_lumaweave"'"' sh "${names[@]}")"
[ -n "$xargs_kb" ] || exit 1
rm -f batch_*.DNG batch_*.dng

awk -v n="$batch_count" -v who="$xargs_lumaweave" -v r="$run_s" -v rkb="$run_kb" -v x="$xargs_s" -v xkb="$xargs_kb" '
BEGIN {
    printf "One run         : %.2f s wall, %.1f frames/min, %.0f MB peak memory (sum over its programs)\n", r, 60 * n / r, rkb / 1024
    printf "xargs -P %d     : %.2f s wall, %.1f frames/min, %.0f MB peak memory (sum over the runs; %s)\n", n, x, 60 * n / x, xkb / 1024, who
    printf "Batch target    : one run at least as fast as xargs, at most a fifth of its memory (%.0f MB)\n", xkb / 5 / 1024
}'
