#include "driver/convert.h"

#include <cstdio>

#include "analysis/analysis.h"
#include "analysis/bad_pixels.h"
#include "driver/diagnostics.h"
#include "driver/options.h"
#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/interpolate.h"
#include "reconstruct/reconstruct.h"
#include "reconstruct/stage_images.h"

int analyse_frame(analysis_state* s) {
    s->rggb = -1;
    s->samples16 = (uint16_t*)raw_info.buffer;
    s->working = nullptr;
    if (!looks_interlaced()) return 0;
    if (debug_black) save_debug_dng_levels("untouched.dng", raw_info.black_level, raw_info.white_level);
    fix_black_level();
    s->rggb = identify_rggb_or_gbrg();
    if (!identify_bright_and_dark_lines(s->rggb)) {
        printf("ISO blending didn't work\n");
        return 0;
    }
    estimate_white_levels();
    build_ev_tables(raw_info.black_level, raw_info.white_level);
    estimate_noise_levels();
    s->samples16 = (uint16_t*)raw_info.buffer;
    convert_to_20bit();
    s->working = (int32_t*)raw_info.buffer;
    alloc_stage_images();
    build_fullres_curve(raw_info.black_level / 64.0);
    if (!match_exposures()) {
        printf("ISO blending didn't work\n");
        return 0;
    }
    return 1;
}

void fill_missing_exposure() {
    if (fix_bad_pixels) find_and_fix_bad_pixels();
    if (interp_method == 1)
        interpolate_mean23();
    else
        interpolate_edge_directed();
    if (use_stripe_fix) horizontal_stripe_fix(dark, bright);
}

void blend_exposures(uint16_t* buffer16) {
    if (use_fullres) reconstruct_fullres();
    double overlap = report_iso_overlap();
    build_mix_curve(overlap);
    blend_halfres();
    chroma_smooth_stage();
    if (debug_blend) save_blend_diagnostics();
    if (use_alias_map) build_alias_map();
    final_blend();
    black_adjust_and_convert(buffer16);
}

void undo_gbrg_shift(raw_info_record* raw) {
    raw->buffer = (uint8_t*)raw->buffer - raw->pitch;
    raw->active_area.y1 -= 1;
    raw->active_area.y2 += 1;
    raw->crop.y -= 1;
    raw->crop.height += 3;
    raw->height += 1;
}
