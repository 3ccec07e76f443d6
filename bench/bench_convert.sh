#!/usr/bin/env bash
# Conversion benchmark, run by hand (not part of the test suite).
#
# Generates one full-size 5920 x 3950 interlaced-ISO frame with the sample
# generator, converts it with default options and prints, from the same run:
#   - wall time and peak memory of the whole conversion (/usr/bin/time -v)
#   - wall time of the two dcraw runs a conversion makes, alone
#   - wall time of the two exiftool runs of a default conversion (model id,
#     and the metadata copy onto a copy of the output)
#   - the ratios of the conversion to those outside-program times
#
# Usage: bench/bench_convert.sh
# Environment: BUILD   build folder holding lumaweave and lumaweave-sample
#                      (default: <repo>/build)
#              BENCH_DIR  work folder (default: a fresh temporary folder,
#                      removed afterwards); an existing frame there is reused
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
lumaweave="$build/lumaweave"
sample="$build/lumaweave-sample"

for tool in "$lumaweave" "$sample"; do
    if [ ! -x "$tool" ]; then
        echo "missing $tool (build first: cmake -S $root -B $build && make -C $build lumaweave lumaweave-sample)" >&2
        exit 1
    fi
done
for prog in dcraw exiftool /usr/bin/time; do
    command -v "$prog" >/dev/null || { echo "missing $prog" >&2; exit 1; }
done

if [ -n "${BENCH_DIR:-}" ]; then
    work="$BENCH_DIR"
    mkdir -p "$work"
else
    work="$(mktemp -d "${TMPDIR:-/tmp}/lumaweave-bench.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
fi
cd "$work"

frame="bench_frame.dng"
output="bench_frame.DNG"   # the input name with its last three letters replaced

if [ ! -f "$frame" ]; then
    echo "Generating a 5920 x 3950 frame..."
    "$sample" --width 5920 --height 3950 --scene mixed --seed 1 "$frame" >/dev/null
fi

# Wall time in seconds of one command (its output discarded).
wall() {
    local t
    t="$(mktemp)"
    /usr/bin/time -f %e -o "$t" "$@" >/dev/null 2>&1 || true
    cat "$t"
    rm -f "$t"
}

rm -f "$output"
echo "Converting with default options..."
/usr/bin/time -v -o conversion.time "$lumaweave" "$frame" >conversion.log 2>&1 || {
    echo "conversion failed, see $work/conversion.log" >&2
    [ -n "${BENCH_DIR:-}" ] || cat conversion.log >&2
    exit 1
}
elapsed="$(sed -n 's/.*Elapsed (wall clock) time.*: //p' conversion.time)"
peak_kb="$(sed -n 's/.*Maximum resident set size (kbytes): //p' conversion.time)"
# h:mm:ss or m:ss(.cc) to seconds
convert_s="$(echo "$elapsed" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }')"

dcraw_info="$(wall dcraw -v -i -t 0 "$frame")"
dcraw_data="$(wall sh -c 'exec dcraw -4 -E -c -t 0 "$1" >/dev/null' sh "$frame")"

exif_id="$(wall exiftool -CanonModelID -b "$frame")"
if [ -f "$output" ]; then
    cp "$output" copy_target.DNG
else
    cp "$frame" copy_target.DNG
fi
exif_copy="$(wall exiftool -tagsFromFile "$frame" -all:all -xmp:subject=Twingain "-UniqueCameraModel<Model" \
    copy_target.DNG -overwrite_original -q)"
rm -f copy_target.DNG

awk -v c="$convert_s" -v kb="$peak_kb" -v d1="$dcraw_info" -v d2="$dcraw_data" -v e1="$exif_id" -v e2="$exif_copy" '
BEGIN {
    dcraw = d1 + d2; tools = dcraw + e1 + e2
    printf "Conversion      : %.2f s wall, %.0f MB peak memory\n", c, kb / 1024
    printf "dcraw runs      : %.2f s (size query %.2f s, samples %.2f s)\n", dcraw, d1, d2
    printf "exiftool runs   : %.2f s (model id %.2f s, metadata copy %.2f s)\n", e1 + e2, e1, e2
    if (dcraw > 0) printf "Ratio           : %.1f x the dcraw runs\n", c / dcraw
    if (tools > 0) printf "Ratio           : %.1f x the dcraw and exiftool runs (target: at most 10)\n", c / tools
    printf "Peak memory     : %.2f GB (target: at most 1.5)\n", kb / 1048576
}'
