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

# Generates the full-size 5920 x 3950 frame as $1 unless it is already there.
bench_make_frame() {
    if [ ! -f "$1" ]; then
        echo "Generating a 5920 x 3950 frame..."
        "$build/lumaweave-sample" --width 5920 --height 3950 --scene mixed --seed 1 "$1" >/dev/null
    fi
}
