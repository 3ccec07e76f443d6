#include "driver/convert.h"

#include <cstdio>

#include "analysis/analysis.h"
#include "analysis/bad_pixels.h"
#include "core/image_memory.h"
#include "core/report.h"
#include "driver/diagnostics.h"
#include "driver/options.h"
#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/interpolate.h"
#include "reconstruct/reconstruct.h"
#include "reconstruct/stage_images.h"

int analyse_frame(stage_context* ctx, analysis_state* s) {
    raw_info_record* raw = &ctx->frame->raw;
    diagnostics_sink* diagnostics = ctx->diagnostics;
    s->rggb = -1;
    s->samples16 = (uint16_t*)raw->buffer;
    s->working = nullptr;
    report_facts& facts = ctx->frame->facts;
    const char* not_interlaced = "Doesn't look like interlaced ISO";
    snprintf(facts.rejection, sizeof facts.rejection, "%s", not_interlaced);
    if (!looks_interlaced(raw)) return 0;
    if (ctx->options->debug_black)
        diagnostics->save_debug_dng_levels(diagnostics->self, "untouched.dng", raw, raw->black_level, raw->white_level);
    fix_black_level(ctx);
    facts.black_level = raw->black_level;
    s->rggb = identify_rggb_or_gbrg(ctx);
    int lines_ok = identify_bright_and_dark_lines(ctx, s->rggb);
    for (int p = 0; p < 4; p++) facts.pattern[p] = ctx->frame->is_bright[p] ? 'B' : 'd';
    snprintf(facts.bayer_phase, sizeof facts.bayer_phase, "%s", s->rggb ? "RGGB" : "GBRG");
    if (!lines_ok) {
        int bright = 0;
        for (int p = 0; p < 4; p++) bright += ctx->frame->is_bright[p] != 0;
        snprintf(facts.rejection, sizeof facts.rejection, "%s",
                 bright != 2 ? "Bright/dark detection error" : "Interlacing method not supported");
        report_printf("ISO blending didn't work\n");
        return 0;
    }
    estimate_white_levels(raw, ctx->frame->is_bright, &ctx->frame->levels);
    build_ev_tables(&frame_tables(ctx->frame), raw->black_level, raw->white_level);
    estimate_noise_levels(raw, &ctx->frame->levels);
    const iso_levels_record& levels = ctx->frame->levels;
    facts.white_levels[0] = levels.white_dark;
    facts.white_levels[1] = levels.white_bright;
    for (int p = 0; p < 4; p++) facts.noise_levels[p] = levels.noise[p];
    s->samples16 = (uint16_t*)raw->buffer;
    convert_to_20bit(raw);
    s->working = (int32_t*)raw->buffer;
    // The stages read only the 20-bit image from here on, and the conversion
    // back writes every 16-bit sample of the frame as the stages see it (the
    // row above a moved GBRG frame lies outside and is kept): the pages
    // wholly inside go back to the system until then.
    image_release_range(s->samples16, (size_t)raw->width * raw->height * sizeof(uint16_t));
    alloc_interpolation_images(&ctx->frame->images, raw->width, raw->height);
    build_fullres_curve(ctx, raw->black_level / 64.0);
    if (!match_exposures(ctx)) {
        report_printf("ISO blending didn't work\n");
        return 0;
    }
    return 1;
}

void fix_bad_pixels(stage_context* ctx) {
    if (ctx->options->fix_bad_pixels) find_and_fix_bad_pixels(ctx);
}

void fill_missing_exposure(stage_context* ctx) {
    const options_record& opt = *ctx->options;
    frame_state* frame = ctx->frame;
    if (opt.interp_method == 1)
        interpolate_mean23(frame);
    else
        interpolate_edge_directed(ctx);
    if (opt.use_stripe_fix) horizontal_stripe_fix(&frame->raw, frame->images.dark, frame->images.bright);
}

final_output_record blend_exposures(stage_context* ctx, uint16_t* buffer16) {
    const options_record& opt = *ctx->options;
    frame_state* frame = ctx->frame;
    stage_images& m = frame->images;
    const size_t n = (size_t)frame->raw.width * frame->raw.height;
    // Without the blending diagnostics, which show every stage image as it
    // was made, the full-resolution image is built in the working buffer
    // (its samples are not read after interpolation) and both blends are
    // smoothed where they are: the same output from fewer whole frames.
    const bool compact = !opt.debug_blend;
    if (opt.use_fullres) {
        if (!m.fullres && compact) m.fullres = (int32_t*)(m.borrowed = frame->raw.buffer);
        if (!m.fullres) m.fullres = (int32_t*)image_alloc_zeroed(n * sizeof(int32_t));
        reconstruct_fullres(frame);
    }
    double overlap = report_iso_overlap(&frame->levels);
    build_mix_curve(ctx, overlap);
    if (!m.halfres) m.halfres = (int32_t*)image_alloc_zeroed(n * sizeof(int32_t));
    blend_halfres(frame);
    if (compact)
        chroma_smooth_in_place(ctx);
    else
        chroma_smooth_stage(ctx);
    if (opt.debug_blend) save_blend_diagnostics(ctx);
    if (opt.use_alias_map && !m.alias_map) m.alias_map = (uint16_t*)image_alloc_zeroed(n * sizeof(uint16_t));
    if (opt.use_alias_map) build_alias_map(ctx);
    final_blend(ctx);
    // Read by the blend only; gone before the 16-bit samples come back.
    image_free(m.alias_map);
    image_free(m.overexposed);
    m.alias_map = nullptr;
    m.overexposed = nullptr;
    final_output_record out = black_adjust_and_convert(&frame->raw, buffer16);
    if (out.adjust_measured) frame->facts.black_adjust = out.adjust;
    return out;
}

// For frames with rggb == 0, and once per frame: otherwise the buffer would start before its first
// row.
void undo_gbrg_shift(raw_info_record* raw) {
    raw->buffer = (uint8_t*)raw->buffer - raw->pitch;
    raw->active_area.y1 -= 1;
    raw->active_area.y2 += 1;
    raw->crop.y -= 1;
    raw->crop.height += 3;
    raw->height += 1;
}
