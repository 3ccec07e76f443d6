#!/usr/bin/env bash
# Compression benchmark, run by hand (not part of the test suite).
#
# Converts one generated full-size 5920 x 3950 frame, then compresses the
# output with lumaweave-dngpack and prints, from the same run:
#   - the compressed size as a share of the uncompressed output
#   - the wall time of the compression on all cores and on one thread
#   - the entropy of the same-colour left-neighbour differences of the raw
#     samples, in bits per sample, and the size lossless JPEG could reach
#     from it (samples x entropy / 8, plus the rest of the file)
#
# Usage: bench/bench_compress.sh
# Environment: BUILD      build folder (default: <repo>/build)
#              BENCH_DIR  work folder (default: a fresh temporary folder,
#                         removed afterwards); an existing frame there is reused
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
for tool in lumaweave lumaweave-sample lumaweave-dngpack; do
    [ -x "$build/$tool" ] || { echo "missing $build/$tool (build first)" >&2; exit 1; }
done
command -v dcraw >/dev/null || { echo "missing dcraw" >&2; exit 1; }

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
bench_enter_workdir

frame="bench_frame.dng"
output="bench_frame.DNG"
bench_make_frame "$frame"
if [ ! -f "$output" ]; then
    echo "Converting..."
    "$build/lumaweave" "$frame" >conversion.log
fi

seconds() {  # wall time of a command, in seconds
    local start end
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    echo "$start $end" | awk '{ printf "%.3f", $2 - $1 }'
}

rm -f packed.DNG packed1.DNG
all_s=$(seconds "$build/lumaweave-dngpack" -dng1.4 -o packed.DNG "$output")
one_s=$(seconds env LUMAWEAVE_THREADS=1 "$build/lumaweave-dngpack" -dng1.4 -o packed1.DNG "$output")
cmp -s packed.DNG packed1.DNG || { echo "results differ between thread counts" >&2; exit 1; }

plain=$(stat -c %s "$output")
packed=$(stat -c %s packed.DNG)

width=$(dcraw -i -v "$output" | sed -n "s/^Full size: *\([0-9]*\) x.*/\1/p")
bits=$(dcraw -4 -E -c "$output" | tail -c +20 | od -An -v -tu2 --endian=big -w2 | awk -v w="$width" '
{ s = $1; x = n % w; if (x >= 2) { d = s - prev2[x % 2]; h[d]++; count++ } prev2[x % 2] = s; n++ }
END { e = 0; for (d in h) { p = h[d] / count; e -= p * log(p) / log(2) } printf "%.2f", e }')
samples=$(dcraw -i -v "$output" | sed -n "s/^Full size: *\([0-9]*\) x \([0-9]*\).*/\1 \2/p" | awk '{ print $1 * $2 }')

awk -v plain="$plain" -v packed="$packed" -v all_s="$all_s" -v one_s="$one_s" -v bits="$bits" -v n="$samples" '
BEGIN {
    raw = n * 2; rest = plain - raw; reach = rest + n * bits / 8
    printf "Uncompressed    : %.1f MB (raw image %.1f MB)\n", plain / 1e6, raw / 1e6
    printf "Compressed      : %.1f MB, %.1f %% of the uncompressed file (target: at most 65 %%)\n", packed / 1e6, 100 * packed / plain
    printf "Residual entropy: %.2f bits per sample, lossless JPEG could reach about %.1f %%\n", bits, 100 * reach / plain
    printf "Time            : %.2f s on all cores (target: at most 0.5 s), %.2f s on one thread\n", all_s, one_s
}'
