// Blending diagnostics: the stage images as 16-bit DNGs in the current folder.
#include <cstdlib>

#include "raw/raw.h"
#include "reconstruct/reconstruct.h"

uint16_t* alloc_debug_buffer(const raw_info_record* raw) {
    // The writer reverses and writes frame_size bytes, which is one row more
    // than w x h for a frame moved down by one row; never hand it less.
    size_t bytes = (size_t)raw->width * raw->height * sizeof(uint16_t);
    if ((size_t)raw->frame_size > bytes) bytes = (size_t)raw->frame_size;
    return (uint16_t*)calloc_or_die(bytes, 1);
}

void save_debug_buffer(diagnostics_sink* diagnostics, const raw_info_record* raw, const char* filename,
                       uint16_t* samples) {
    raw_info_record shown = *raw;
    shown.buffer = samples;
    diagnostics->save_debug_dng(diagnostics->self, filename, &shown);
}

static void save_image20(stage_context* ctx, const char* filename, const int32_t* image, uint16_t* samples) {
    const raw_info_record* raw = &ctx->frame->raw;
    size_t n = (size_t)raw->width * raw->height;
    for (size_t i = 0; i < n; i++) samples[i] = (uint16_t)((image[i] >> 4) & 0xFFFF);
    save_debug_buffer(ctx->diagnostics, raw, filename, samples);
}

void save_blend_diagnostics(stage_context* ctx) {
    const options_record& opt = *ctx->options;
    const stage_images& m = ctx->frame->images;
    uint16_t* samples = alloc_debug_buffer(&ctx->frame->raw);
    save_image20(ctx, "normal.dng", (const int32_t*)ctx->frame->raw.buffer, samples);
    save_image20(ctx, "bright.dng", m.bright, samples);
    save_image20(ctx, "dark.dng", m.dark, samples);
    if (opt.use_fullres) save_image20(ctx, "fullres.dng", m.fullres, samples);
    save_image20(ctx, "halfres.dng", m.halfres, samples);
    if (opt.chroma_smooth_method) {
        if (opt.use_fullres) save_image20(ctx, "fullres_smooth.dng", m.fullres_smooth, samples);
        save_image20(ctx, "halfres_smooth.dng", m.halfres_smooth, samples);
    }
    free(samples);
}
