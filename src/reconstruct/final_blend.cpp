// Final blend of the full- and half-resolution images in EV, its noise
// report, the black adjustment and the dithered conversion to 16 bits.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/iso_levels.h"
#include "core/image_memory.h"
#include "core/parallel.h"
#include "core/report.h"
#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/picture.h"
#include "reconstruct/reconstruct.h"

// Standard deviation of the left-border region used for both noise figures.
static double border_noise(const raw_info_record* raw) {
    double mean, stdev;
    compute_black_noise(raw, raw->active_area.x1 - 8, raw->active_area.y1 + 20, raw->active_area.y2 - 20, 1, &mean,
                        &stdev, raw_get_pixel32);
    return stdev;
}

// Row bodies of the loops below take their inputs as plain arguments: a
// value reached through a lambda's captured reference would be reloaded after
// every store into the image, which slows the one-thread run.
static inline uint16_t overexposed_mark(int32_t bright, int32_t dark, int32_t clip, int32_t white20) {
    return (bright >= clip || dark >= white20) ? 100 : 0;
}

// Marks of one row, from the images themselves.
static void mark_row(const int32_t* bright, const int32_t* dark, int32_t clip, int32_t white20, int w, int y,
                     uint16_t* out) {
    size_t row = (size_t)y * w;
    for (int x = 0; x < w; x++) out[x] = overexposed_mark(bright[row + x], dark[row + x], clip, white20);
}

// Rows y0 .. y1 - 1 of the smoothed map. The marks of the rows around each
// row are worked out in a three-row ring of the worker's own, so the map
// needs no copy of itself and workers never read each other's rows.
static void overexposed_rows(const int32_t* bright, const int32_t* dark, int32_t clip, int32_t white20,
                             uint16_t* overexposed, uint16_t* ring, int w, int h, int y0, int y1) {
    uint16_t* rows[3] = {ring, ring + w, ring + 2 * (size_t)w};
    int have = -10;  // the ring holds the marks of rows have - 1 .. have + 1
    for (int y = y0; y < y1; y++) {
        uint16_t* out = overexposed + (size_t)y * w;
        if (y < 3 || y > h - 4) {
            mark_row(bright, dark, clip, white20, w, y, out);
            continue;
        }
        if (have == y - 1) {
            uint16_t* t = rows[0];
            rows[0] = rows[1];
            rows[1] = rows[2];
            rows[2] = t;
            mark_row(bright, dark, clip, white20, w, y + 1, rows[2]);
        } else {
            for (int k = 0; k < 3; k++) mark_row(bright, dark, clip, white20, w, y - 1 + k, rows[k]);
        }
        have = y;
        const uint16_t *up = rows[0], *mid = rows[1], *down = rows[2];
        for (int x = 0; x < 3 && x < w; x++) out[x] = mid[x];
        for (int x = 3; x <= w - 4; x++) {
            int32_t sa = mid[x - 1] + mid[x + 1] + up[x] + down[x];
            int32_t sb = up[x - 1] + up[x + 1] + down[x - 1] + down[x + 1];
            out[x] = (uint16_t)(mid[x] + (sa * 820 >> 10) + (sb * 657 >> 10));
        }
        for (int x = w - 3 > 3 ? w - 3 : 3; x < w; x++) out[x] = mid[x];
    }
}

static void build_overexposure_map(frame_state* frame) {
    int w = frame->raw.width, h = frame->raw.height;
    size_t n = (size_t)w * h;
    int32_t clip = frame->levels.bright_clip;
    int32_t white20 = frame->raw.white_level;
    const int32_t* dark = frame->images.dark;
    const int32_t* bright = frame->images.bright;
    image_free(frame->images.overexposed);  // a map left from an earlier blend of the same file
    uint16_t* overexposed = (uint16_t*)image_alloc(n * sizeof(uint16_t));
    frame->images.overexposed = overexposed;
    const int workers = parallel_threads();
    uint16_t* rings = (uint16_t*)malloc_or_die((size_t)3 * (w > 0 ? w : 1) * workers * sizeof(uint16_t));
    parallel_for(0, h, 16, [&](int lo, int hi, int worker) {
        overexposed_rows(bright, dark, clip, white20, overexposed, rings + (size_t)3 * w * worker, w, h, lo, hi);
    });
    free(rings);
    // Next to the picture's edges each side spreads only its own marks: a
    // clipped picture does not reach into the masked border.
    const picture_bounds pic = picture_of(frame);
    parallel_for(3, h - 3, 16, [&](int lo, int hi, int) {
        for (int y = lo; y < hi; y++)
            for_each_near_picture_edge(pic, w, y, 1, [&](int x) {
                if (x < 3 || x > w - 4) return;
                const area_span a = area_of(pic, w, h, x, y);
                auto C = [&](int dx, int dy) {
                    size_t j = (size_t)area_row(a, h, y + dy) * w + area_col(a, w, x + dx);
                    return (int32_t)overexposed_mark(bright[j], dark[j], clip, white20);
                };
                int32_t sa = C(-1, 0) + C(1, 0) + C(0, -1) + C(0, 1);
                int32_t sb = C(-1, -1) + C(1, -1) + C(-1, 1) + C(1, 1);
                overexposed[(size_t)y * w + x] = (uint16_t)(C(0, 0) + (sa * 820 >> 10) + (sb * 657 >> 10));
            });
    });
}

