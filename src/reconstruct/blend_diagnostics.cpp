// Blending diagnostics: the stage images as 16-bit DNGs in the current folder.
#include <cstdlib>

#include "driver/diagnostics.h"
#include "driver/options.h"
#include "raw/raw.h"
#include "reconstruct/reconstruct.h"
#include "reconstruct/stage_images.h"

uint16_t* alloc_debug_buffer() {
    // The writer reverses and writes frame_size bytes, which is one row more
    // than w x h for a frame moved down by one row; never hand it less.
    size_t bytes = (size_t)raw_info.width * raw_info.height * sizeof(uint16_t);
    if ((size_t)raw_info.frame_size > bytes) bytes = (size_t)raw_info.frame_size;
    return (uint16_t*)calloc_or_die(bytes, 1);
}

void save_debug_buffer(const char* filename, uint16_t* samples) {
    void* old = raw_info.buffer;
    raw_info.buffer = samples;
    save_debug_dng(filename);
    raw_info.buffer = old;
}

static void save_image20(const char* filename, const int32_t* image, uint16_t* samples) {
    size_t n = (size_t)raw_info.width * raw_info.height;
    for (size_t i = 0; i < n; i++) samples[i] = (uint16_t)((image[i] >> 4) & 0xFFFF);
    save_debug_buffer(filename, samples);
}

void save_blend_diagnostics() {
    uint16_t* samples = alloc_debug_buffer();
    save_image20("normal.dng", (const int32_t*)raw_info.buffer, samples);
    save_image20("bright.dng", bright, samples);
    save_image20("dark.dng", dark, samples);
    if (use_fullres) save_image20("fullres.dng", fullres, samples);
    save_image20("halfres.dng", halfres, samples);
    if (chroma_smooth_method) {
        if (use_fullres) save_image20("fullres_smooth.dng", fullres_smooth, samples);
        save_image20("halfres_smooth.dng", halfres_smooth, samples);
    }
    free(samples);
}
