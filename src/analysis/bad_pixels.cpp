// Hot/cold pixel fix. Works on the 20-bit working buffer after exposure
// matching; all decisions use the image as it was before the stage (the
// replacements go through a map and are applied at the end).
#include "analysis/bad_pixels.h"

#include <cstdio>
#include <cstdlib>

#include "core/parallel.h"
#include "core/report.h"
#include "core/select_rank.h"
#include "raw/raw.h"
#include "reconstruct/ev_tables.h"

static int color_class(int x, int y) {
    if ((x & 1) == 0 && (y & 1) == 0) return 0;
    if ((x & 1) == 1 && (y & 1) == 1) return 2;
    return 1;
}

// Rows lo .. hi - 1 of the search: replacements into map, counts returned.
// Reads only buf, so rows can be searched in any order.
static void find_bad_rows(const int32_t* raw2ev, const int32_t* buf, int32_t* map, int w, const int32_t* bright_phase, int32_t cold_threshold,
                          int32_t hot_floor, int aggressive, int lo, int hi, int* hot_out, int* cold_out) {
    int hot_count = 0, cold_count = 0;
    for (int y = lo; y < hi; y++) {
        int row_bright = bright_phase[y & 3];
        for (int x = 6; x < w - 6; x++) {
            int32_t v = buf[(size_t)y * w + x] & 0xFFFFF;
            int cold = v < cold_threshold;
            if (row_bright && !cold) continue;

            // Negated, so that rank k is the (k + 1)-th largest value.
            int32_t neighbours[80];
            int count = 0;
            int32_t m = 0;
            int32_t d = 0;
            int complete = 1;
            int cls = color_class(x, y);
            for (int dy = -4; dy <= 4; dy++) {
                if (bright_phase[(y + dy) & 3] != row_bright) continue;
                for (int dx = -4; dx <= 4; dx++) {
                    if (dx == 0 && dy == 0) continue;
                    if (color_class(x + dx, y + dy) != cls) continue;
                    int32_t nv = buf[(size_t)(y + dy) * w + x + dx] & 0xFFFFF;
                    neighbours[count++] = -nv;
                    if (nv > m) m = nv;
                }
                d = raw2ev[v] - raw2ev[m];
                // In line with its neighbours so far: no need to look further.
                if (d <= 65536 && !cold) {
                    complete = 0;
                    break;
                }
            }

            // The third largest neighbour costs a selection; it is needed only
            // by the aggressive test and as the replacement of a hot pixel.
            int hot = 0;
            int32_t third = 0;
            if (aggressive) {
                third = count >= 3 ? -select_rank(neighbours, count, 2) : 0;
                hot = (d > 16384 && m > hot_floor) || raw2ev[v] - raw2ev[third] > 32768;
            } else {
                hot = complete && d > 65536 && m > hot_floor;
                if (hot) third = count >= 3 ? -select_rank(neighbours, count, 2) : 0;
            }
            if (hot) {
                hot_count++;
                map[(size_t)y * w + x] = third;
            } else if (cold && count > 0) {
                cold_count++;
                // Upper middle value for an even count.
                int k = count - 1 - count / 2;
                map[(size_t)y * w + x] = -select_rank(neighbours, count, k);
            }
        }
    }
    *hot_out = hot_count;
    *cold_out = cold_count;
}

// Rows lo .. hi - 1: every marked pixel takes its replacement (the black
// level when marking), clamped to the 20-bit range.
static void apply_replacements(int32_t* buf, const int32_t* map, int w, int mark, int32_t black, int lo, int hi) {
    for (int y = lo; y < hi; y++)
        for (int x = 0; x < w; x++) {
            int32_t r = map[(size_t)y * w + x];
            if (!r) continue;
            if (mark) r = black;
            if (r < 0) r = 0;
            if (r > 1048575) r = 1048575;
            buf[(size_t)y * w + x] = r;
        }
}