struct blend_inputs {
    const int32_t *dark, *bright, *fullres, *fullres_smooth, *halfres_smooth;
    const uint16_t *alias_map, *overexposed;
    int use_fullres, use_alias_map;
    const int32_t* is_bright;
    int32_t clip;
    int32_t black20;
    double noise4;
    const ev_tables* tables;
};

static void blend_rows(const blend_inputs& in, int32_t* working, int w, int y0, int y1) {
    const int32_t* dark = in.dark;
    const int32_t* bright = in.bright;
    const int32_t* fullres = in.fullres;
    const int32_t* fullres_smooth = in.fullres_smooth;
    const int32_t* halfres_smooth = in.halfres_smooth;
    const uint16_t* alias_map = in.alias_map;
    const uint16_t* overexposed = in.overexposed;
    const int use_fullres = in.use_fullres, use_alias_map = in.use_alias_map;
    const int32_t clip = in.clip;
    const int32_t black20 = in.black20;
    const double noise4 = in.noise4;
    const int32_t* const raw2ev = in.tables->raw2ev;
    const int32_t* const ev2raw = in.tables->ev2raw;
    const double* const fullres_curve = in.tables->fullres_curve;
    auto ev_of = [raw2ev](int32_t v) { return raw2ev[v & 0xFFFFF]; };
    // A stretch of a row's EV values first, then their table reads in a
    // loop of their own: the reads miss the cache, and a short loop keeps
    // many of them in flight at once. The stretch lives on the stack.
    const int stretch = 512;
    int32_t blended[stretch];
    for (int y = y0; y < y1; y++) {
        const int bright_row = in.is_bright[y % 4];
        int32_t* const out = working + (size_t)y * w;
        for (int x0 = 0; x0 < w; x0 += stretch) {
            const int x1 = x0 + stretch < w ? x0 + stretch : w;
            for (int x = x0; x < x1; x++) {
                size_t i = (size_t)y * w + x;
                if (!use_fullres) {
                    int32_t e = ev_of(halfres_smooth[i]);
                    blended[x - x0] = e > 917503 ? 917503 : e;  // see blend_halfres
                    continue;
                }
                int32_t b = bright[i], d = dark[i];
                double u = fullres_curve[b & 0xFFFFF];
                double a = 0;
                if (use_alias_map) {
                    a = alias_map[i] / 15000.0;
                    if (a > 1) a = 1;
                }
                double o = overexposed[i] / 200.0;
                if (o > 1) o = 1;
                double m1 = o > 1 - u ? o : 1 - u;
                double m2 = u > a ? u : a;
                if (o > m2) m2 = o;
                uint32_t mean = ((uint32_t)b + (uint32_t)d) / 2;
                // Limited by the noise in the darkest areas; at or below black the
                // full-resolution image gets no weight (also with a zero noise).
                double q = ((double)mean - black20) / noise4;
                double k = q < m2 ? q : m2;
                if (!(q > 0) || !(k > 0)) k = 0;  // q is NaN at black with zero noise
                int32_t full = fullres ? fullres[i] : fullres_sample(d, b, bright_row, clip);
                double f = (1 - m1) * ev_of(full) + m1 * ev_of(fullres_smooth[i]);
                double e = k * f + (1 - k) * ev_of(halfres_smooth[i]);
                if (e > 917503) e = 917503;
                if (e < -655360) e = -655360;
                blended[x - x0] = (int32_t)e;
            }
            for (int x = x0; x < x1; x++) out[x] = ev2raw[blended[x - x0]];
        }
    }
}

