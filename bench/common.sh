# Shared by the benchmarks: the work folder and the full-size sample frame.
# Source it after setting $build (the folder holding lumaweave-sample).

# Enters $BENCH_DIR (created if missing), or a fresh temporary folder that is
# removed on exit.
bench_enter_workdir() {
    if [ -n "${BENCH_DIR:-}" ]; then
        work="$BENCH_DIR"
        mkdir -p "$work"
    else
        work="$(mktemp -d "${TMPDIR:-/tmp}/lumaweave-bench.XXXXXX")"
        trap 'rm -rf "$work"' EXIT
    fi
    cd "$work"
}

# Generates a frame as $1 unless it is already there: full size (5920 x
# 3950), or BENCH_FRAME_SIZE=WIDTHxHEIGHT; further arguments go to the
# sample generator (--cr2 MODEL).
bench_make_frame() {
    local name="$1" size="${BENCH_FRAME_SIZE:-5920x3950}"
    shift
    if [ ! -f "$name" ]; then
        echo "Generating a ${size%x*} x ${size#*x} frame..."
        "$build/lumaweave-sample" --width "${size%x*}" --height "${size#*x}" --scene mixed --seed 1 "$@" "$name" \
            >/dev/null
    fi
}

# Exits with a message unless every named program is on PATH (or, given as
# a path, executable).
bench_require() {
    local prog
    for prog in "$@"; do
        if [[ "$prog" == */* ]]; then
            [ -x "$prog" ] || { echo "missing $prog (build first: scripts/build.sh lumaweave lumaweave-sample)" >&2; exit 1; }
        else
            command -v "$prog" >/dev/null || { echo "missing $prog" >&2; exit 1; }
        fi
    done
}

# "seconds peak_kb" of a command whose processes run side by side: the peak
# is the largest sum of the resident sizes of its process group, sampled.
sampled() {
    local tag="$1"
    shift
    local start end peak=0 kb pgid
    start="$(date +%s.%N)"
    setsid "$@" >"$tag.log" 2>&1 &
    pgid=$!
    while kill -0 "$pgid" 2>/dev/null; do
        kb="$(ps -o rss= -g "$pgid" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')"
        [ "$kb" -gt "$peak" ] && peak="$kb"
        sleep 0.2
    done
    wait "$pgid" || { echo "$tag failed, see $work/$tag.log" >&2; exit 1; }
    end="$(date +%s.%N)"
    awk -v a="$start" -v b="$end" -v kb="$peak" 'BEGIN { printf "%.2f %d\n", b - a, kb }'
}