void find_and_fix_bad_pixels(stage_context* ctx) {
    const options_record& opt = *ctx->options;
    const raw_info_record* raw = &ctx->frame->raw;
    const int32_t* bright_phase = ctx->frame->is_bright;
    report_printf("Looking for hot/cold pixels...\n");
    int w = raw->width, h = raw->height;
    int32_t* buf = (int32_t*)raw->buffer;
    int32_t black = raw->black_level;
    int32_t n = (int32_t)ctx->frame->levels.noise_min;
    int32_t cold_threshold = black - 8 * n;
    int32_t hot_floor = black + 8 * n;
    int32_t* map = (int32_t*)calloc_or_die((size_t)w * h, sizeof(int32_t));
    // Counts per worker, added after the loop; each row writes only its own
    // map row, and every decision reads the buffer, which the loop leaves
    // untouched.
    const int threads = parallel_threads();
    int* hot_counts = (int*)calloc_or_die((size_t)threads, sizeof(int));
    int* cold_counts = (int*)calloc_or_die((size_t)threads, sizeof(int));

    parallel_for(6, h - 6, 16, [&](int lo, int hi, int worker) {
        int hot = 0, cold = 0;
        find_bad_rows(frame_tables(ctx->frame).raw2ev, buf, map, w, bright_phase, cold_threshold, hot_floor, opt.fix_bad_pixels == 2, lo, hi, &hot,
                      &cold);
        hot_counts[worker] += hot;
        cold_counts[worker] += cold;
    });
    int hot_count = 0, cold_count = 0;
    for (int t = 0; t < threads; t++) {
        hot_count += hot_counts[t];
        cold_count += cold_counts[t];
    }
    free(hot_counts);
    free(cold_counts);

    // Write-back only once the whole map is known.
    const int mark = opt.debug_bad_pixels;
    parallel_for(0, h, 16, [&](int lo, int hi, int) { apply_replacements(buf, map, w, mark, black, lo, hi); });
    free(map);

    if (hot_count) report_printf("Hot pixels      : %d\n", hot_count);
    if (cold_count) report_printf("Cold pixels     : %d\n", cold_count);
}

// Rows lo .. hi - 1 of the stripe fix, each from its own values only; diff
// holds w entries of the caller's worker.
static void fix_stripe_rows(int32_t* dark_image, const int32_t* bright_image, int w, int x1, int x2, int32_t limit,
                            int32_t* diff, int lo, int hi) {
    for (int y = lo; y < hi; y++) {
        int32_t* d = dark_image + (size_t)y * w;
        const int32_t* b = bright_image + (size_t)y * w;
        int count = 0;
        for (int x = x1; x < x2; x++) {
            int32_t brighter = b[x] > d[x] ? b[x] : d[x];
            if (brighter <= limit) diff[count++] = b[x] - d[x];
        }
        if (count < 500) continue;
        int32_t median = select_rank_fast(diff, count, (count - 1) / 2);
        if (abs(median) > 3200) continue;
        for (int x = 0; x < w; x++) {
            int32_t v = d[x] + median;
            d[x] = v < 0 ? 0 : (v > 1048575 ? 1048575 : v);
        }
    }
}

void horizontal_stripe_fix(const raw_info_record* raw, int32_t* dark_image, const int32_t* bright_image) {
    report_printf("Horizontal stripe fix...\n");
    int w = raw->width, h = raw->height;
    int x1 = raw->active_area.x1, x2 = raw->active_area.x2;
    if (x1 < 0) x1 = 0;
    if (x2 > w) x2 = w;
    int32_t limit = raw->black_level + 32767;
    const size_t stride = (size_t)(w > 0 ? w : 1);
    int32_t* diffs = (int32_t*)malloc_or_die(stride * parallel_threads() * sizeof(int32_t));
    parallel_for(0, h, 16, [&](int lo, int hi, int worker) {
        fix_stripe_rows(dark_image, bright_image, w, x1, x2, limit, diffs + stride * worker, lo, hi);
    });
    free(diffs);
}
