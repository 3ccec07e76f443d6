// Final blend of the full- and half-resolution images in EV, its noise
// report, the black adjustment and the dithered conversion to 16 bits.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/iso_levels.h"
#include "core/image_memory.h"
#include "core/parallel.h"
#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/picture.h"
#include "reconstruct/reconstruct.h"

static inline int32_t ev_of(int32_t v) { return raw2ev[v & 0xFFFFF]; }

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
static void mark_overexposed_rows(const int32_t* bright, const int32_t* dark, int32_t clip, int32_t white20,
                                  uint16_t* overexposed, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; i++) overexposed[i] = (bright[i] >= clip || dark[i] >= white20) ? 100 : 0;
}

static void spread_overexposed_rows(const uint16_t* copy, uint16_t* overexposed, int w, int y0, int y1) {
    for (int y = y0; y < y1; y++)
        for (int x = 3; x <= w - 4; x++) {
            size_t i = (size_t)y * w + x;
            int32_t sa = copy[i - 1] + copy[i + 1] + copy[i - w] + copy[i + w];
            int32_t sb = copy[i - w - 1] + copy[i - w + 1] + copy[i + w - 1] + copy[i + w + 1];
            overexposed[i] = (uint16_t)(copy[i] + (sa * 820 >> 10) + (sb * 657 >> 10));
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
    uint16_t* overexposed = (uint16_t*)image_alloc_zeroed(n * sizeof(uint16_t));
    frame->images.overexposed = overexposed;
    parallel_for(0, h, 16, [&](int lo, int hi, int) {
        mark_overexposed_rows(bright, dark, clip, white20, overexposed, (size_t)lo * w, (size_t)hi * w);
    });

    // The spread reads only the copy, so rows are independent.
    uint16_t* copy = (uint16_t*)image_dup(overexposed, n * sizeof(uint16_t));
    parallel_for(3, h - 3, 16, [&](int lo, int hi, int) { spread_overexposed_rows(copy, overexposed, w, lo, hi); });
    // Next to the picture's edges each side spreads only its own marks: a
    // clipped picture does not reach into the masked border.
    const picture_bounds pic = picture_of(frame);
    parallel_for(3, h - 3, 16, [&](int lo, int hi, int) {
        for (int y = lo; y < hi; y++)
            for_each_near_picture_edge(pic, w, y, 1, [&](int x) {
                if (x < 3 || x > w - 4) return;
                const area_span a = area_of(pic, w, h, x, y);
                auto C = [&](int dx, int dy) {
                    return (int32_t)copy[(size_t)area_row(a, h, y + dy) * w + area_col(a, w, x + dx)];
                };
                int32_t sa = C(-1, 0) + C(1, 0) + C(0, -1) + C(0, 1);
                int32_t sb = C(-1, -1) + C(1, -1) + C(-1, 1) + C(1, 1);
                overexposed[(size_t)y * w + x] = (uint16_t)(C(0, 0) + (sa * 820 >> 10) + (sb * 657 >> 10));
            });
    });
    image_free(copy);
}

struct blend_inputs {
    const int32_t *dark, *bright, *fullres, *fullres_smooth, *halfres_smooth;
    const uint16_t *alias_map, *overexposed;
    int use_fullres, use_alias_map;
    int32_t black20;
    double noise4;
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
    const int32_t black20 = in.black20;
    const double noise4 = in.noise4;
    for (int y = y0; y < y1; y++)
        for (int x = 0; x < w; x++) {
            size_t i = (size_t)y * w + x;
            if (!use_fullres) {
                int32_t e = ev_of(halfres_smooth[i]);
                working[i] = ev2raw[e > 917503 ? 917503 : e];  // see blend_halfres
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
            double f = (1 - m1) * ev_of(fullres[i]) + m1 * ev_of(fullres_smooth[i]);
            double e = k * f + (1 - k) * ev_of(halfres_smooth[i]);
            if (e > 917503) e = 917503;
            if (e < -655360) e = -655360;
            working[i] = ev2raw[(int32_t)e];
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

    // The noise the high-ISO exposure alone would give in the border.
    if (w > 4)
        parallel_for(3, h - 2, 16, [&](int lo, int hi, int) {
            for (int y = lo; y < hi; y++)
                memcpy(working + (size_t)y * w + 2, bright + (size_t)y * w + 2, (size_t)(w - 4) * sizeof(int32_t));
        });
    double ideal_noise = border_noise(raw);

    printf("Final blending...\n");
    blend_inputs in = {m.dark, bright, m.fullres, m.fullres_smooth, m.halfres_smooth, m.alias_map, m.overexposed,
                       use_fullres, use_alias_map, black20, 4 * frame->levels.noise_min};
    parallel_for(0, h, 16, [&](int lo, int hi, int) { blend_rows(in, working, w, lo, hi); });

    double noise = border_noise(raw);
    double cooked = log2(white20 - black20) - log2(noise);
    printf("Noise level     : %.02f (20-bit), ideally %.02f\n", noise, ideal_noise);
    printf("Dynamic range   : %.02f EV (cooked)\n", cooked);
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
            printf("Black adjust    : %d\n", adjust);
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
