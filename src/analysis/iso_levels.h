// Per-file results of the interlaced-ISO analysis shared by the later stages.
#pragma once
#include <cstdint>

// Per line phase (row index modulo 4 of the RGGB-aligned buffer): 1 where
// that line was captured at the high ISO.
extern int32_t is_bright[4];

struct iso_levels_record {
    int32_t white_dark;    // 14-bit white level of the low-ISO lines
    int32_t white_bright;  // 14-bit white level of the high-ISO lines
    double noise[4];       // black-border stdev per line phase, 14-bit units
    double noise_min;      // smallest noise * 64 (20-bit units)
    double noise_min_ev;   // log2(smallest noise) + 6
    double noise_max_ev;   // log2(largest noise) + 6
    int32_t white_min;     // min(white20, white_bright * 64)
    double slope;          // fitted dark/bright ratio a, 0 < a <= 1
    double black_delta;    // fitted offset b, 16-bit units
    double ev_difference;  // log2(1 / a)
    int32_t bright_clip;   // 20-bit clip level of the matched bright exposure
    double dr_dark;        // dynamic range of the dark exposure, EV
};

extern iso_levels_record iso_levels;

// Mean and sample standard deviation of the left-border region
// columns 8..x_end-1, rows y_start, y_start+y_step, ... below y_end.
void compute_black_noise(int x_end, int y_start, int y_end, int y_step, double* mean_out, double* stdev_out,
                         int (*get_pixel)(int x, int y));
