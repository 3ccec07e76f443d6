#!/bin/bash
# Output manifest: converts generated frames over a matrix of options and
# records, per case, the exit status, standard output and error (with the
# AMaZE timing and random temporary names masked) and the sha256 of every
# file left in the case's folder. Two builds that produce the same manifest
# behave the same on these frames, byte for byte.
#
#   tools/manifest.sh LUMAWEAVE_BINARY MANIFEST_OUT [SAMPLE_BINARY]
#
# SAMPLE_BINARY defaults to lumaweave-sample beside LUMAWEAVE_BINARY. The
# environment is passed through to every conversion (LUMAWEAVE_THREADS, for
# instance). LUMAWEAVE_MANIFEST_JOBS sets how many cases run at once
# (default 4); the manifest does not depend on it. A stand-in octave that
# only records its arguments comes first on PATH, so that the plot options
# neither wait for a window nor depend on an installed Octave.
set -euo pipefail

if [ "${1:-}" = "--case" ]; then
    # One case: --case WORKDIR NAME FRAMES OPTIONS [SECOND_OPTIONS]
    work=$2 name=$3 frames=$4 opts=$5 second=${6:-}
    dir="$work/cases/$name"
    mkdir -p "$dir"
    cd "$dir"
    # FRAMES: ';'-separated "file:generator arguments" items.
    IFS=';' read -r -a items <<<"$frames"
    files=()
    for item in "${items[@]}"; do
        file=${item%%:*}
        args=${item#*:}
        # shellcheck disable=SC2086
        "$SAMPLE" $args "$file" >/dev/null
        rm -f "${file%.*}.truth"
        files+=("$file")
    done
    run() {
        local rc=0
        # shellcheck disable=SC2086
        "$BINARY" $1 "${files[@]}" >"$work/out.$name.$2" 2>"$work/err.$name.$2" </dev/null || rc=$?
        echo "$rc" >"$work/rc.$name.$2"
    }
    run "$opts" 1
    if [ -n "$second" ]; then
        # A second run over what the first left behind (a rebuild from an
        # embedded original, or skipping an existing output).
        files=()
        for f in *.DNG; do files+=("$f"); done
        run "$second" 2
    fi
    {
        echo "== $name"
        echo "frames: $frames"
        echo "options: $opts"
        [ -n "$second" ] && echo "second: $second"
        for pass in 1 2; do
            [ -f "$work/rc.$name.$pass" ] || continue
            echo "-- run $pass exit $(cat "$work/rc.$name.$pass")"
            echo "-- stdout"
            # The folder of the programs differs between checkouts.
            sed -e 's/^Amaze took .* s$/Amaze took <masked> s/' \
                -e 's/\.lw-[A-Za-z0-9]\{6\}\./.lw-<masked>./g' \
                -e "s|$(dirname "$BINARY")/|<bin>/|g" "$work/out.$name.$pass"
            echo "-- stderr"
            sed -e 's/\.lw-[A-Za-z0-9]\{6\}\./.lw-<masked>./g' "$work/err.$name.$pass"
        done
        echo "-- files"
        find . -type f | LC_ALL=C sort | while read -r f; do
            echo "$(sha256sum <"$f" | cut -d' ' -f1) ${f#./}"
        done
    } >"$work/manifest.$name"
    cd "$work"
    rm -rf "$dir"
    exit 0
fi

if [ $# -lt 2 ]; then
    echo "usage: $0 LUMAWEAVE_BINARY MANIFEST_OUT [SAMPLE_BINARY]" >&2
    exit 2
fi
BINARY=$(readlink -f "$1")
OUT=$2
SAMPLE=$(readlink -f "${3:-$(dirname "$BINARY")/lumaweave-sample}")
export BINARY SAMPLE
[ -x "$BINARY" ] || { echo "$0: $BINARY is not executable" >&2; exit 2; }
[ -x "$SAMPLE" ] || { echo "$0: $SAMPLE is not executable" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaweave-manifest.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/cases"
cat >"$work/bin/octave" <<'EOF'
#!/bin/sh
echo "octave $*" >> octave-calls.txt
EOF
chmod +x "$work/bin/octave"
export PATH="$work/bin:$PATH"

# Frames: seeds, all four line patterns, both colour orders, odd sizes and
# the generator's scenes.
F1="--seed 1 --pattern BBdd --width 614 --height 406 --scene mixed"
F2="--seed 2 --pattern dBBd --gbrg --width 522 --height 346 --scene edges"
F3="--seed 3 --pattern ddBB --width 640 --height 402 --scene patches --ev 2"
F4="--seed 4 --pattern BddB --gbrg --width 598 --height 434 --scene colors"
F5="--seed 5 --pattern BBdd --gbrg --width 482 --height 322 --scene gradient --ev 4"
F6="--seed 6 --pattern dBBd --width 454 --height 298 --scene flat --left 40 --top 16"
F7="--seed 7 --pattern ddBB --gbrg --width 502 --height 346 --scene black"
F8="--seed 8 --pattern BddB --width 512 --height 384 --scene mixed --drift 6 --column-pattern 3"
# Other bodies and bit depths: 12- and 10-bit DNG frames (the latter
# without a maker note, as video frames come), an id no table knows, and a
# 12-bit EOS 5D CR2 at a sensor size dcraw knows the borders of.
B12="$F1 --bits 12"
B10="$F3 --bits 10 --model-id 0"
U1="$F4 --model-id 2147483939"
C5="--seed 9 --pattern BBdd --width 3152 --height 2068 --left 64 --top 12 --scene mixed --bits 12 --model-id 2147484179 --cr2 Canon_EOS_5D"

# name | frames | options | options of a second run (optional)
cases=(
    "default-f1|a.DNG:$F1|"
    "default-f2|a.DNG:$F2|"
    "default-f3|a.DNG:$F3|"
    "default-f4|a.DNG:$F4|"
    "default-f5|a.DNG:$F5|"
    "default-f6|a.DNG:$F6|"
    "default-f7|a.DNG:$F7|"
    "default-f8|a.DNG:$F8|"
    "cr2-name-f1|a.CR2:$F1|"
    "bits12-f1|a.DNG:$B12|"
    "bits10-no-id-f3|a.DNG:$B10|"
    "unknown-id-f4|a.DNG:$U1|"
    "cr2-5d-12bit|a.CR2:$C5|"
    "pattern-BdBd|a.DNG:--seed 9 --pattern BdBd --width 400 --height 300|"
    "pattern-none|a.DNG:--seed 10 --pattern none --width 400 --height 300|"
    "fast-f1|a.DNG:$F1|--fast"
    "fast-f2|a.DNG:$F2|--fast"
    "mean23-f1|a.DNG:$F1|--mean23"
    "mean23-f4|a.DNG:$F4|--mean23"
    "amaze-edge-f2|a.DNG:$F2|--fast --amaze-edge"
    "no-cs-f1|a.DNG:$F1|--no-cs"
    "cs3x3-f1|a.DNG:$F1|--cs3x3"
    "cs5x5-f2|a.DNG:$F2|--cs5x5"
    "cs5x5-f8|a.DNG:$F8|--cs5x5"
    "no-fullres-f1|a.DNG:$F1|--no-fullres"
    "no-fullres-f4|a.DNG:$F4|--no-fullres"
    "no-alias-map-f1|a.DNG:$F1|--no-alias-map"
    "no-stripe-fix-f8|a.DNG:$F8|--no-stripe-fix"
    "fast-then-on-f2|a.DNG:$F2|--fast --fullres --alias-map --stripe-fix --bad-pix --cs2x2"
    "really-bad-pix-f1|a.DNG:$F1|--really-bad-pix"
    "really-bad-pix-f4|a.DNG:$F4|--really-bad-pix"
    "no-bad-pix-f1|a.DNG:$F1|--no-bad-pix"
    "black-bad-pix-f1|a.DNG:$F1|--black-bad-pix"
    "black-bad-pix-f2|a.DNG:$F2|--black-bad-pix --really-bad-pix"
    "wb-graymax-f4|a.DNG:$F4|--wb=graymax"
    "wb-graymed-f1|a.DNG:$F1|--wb=graymed"
    "wb-graymed-f4|a.DNG:$F4|--wb=graymed"
    "wb-exif-f1|a.DNG:$F1|--wb=exif"
    "wb-exif-f2|a.DNG:$F2|--wb=exif"
    "wb-custom-f1|a.DNG:$F1|--wb=1.5,1,2.25"
    "wb-custom-f4|a.DNG:$F4|--wb=2.1,1,1.3"
    "wb-bad-count|a.DNG:$F1|--wb=1,2"
    "wb-bad-zero|a.DNG:$F1|--wb=0,1,1"
    "soft-film-f1|a.DNG:$F1|--soft-film=1.5"
    "soft-film-wb-f4|a.DNG:$F4|--soft-film=2 --wb=2,1,1.5"
    "soft-film-graymed-f5|a.DNG:$F5|--soft-film=3 --wb=graymed"
    "same-levels|a.DNG:$F1;b.DNG:$F3;c.DNG:$F5|--same-levels"
    "same-levels-mean23|a.DNG:$F2;b.DNG:$F4|--same-levels --mean23"
    "batch-no-same-levels|a.DNG:$F1;b.DNG:$F3|"
    "embed-original|a.CR2:$F1|--embed-original|--mean23"
    "embed-original-copy|a.CR2:$F2|--embed-original-copy|"
    "embed-original-dng|a.DNG:$F4|--embed-original|--no-cs"
    "skip-existing|a.CR2:$F1||--skip-existing"
    "compress|a.CR2:$F1|--compress"
    "compress-lossy|a.CR2:$F2|--compress-lossy"
    "debug-blend-f1|a.DNG:$F1|--debug-blend"
    "debug-blend-f2|a.DNG:$F2|--debug-blend --no-fullres"
    "debug-black-f1|a.DNG:$F1|--debug-black"
    "debug-amaze-f2|a.DNG:$F2|--debug-amaze"
    "debug-edge-f1|a.DNG:$F1|--debug-edge"
    "debug-alias-f1|a.DNG:$F1|--debug-alias"
    "debug-rggb-f2|a.DNG:$F2|--debug-rggb"
    "debug-bddb-f1|a.DNG:$F1|--debug-bddb"
    "debug-wb-f1|a.DNG:$F1|--debug-wb"
    "debug-wb-f4|a.DNG:$F4|--debug-wb --wb=graymed"
    "iso-curve-f3|a.DNG:$F3|--iso-curve"
    "mix-curve-f1|a.DNG:$F1|--mix-curve"
    "fullres-curve-f1|a.DNG:$F1|--fullres-curve"
    "unknown-option|a.DNG:$F1|--no-such-option"
)

jobs=${LUMAWEAVE_MANIFEST_JOBS:-4}
for c in "${cases[@]}"; do
    IFS='|' read -r name frames opts second <<<"$c"
    printf '%s\0%s\0%s\0%s\0' "$name" "$frames" "$opts" "$second"
done | xargs -0 -n4 -P"$jobs" bash "$(readlink -f "$0")" --case "$work"

{
    for c in "${cases[@]}"; do
        name=${c%%|*}
        if [ -f "$work/manifest.$name" ]; then
            cat "$work/manifest.$name"
        else
            echo "== $name"
            echo "-- case did not finish"
        fi
    done
} >"$OUT"
echo "manifest: ${#cases[@]} cases written to $OUT"
