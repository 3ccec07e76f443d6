// Alias map: where the full- and half-resolution images disagree by more than
// their noise explains in the shadows, the final blend leans on full-res.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/image_memory.h"
#include "core/parallel.h"
#include "core/rank_window.h"
#include "core/report.h"
#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/reconstruct.h"

static inline bool in_dark_area(const double* fullres_curve, const int32_t* bright, size_t i) {
    return fullres_curve[bright[i] & 0xFFFFF] <= 0.8;
}

// Map values shown as an EV above black (rows 3 .. h-3, columns 2 .. w-3).
enum alias_view { view_build, view_smooth, view_filtered };

static void save_alias_debug(stage_context* ctx, const char* filename, const uint16_t* map, alias_view view) {
    const raw_info_record* raw = &ctx->frame->raw;
    const int32_t* const ev2raw = frame_tables(ctx->frame).ev2raw;
    int w = raw->width, h = raw->height;
    uint16_t* samples = alloc_debug_buffer(raw);
    for (int y = 3; y <= h - 3; y++)
        for (int x = 2; x <= w - 3; x++) {
            size_t i = (size_t)y * w + x;
            int64_t v = map[i];
            int64_t e;
            if (view == view_build)
                e = v * 1024;
            else if (view == view_smooth)
                e = v * 128;
            else
                e = v * 851968 / 15000;
            if (e > 917503) e = 917503;
            samples[i] = (uint16_t)(ev2raw[(int32_t)e] / 16);
        }
    save_debug_buffer(ctx->diagnostics, raw, filename, samples);
    free(samples);
}

// Does no bounds check: the caller must stay as far from the edges as its largest offset, which is
// 6 in smooth_rows.
static inline int32_t at(const uint16_t* map, size_t i, int w, int dx, int dy) {
    return map[i + (ptrdiff_t)dy * w + dx];
}

// Row bodies of the passes below. They take their inputs as plain arguments:
// a value reached through a lambda's captured reference would be reloaded
// after every store into the map, which slows the one-thread run.
//
// The masked border takes no mark: it holds no scene that could alias, and
// what the two images disagree by there is its own mismatch of the two
// exposures (its dark rows move with the stripe fix of the picture's rows).
// Its marks mixed the full-resolution image into it in the final blend,
// which raised it by about 0.05 DN on average (by DNs beside bright rows),
// and black adjust, which measures the black there, moved the whole
// picture by as much.
static void mark_rows(const ev_tables& t, const int32_t* bright, const int32_t* fullres_smooth, const int32_t* halfres_smooth,
                      double noise, uint16_t* alias_map, int w, int y0, int y1, const picture_bounds& pic) {
    const double* const fullres_curve = t.fullres_curve;
    const int32_t* const raw2ev = t.raw2ev;
    for (int y = y0; y < y1; y++)
        for (int x = 0; x < w; x++) {
            size_t i = (size_t)y * w + x;
            if (!in_dark_area(fullres_curve, bright, i)) continue;
            if (pic.known && !in_picture(pic, x, y)) {
                alias_map[i] = 0;
                continue;
            }
            int32_t f = fullres_smooth[i] & 0xFFFFF;
            int32_t g = halfres_smooth[i] & 0xFFFFF;
            double t = (f > g ? f - g : g - f) - noise;
            int32_t limit = t > 0 ? (int32_t)t / 2 : 0;
            int32_t d = raw2ev[f] - raw2ev[g];
            int32_t v = (d < 0 ? -d : d) / 16;
            if (v > 65530) v = 65530;
            if (v > limit) v = limit;
            alias_map[i] = (uint16_t)v;
        }
}

// Sixth largest (k = 5) of the disc, ranked a whole row at a time into the
// worker's own buffer; only dark-area pixels take the result.
static const int rank_k = 5;

static void filter_rows(const double* fullres_curve, const int32_t* bright, const uint16_t* alias_map, uint16_t* work, int w, int y0, int y1,
                        uint16_t* scratch, uint16_t* out) {
    for (int y = y0; y < y1; y++) {
        disc_rank_row(alias_map, w, y, 6, w - 7, rank_k, scratch, out);
        for (int x = 6; x <= w - 7; x++) {
            size_t i = (size_t)y * w + x;
            if (in_dark_area(fullres_curve, bright, i)) work[i] = out[x];
        }
    }
}

