// White (clipping) levels of both exposures, black-border noise per line
// phase, and the shared border-noise helper.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "analysis/analysis.h"
#include "core/parallel.h"
#include "core/report.h"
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

// The (k+1)-th largest of the collected 16-bit samples. With fewer entries
// than that, the smallest collected sample stands in; with none, 0, which
// the callers' lower clamps turn into their minimum white level. Counted
// in a histogram per worker, the counts added up afterwards: the same
// value as a selection in the list, at any thread count.
static int kth_largest(const uint16_t* list, int count, int k) {
    if (count <= 0) return 0;
    if (k > count - 1) k = count - 1;
    const int levels = 65536, grain = 1 << 16;
    const int threads = parallel_threads();
    uint32_t* counts = (uint32_t*)calloc_or_die((size_t)threads * levels, sizeof(uint32_t));
    parallel_for(0, (count + grain - 1) / grain, 1, [&](int lo, int hi, int worker) {
        uint32_t* c = counts + (size_t)worker * levels;
        int64_t end = (int64_t)hi * grain < count ? (int64_t)hi * grain : count;
        for (int64_t i = (int64_t)lo * grain; i < end; i++) c[list[i]]++;
    });
    int64_t above = 0;
    int value = 0;
    for (int v = levels - 1; v >= 0; v--) {
        for (int t = 0; t < threads; t++) above += counts[(size_t)t * levels + v];
        if (above > k) {
            value = v;
            break;
        }
    }
    free(counts);
    return value;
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
    uint16_t* dark_list = (uint16_t*)malloc_or_die((size_t)capacity * sizeof(uint16_t));
    uint16_t* bright_list = (uint16_t*)malloc_or_die((size_t)capacity * sizeof(uint16_t));

    // Every third sample of every third row, in scan order, each row into
    // its exposure's list: a row's place in its list follows from the rows
    // of that exposure above it, as every row holds the same number.
    const int columns = a.x2 > a.x1 ? (a.x2 - a.x1 + 2) / 3 : 0;
    const int rows = a.y2 > a.y1 ? (a.y2 - a.y1 + 2) / 3 : 0;
    std::vector<int64_t> first(rows > 0 ? rows : 1);
    int64_t dark_total = 0, bright_total = 0;
    for (int r = 0; r < rows; r++) {
        int64_t& total = bright_phase[(a.y1 + 3 * r) & 3] ? bright_total : dark_total;
        first[r] = total;
        total += columns;
    }
    parallel_for(0, rows, 16, [&](int lo, int hi, int) {
        for (int r = lo; r < hi; r++) {
            const int y = a.y1 + 3 * r;
            const uint16_t* row = samples + (size_t)y * w;
            uint16_t* list = bright_phase[y & 3] ? bright_list : dark_list;
            int64_t k = first[r];
            for (int x = a.x1; x < a.x2 && k < capacity; x += 3) list[k++] = row[x];
        }
    });
    // A full list keeps overwriting its last slot: the last sample in scan
    // order stays there.
    auto last_of = [&](bool bright) {
        for (int r = rows - 1; r >= 0; r--) {
            const int y = a.y1 + 3 * r;
            if ((bright_phase[y & 3] != 0) == bright) return samples[(size_t)y * w + a.x1 + 3 * (columns - 1)];
        }
        return (uint16_t)0;
    };
    if (columns > 0 && dark_total > capacity) dark_list[capacity - 1] = last_of(false);
    if (columns > 0 && bright_total > capacity) bright_list[capacity - 1] = last_of(true);
    const int dark_count = (int)(dark_total < capacity ? dark_total : capacity);
    const int bright_count = (int)(bright_total < capacity ? bright_total : capacity);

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
    report_printf("White levels    : %d %d\n", white_dark, white_bright);
    raw->white_level = white_dark * 64;
}

void estimate_noise_levels(const raw_info_record* raw, iso_levels_record* levels) {
    const raw_active_area& a = raw->active_area;
    for (int p = 0; p < 4; p++) {
        double mean = 0, stdev = 0;
        compute_black_noise(raw, a.x1 - 8, 4 * (a.y1 / 4) + 20 + p, a.y2 - 20, 4, &mean, &stdev, raw_get_pixel16);
        levels->noise[p] = stdev;
    }
    report_printf("Noise levels    : %.02f %.02f %.02f %.02f (14-bit)\n", levels->noise[0], levels->noise[1],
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