void final_blend(stage_context* ctx) {
    frame_state* frame = ctx->frame;
    const raw_info_record* raw = &frame->raw;
    const int use_fullres = ctx->options->use_fullres;
    const int use_alias_map = ctx->options->use_alias_map;
    int w = raw->width, h = raw->height;
    int32_t* working = (int32_t*)raw->buffer;
    int32_t black20 = raw->black_level;
    int32_t white20 = raw->white_level;

    build_overexposure_map(frame);
    const stage_images& m = frame->images;
    const int32_t* bright = m.bright;

    // The noise the high-ISO exposure alone would give in the border,
    // measured on bright itself: the region lies inside rows 3 .. h - 3 and
    // columns 2 .. w - 3, where the blend would read the same values from a
    // copy in the working buffer, which may hold fullres_smooth.
    raw_info_record bright_record = *raw;
    bright_record.buffer = (void*)bright;
    double ideal_noise = border_noise(&bright_record);

    report_printf("Final blending...\n");
    blend_inputs in = {m.dark,         bright,        m.fullres,         m.fullres_smooth,
                       m.halfres_smooth, m.alias_map, m.overexposed,     use_fullres,
                       use_alias_map,  frame->is_bright, frame->levels.bright_clip, black20,
                       4 * frame->levels.noise_min, &frame_tables(frame)};
    parallel_for(0, h, 16, [&](int lo, int hi, int) { blend_rows(in, working, w, lo, hi); });

    double noise = border_noise(raw);
    double cooked = log2(white20 - black20) - log2(noise);
    report_printf("Noise level     : %.02f (20-bit), ideally %.02f\n", noise, ideal_noise);
    report_printf("Dynamic range   : %.02f EV (cooked)\n", cooked);
    frame->facts.noise20[0] = noise;
    frame->facts.noise20[1] = ideal_noise;
    frame->facts.dr_cooked = cooked;
}

// Pixel i of the frame takes the dither value at pos0 + i; every sample is
// lowered by `below` (20-bit units) first.
static void convert_rows(raw_info_record* raw, const int32_t* working, int32_t below, unsigned pos0, int y0,
                         int y1) {
    int w = raw->width;
    for (int y = y0; y < y1; y++)
        for (int x = 0; x < w; x++) {
            size_t i = (size_t)y * w + x;
            raw_set_pixel_20to16_dither(raw, x, y, working[i] - below, fast_randn05_at(pos0 + (unsigned)i));
        }
}

final_output_record black_adjust_and_convert(raw_info_record* raw, uint16_t* buffer16) {
    int w = raw->width, h = raw->height;
    int32_t* working = (int32_t*)raw->buffer;
    int32_t black20 = raw->black_level;
    int32_t white20 = raw->white_level;
    int left = raw->active_area.x1, top = raw->active_area.y1;

    int32_t adjust = 0, below = 0;
    int measured = 0;
    if (left > 9 && top > 9) {
        int64_t sum = 0, count = 0;
        for (int y = top + 20; y <= h - 21; y++)
            for (int x = 16; x <= left - 17; x++) {
                int32_t v = working[(size_t)y * w + x] & 0xFFFFF;
                if (v == 0) continue;
                sum += v;
                count++;
            }
        if (count > 0) {
            int64_t mean = sum / count;
            adjust = (int32_t)(black20 - mean);
            report_printf("Black adjust    : %d\n", adjust);
            measured = 1;
            // The written black level is a whole 16-bit step, the measured
            // black cut down to it. The samples move down by the part cut
            // off, so that the picture's black is the written level and not
            // up to a step (a quarter of a 14-bit unit) above it.
            below = (int32_t)(mean % 16);
        }
    }
    final_output_record out;
    out.working20 = working;
    out.black20 = black20 - adjust;
    out.white20 = white20 - adjust;
    out.adjust = adjust;
    out.adjust_measured = measured;

    raw->buffer = buffer16;
    raw->black_level = (black20 - adjust) / 16;
    raw->white_level = (white20 - adjust) / 16;
    // One shared dither sequence, one draw per pixel in scan order: pixel i
    // takes the value at pos0 + i whichever thread converts its row.
    unsigned pos0 = fast_randn_position();
    parallel_for(0, h, 16, [&](int lo, int hi, int) { convert_rows(raw, working, below, pos0, lo, hi); });
    fast_randn_advance((unsigned)((size_t)w * h));
    return out;
}