// The smoothing kernel at one pixel; W(dx, dy) is the filtered map at that
// offset.
template <class Work>
static inline uint16_t smoothed_value(Work W) {
    int32_t sa = W(-2, 0) + W(2, 0) + W(0, -2) + W(0, 2);
    int32_t sb = W(-2, -2) + W(2, -2) + W(-2, 2) + W(2, 2);
    int32_t sc = W(0, -6) + W(-6, 0) + W(6, 0) + W(0, 6);
    int32_t sd = W(-2, -6) + W(2, -6) + W(-6, -2) + W(6, -2) + W(-6, 2) + W(6, 2) + W(-2, 6) + W(2, 6);
    int32_t v = W(0, 0) + (sa * 820 >> 10) + (sb * 657 >> 10) + (sa * 421 >> 10) + (2 * sb * 337 >> 10) +
                (sb * 173 >> 10) + (sc * 139 >> 10) + (sd * 111 >> 10) + (sd * 57 >> 10);
    return (uint16_t)(v > 65535 ? 65535 : v);
}

static void smooth_rows(const double* fullres_curve, const int32_t* bright, const uint16_t* work, uint16_t* alias_map, int w, int y0, int y1) {
    for (int y = y0; y < y1; y++)
        for (int x = 6; x <= w - 7; x++) {
            size_t i = (size_t)y * w + x;
            if (!in_dark_area(fullres_curve, bright, i)) continue;
            alias_map[i] = smoothed_value([&](int dx, int dy) { return at(work, i, w, dx, dy); });
        }
}

// 2x2 cells at even y0 <= y < y1, x = 2 .. x_last; each cell reads and writes
// only itself. A cell that the picture's edge splits takes the maximum of
// each side for that side.
static void block_max_rows(uint16_t* alias_map, int w, int x_last, int y0, int y1, const picture_bounds& pic) {
    for (int y = y0; y < y1; y += 2)
        for (int x = 2; x <= x_last; x += 2) {
            size_t i = (size_t)y * w + x;
            size_t cell[4] = {i, i + 1, i + w, i + w + 1};
            bool inside[4] = {in_picture(pic, x, y), in_picture(pic, x + 1, y), in_picture(pic, x, y + 1),
                              in_picture(pic, x + 1, y + 1)};
            bool split = pic.known && !(inside[0] == inside[1] && inside[0] == inside[2] && inside[0] == inside[3]);
            for (int side = 0; side < (split ? 2 : 1); side++) {
                uint16_t m = 0;
                for (int k = 0; k < 4; k++)
                    if (!split || inside[k] == (side == 1)) m = alias_map[cell[k]] > m ? alias_map[cell[k]] : m;
                if (m > 15000) m = 15000;
                for (int k = 0; k < 4; k++)
                    if (!split || inside[k] == (side == 1)) alias_map[cell[k]] = m;
            }
        }
}

// The disc of the filter, as offsets.
static void disc_offsets(int dx[37], int dy[37]) {
    int n = 0;
    for (int oy = -6; oy <= 6; oy += 2)
        for (int ox = -6; ox <= 6; ox += 2)
            if (ox * ox + oy * oy <= 40) {
                dx[n] = ox;
                dy[n] = oy;
                n++;
            }
}

// Filter and smoothing again next to the picture's edges, on both sides, with
// every neighbour read from the pixel's own side, mirrored: marks of the
// picture do not spread into the masked border, nor the border's into the
// picture. fn(i, at) redoes dark-area pixel i; at(map, dx, dy) reads a map
// at an offset from it.
template <class Fn>
static void redo_near_edges(const double* fullres_curve, const int32_t* bright, int w, int h, const picture_bounds& pic, int y0, int y1, Fn fn) {
    for (int y = y0; y < y1; y++)
        for_each_near_picture_edge(pic, w, y, 6, [&](int x) {
            if (x < 6 || x > w - 7) return;
            size_t i = (size_t)y * w + x;
            if (!in_dark_area(fullres_curve, bright, i)) return;
            const area_span a = area_of(pic, w, h, x, y);
            fn(i, [&](const uint16_t* map, int ox, int oy) {
                return (int32_t)map[(size_t)area_row(a, h, y + oy) * w + area_col(a, w, x + ox)];
            });
        });
}

