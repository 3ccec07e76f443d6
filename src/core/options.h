// The parsed command-line options of one run. The option parser fills one
// record before the first file; stages only read it (through their stage
// context). Defaults are the values of a run without options.
#pragma once
#include <cstdint>

struct options_record {
    int32_t shortcut_fast = 0;
    int32_t interp_method = 0;        // 0 AMaZE + edge-directed, 1 mean23
    int32_t chroma_smooth_method = 2; // 0 off, 2, 3, 5
    int32_t fix_bad_pixels = 1;       // 0 off, 1 normal, 2 aggressive
    int32_t debug_bad_pixels = 0;
    float soft_film_ev = 0.0f;
    int32_t gray_wb = 2;              // 2 gray max, 1 gray median, 0 not gray
    int32_t exif_wb = 0;
    float custom_wb[3] = {2.0f, 1.0f, 2.0f};
    int32_t use_fullres = 1;
    int32_t use_alias_map = 1;
    int32_t use_stripe_fix = 1;
    int32_t same_levels = 0;
    int32_t compress = 0;             // 0 none, 1 lossless, 2 lossy
    int32_t skip_existing = 0;
    int32_t embed_original = 0;       // 0 no, 1 embed and delete, 2 embed and keep
    int32_t debug_blend = 0, debug_black = 0, debug_amaze = 0, debug_edge = 0, debug_alias = 0;
    int32_t debug_rggb = 0, debug_bddb = 0, debug_wb = 0;
    int32_t plot_iso_curve = 0, plot_mix_curve = 0, plot_fullres_curve = 0;
};
