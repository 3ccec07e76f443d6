// Everything one file's conversion knows about its frame: the raw record,
// the results of the interlaced-ISO analysis and the stage images. The driver
// owns one per file; stages receive it through their stage context.
#pragma once
#include <cmath>
#include <cstdint>

#include "core/dng_metadata.h"
#include "core/ev_tables.h"
#include "core/raw_record.h"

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

// Stage images of the reconstruction, all with the geometry of the working
// buffer (w x h, row-major, stride w); null until allocated.
struct stage_images {
    int32_t* dark;           // low-ISO exposure at every pixel
    int32_t* bright;         // high-ISO exposure, matched to dark, at every pixel
    int32_t* fullres;        // full-resolution reconstruction
    int32_t* halfres;        // half-resolution blend
    int32_t* fullres_smooth; // chroma-smoothed fullres, or fullres itself
    int32_t* halfres_smooth; // chroma-smoothed halfres, or halfres itself
    uint16_t* alias_map;
    uint16_t* overexposed;   // overexposure map of the final blend
    // The working buffer when an image above lives in it (it is then
    // freed with the working buffer, not with the images); else null.
    const void* borrowed;
};

// What one file's report lines said, kept for the machine-readable report:
// the values as they were printed (NaN, or an empty text: not printed).
struct report_facts {
    char pattern[5];          // "BBdd" ...
    char bayer_phase[5];      // "RGGB" or "GBRG"
    double black_level;       // 14-bit
    double white_levels[2];   // 14-bit, dark and bright lines
    double noise_levels[4];   // 14-bit, per line phase
    double ev_difference;     // ISO difference, EV
    double dr_theory[3];      // dark, bright, together (EV, in theory)
    double noise20[2];        // final noise level and the ideal one, 20-bit
    double dr_cooked;         // EV
    double black_adjust;      // 20-bit
    double neutral[3];        // AsShotNeutral as reported
    char wb_method[32];       // "gray max", "custom", "AsShotNeutral" ...
    char rejection[64];       // why the analysis gave up on the frame
};

// Facts with nothing printed yet.
inline report_facts report_facts_unset() {
    report_facts f = {};
    double* numbers[] = {&f.black_level, &f.white_levels[0], &f.white_levels[1], &f.noise_levels[0],
                         &f.noise_levels[1], &f.noise_levels[2], &f.noise_levels[3], &f.ev_difference,
                         &f.dr_theory[0], &f.dr_theory[1], &f.dr_theory[2], &f.noise20[0], &f.noise20[1],
                         &f.dr_cooked, &f.black_adjust, &f.neutral[0], &f.neutral[1], &f.neutral[2]};
    for (double* n : numbers) *n = NAN;
    return f;
}

// The camera -> sRGB conversion of the frame's camera, which the
// colour-temperature routines of the white balance work through; zero until
// the camera is identified.
struct color_state {
    float rgb_cam[3][4];  // camera RGB -> linear sRGB (first 3 columns used)
    float pre_mul[4];     // per channel 1 / row sum of camera-from-sRGB
};

struct frame_state {
    raw_info_record raw;
    color_state color;
    iso_levels_record levels;
    // Per line phase (row index modulo 4 of the RGGB-aligned buffer): 1 where
    // that line was captured at the high ISO.
    int32_t is_bright[4];
    // The picture (the active area) in the coordinates of the RGGB-aligned
    // buffer, rows y1 .. y2 - 1, columns x1 .. x2 - 1; the masked borders lie
    // outside it. Set by the Bayer-phase test; all zero: the whole buffer.
    raw_active_area picture;
    stage_images images;
    // What the DNG writer adds to the frame: preview size, white balance...
    dng_metadata_record dng;
    report_facts facts;
    // The frame's EV tables and weight curves; null: the run's first set.
    ev_tables* tables;
};

inline ev_tables& frame_tables(const frame_state* frame) {
    return frame->tables ? *frame->tables : *default_ev_tables();
}
