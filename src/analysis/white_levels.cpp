// White (clipping) levels of both exposures, black-border noise per line
// phase, and the shared border-noise helper.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "analysis/analysis.h"
#include "core/select_rank.h"
#include "raw/raw.h"

void compute_black_noise(const raw_info_record* raw, int x_end, int y_start, int y_end, int y_step, double* mean_out,
                         double* stdev_out, int (*get_pixel)(const raw_info_record* raw, int x, int y)) {
    int64_t sum = 0;
    int64_t n = 0;
    if (y_end > y_start && y_step > 0) {
        for (int y = y_start; y < y_end; y += y_step)
            for (int x = 8; x < x_end; x++) {
                sum += get_pixel(raw, x, y);
                n++;
            }
    }
    if (n == 0) {
        *mean_out = raw->black_level;
        *stdev_out = 8;
        return;
    }
    double mean = (double)sum / n;
    if (n == 1) {
        // One sample has a mean but no spread; report the same deviation as
        // an empty region rather than a division by zero.
        *mean_out = mean;
        *stdev_out = 8;
        return;
    }
    double acc = 0;
    for (int y = y_start; y < y_end; y += y_step)
        for (int x = 8; x < x_end; x++) {
            double d = get_pixel(raw, x, y) - mean;
            acc += d * d;
        }
    *mean_out = mean;
    *stdev_out = sqrt(acc / (n - 1));
}

// The (k+1)-th largest of the collected samples (stored negated). With fewer
// entries than that, the smallest collected sample stands in; with none,
// 0, which the callers' lower clamps turn into their minimum white level.
static int kth_largest(int32_t* negated, int count, int k) {
    if (count <= 0) return 0;
    if (k > count - 1) k = count - 1;
    return -select_rank_fast(negated, count, k);
}

void estimate_white_levels(raw_info_record* raw, const int32_t bright_phase[4], iso_levels_record* levels) {
    const raw_active_area& a = raw->active_area;
    const int w = raw->width;
    const uint16_t* samples = (const uint16_t*)raw->buffer;

    // Capacity of each list as sized for one sample in 9 split between the
    // two exposures; at least one slot, so that the overwrite rule below
    // always has a last slot to overwrite.
    int capacity = (int)(((int64_t)raw->height * raw->width) / 18);
    if (capacity < 1) capacity = 1;
    int32_t* dark_list = (int32_t*)malloc_or_die((size_t)capacity * sizeof(int32_t));
    int32_t* bright_list = (int32_t*)malloc_or_die((size_t)capacity * sizeof(int32_t));
    int dark_count = 0, bright_count = 0;

    for (int y = a.y1; y < a.y2; y += 3) {
        const uint16_t* row = samples + (size_t)y * w;
        const int bright_row = bright_phase[y & 3];
        for (int x = a.x1; x < a.x2; x += 3) {
            int32_t v = -(int32_t)row[x];
            if (bright_row) {
                if (bright_count < capacity)
                    bright_list[bright_count++] = v;
                else
                    bright_list[capacity - 1] = v;
            } else {
                if (dark_count < capacity)
                    dark_list[dark_count++] = v;
                else
                    dark_list[capacity - 1] = v;
            }
        }
    }

    int white_dark = kth_largest(dark_list, dark_count, 10) - 100;
    if (white_dark > 16383) white_dark = 16383;
    if (white_dark < 10000) white_dark = 10000;
    int white_bright = kth_largest(bright_list, bright_count, 50) - 1500;
    if (white_bright > 16383) white_bright = 16383;
    if (white_bright < 5000) white_bright = 5000;
    free(dark_list);
    free(bright_list);

    levels->white_dark = white_dark;
    levels->white_bright = white_bright;
    printf("White levels    : %d %d\n", white_dark, white_bright);
    raw->white_level = white_dark * 64;
}

void estimate_noise_levels(const raw_info_record* raw, iso_levels_record* levels) {
    const raw_active_area& a = raw->active_area;
    for (int p = 0; p < 4; p++) {
        double mean = 0, stdev = 0;
        compute_black_noise(raw, a.x1 - 8, 4 * (a.y1 / 4) + 20 + p, a.y2 - 20, 4, &mean, &stdev, raw_get_pixel16);
        levels->noise[p] = stdev;
    }
    printf("Noise levels    : %.02f %.02f %.02f %.02f (14-bit)\n", levels->noise[0], levels->noise[1],
           levels->noise[2], levels->noise[3]);
    double lo = levels->noise[0], hi = levels->noise[0];
    for (int p = 1; p < 4; p++) {
        if (levels->noise[p] < lo) lo = levels->noise[p];
        if (levels->noise[p] > hi) hi = levels->noise[p];
    }
    levels->noise_min = lo * 64;
    levels->noise_min_ev = log2(lo) + 6;
    levels->noise_max_ev = log2(hi) + 6;
}