static void filter_near_edges(const double* fullres_curve, const int32_t* bright, const uint16_t* alias_map, uint16_t* work, int w, int h,
                              const picture_bounds& pic, int y0, int y1) {
    int dx[37], dy[37];
    disc_offsets(dx, dy);
    redo_near_edges(fullres_curve, bright, w, h, pic, y0, y1, [&](size_t i, auto at) {
        uint16_t values[37];
        ptrdiff_t at_offsets[37];
        for (int k = 0; k < 37; k++) {
            values[k] = (uint16_t)at(alias_map, dx[k], dy[k]);
            at_offsets[k] = k;
        }
        work[i] = kth_largest_u16(values, at_offsets, 37, rank_k);
    });
}

static void smooth_near_edges(const double* fullres_curve, const int32_t* bright, const uint16_t* work, uint16_t* alias_map, int w, int h,
                              const picture_bounds& pic, int y0, int y1) {
    redo_near_edges(fullres_curve, bright, w, h, pic, y0, y1, [&](size_t i, auto at) {
        alias_map[i] = smoothed_value([&](int ox, int oy) { return at(work, ox, oy); });
    });
}

void build_alias_map(stage_context* ctx) {
    const frame_state* frame = ctx->frame;
    const int debug_alias = ctx->options->debug_alias;
    const int32_t* bright = frame->images.bright;
    const int32_t* fullres_smooth = frame->images.fullres_smooth;
    const int32_t* halfres_smooth = frame->images.halfres_smooth;
    uint16_t* alias_map = frame->images.alias_map;
    int w = frame->raw.width, h = frame->raw.height;
    size_t n = (size_t)w * h;
    uint16_t* work = (uint16_t*)image_alloc(n * sizeof(uint16_t));
    double noise = 1.5 * frame->levels.noise_min;
    const picture_bounds pic = picture_of(frame);
    const ev_tables& t = frame_tables(frame);
    const double* const fullres_curve = t.fullres_curve;

    report_printf("Building alias map...\n");
    parallel_for(0, h, 16, [&](int lo, int hi, int) {
        mark_rows(t, bright, fullres_smooth, halfres_smooth, noise, alias_map, w, lo, hi, pic);
    });
    if (debug_alias) save_alias_debug(ctx, "alias.dng", alias_map, view_build);

    // Isolated marks vanish, clusters survive; pixels outside the dark area
    // keep the copied value.
    image_copy(work, alias_map, n * sizeof(uint16_t));
    report_printf("Filtering alias map...\n");
    if (w >= 13 && h >= 13) {
        size_t scratch_size = disc_rank_scratch_size(w, rank_k);
        size_t per_worker = scratch_size + (size_t)w;
        int workers = parallel_threads();
        uint16_t* scratch = (uint16_t*)malloc_or_die(per_worker * workers * sizeof(uint16_t));
        parallel_for(6, h - 6, 8, [&](int lo, int hi, int worker) {
            uint16_t* own = scratch + per_worker * worker;
            filter_rows(fullres_curve, bright, alias_map, work, w, lo, hi, own, own + scratch_size);
        });
        free(scratch);
        parallel_for(6, h - 6, 16, [&](int lo, int hi, int) {
            filter_near_edges(fullres_curve, bright, alias_map, work, w, h, pic, lo, hi);
        });
    }
    if (debug_alias) save_alias_debug(ctx, "alias-dilated.dng", work, view_build);

    report_printf("Smoothing alias map...\n");
    parallel_for(6, h - 6, 16, [&](int lo, int hi, int) { smooth_rows(fullres_curve, bright, work, alias_map, w, lo, hi); });
    parallel_for(6, h - 6, 16, [&](int lo, int hi, int) { smooth_near_edges(fullres_curve, bright, work, alias_map, w, h, pic, lo, hi); });
    if (debug_alias) save_alias_debug(ctx, "alias-smooth.dng", alias_map, view_smooth);

    int x_last = 2 + ((w - 5) & ~1);
    int cell_rows = h > 4 ? (h - 3) / 2 : 0;  // y = 2, 4, .. < h - 2
    parallel_for(0, cell_rows, 8, [&](int lo, int hi, int) { block_max_rows(alias_map, w, x_last, 2 + 2 * lo, 2 + 2 * hi, pic); });
    if (debug_alias) save_alias_debug(ctx, "alias-filtered.dng", alias_map, view_filtered);
    image_free(work);
}
