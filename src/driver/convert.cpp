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
    convert_to_20bit(&raw_info);
    s->working = (int32_t*)raw_info.buffer;
    alloc_stage_images(&current_frame.images, raw_info.width, raw_info.height);
    diagnostics_sink sink = driver_diagnostics();
    stage_context ctx = {&run_options, &sink, &current_frame};
    build_fullres_curve(&ctx, raw_info.black_level / 64.0);
    if (!match_exposures()) {
        printf("ISO blending didn't work\n");
        return 0;
    }
    return 1;
}

void fill_missing_exposure(stage_context* ctx) {
    const options_record& opt = *ctx->options;
    if (fix_bad_pixels) find_and_fix_bad_pixels();
    if (opt.interp_method == 1)
        interpolate_mean23(ctx->frame);
    else
        interpolate_edge_directed(ctx);
    if (use_stripe_fix) horizontal_stripe_fix(dark, bright);
}

final_output_record blend_exposures(stage_context* ctx, uint16_t* buffer16) {
    const options_record& opt = *ctx->options;
    frame_state* frame = ctx->frame;
    if (opt.use_fullres) reconstruct_fullres(frame);
    double overlap = report_iso_overlap(&frame->levels);
    build_mix_curve(ctx, overlap);
    blend_halfres(frame);
    chroma_smooth_stage(ctx);
    if (opt.debug_blend) save_blend_diagnostics(ctx);
    if (opt.use_alias_map) build_alias_map(ctx);
    final_blend(ctx);
    return black_adjust_and_convert(&frame->raw, buffer16);
}

void undo_gbrg_shift(raw_info_record* raw) {
    raw->buffer = (uint8_t*)raw->buffer - raw->pitch;
    raw->active_area.y1 -= 1;
    raw->active_area.y2 += 1;
    raw->crop.y -= 1;
    raw->crop.height += 3;
    raw->height += 1;
}
