// Small hand-built frames for the reconstruction stages: a frame state of
// the test's own whose record describes a w x h 20-bit working buffer, the
// stage images allocated, BBdd rows, the EV tables for black 2048 and white
// 15000 (14-bit); default options and a recording diagnostics sink, and the
// stage context over them.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/reconstruct.h"
#include "reconstruct/stage_images.h"
#include "support/recording_sink.h"
#include "support/frames.h"
#include "support/test_support.h"

// What the last black adjustment in a test returned.
static const int32_t black20 = 2048 * 64;
static const int32_t white20 = 15000 * 64;
// Clip level of a bright exposure matched 3 EV down onto the dark one.
static const int32_t bright_clip20 = black20 + 64 * (15000 - 2048) / 8;

// 20-bit value x units (14-bit scale) above black.
static inline int32_t above(double x) { return (int32_t)(black20 + 64 * x); }

// EV above black of a 20-bit value, computed directly (not from the tables).
static inline double ev_above(double v) {
    double x = v / 64.0 - black20 / 64.0;
    return x >= 0 ? log2(1 + x) : -log2(1 - x);
}

static inline void build_tables_once() {
    static bool built = false;
    if (built) return;
    build_ev_tables(black20, white20);
    stage_fixture s;
    build_fullres_curve(&s.ctx, black20 / 64.0);
    built = true;
}

struct recon_frame : stage_fixture {
    int w = 0, h = 0;
    std::vector<int32_t> working;
    std::vector<uint16_t> out16;
    stage_images& images = frame.images;
    size_t at(int x, int y) const { return (size_t)y * w + x; }
};

// Describes a frame with the given borders; the stage images are zero.
static inline void setup_frame(recon_frame& f, int w, int h, int left = 0, int top = 0) {
    build_tables_once();
    f.w = w;
    f.h = h;
    f.working.assign((size_t)w * h, black20);
    f.out16.assign((size_t)w * (h + 1), 0);
    raw_info_record& raw = f.frame.raw;
    describe_raw_frame(&raw, f.working.data(), w, h, left, top);
    raw.black_level = black20;
    raw.white_level = white20;
    int pattern[4] = {1, 1, 0, 0};
    memcpy(f.frame.is_bright, pattern, sizeof pattern);
    iso_levels_record& levels = f.frame.levels;
    memset(&levels, 0, sizeof levels);
    levels.white_dark = 15000;
    levels.white_bright = 15000;
    levels.noise_min = 64;
    levels.ev_difference = 3;
    levels.dr_dark = 11;
    levels.bright_clip = above(15000 / 8.0);
    free_stage_images(&f.frame.images);
    alloc_stage_images(&f.frame.images, w, h);
}

static inline void fill(int32_t* image, const recon_frame& f, int32_t v) {
    for (size_t i = 0; i < (size_t)f.w * f.h; i++) image[i] = v;
}
