#include "reconstruct/stage_images.h"

#include <cstdlib>

#include "raw/raw.h"

int32_t*& dark = current_frame.images.dark;
int32_t*& bright = current_frame.images.bright;
int32_t*& fullres = current_frame.images.fullres;
int32_t*& halfres = current_frame.images.halfres;
int32_t*& fullres_smooth = current_frame.images.fullres_smooth;
int32_t*& halfres_smooth = current_frame.images.halfres_smooth;
uint16_t*& alias_map = current_frame.images.alias_map;
uint16_t*& overexposed = current_frame.images.overexposed;

void alloc_stage_images() {
    size_t n = (size_t)raw_info.width * raw_info.height;
    dark = (int32_t*)calloc_or_die(n, sizeof(int32_t));
    bright = (int32_t*)calloc_or_die(n, sizeof(int32_t));
    fullres = (int32_t*)calloc_or_die(n, sizeof(int32_t));
    halfres = (int32_t*)calloc_or_die(n, sizeof(int32_t));
    alias_map = (uint16_t*)calloc_or_die(n, sizeof(uint16_t));
}

void free_stage_images() {
    if (fullres_smooth && fullres_smooth != fullres) free(fullres_smooth);
    if (halfres_smooth && halfres_smooth != halfres) free(halfres_smooth);
    free(dark);
    free(bright);
    free(fullres);
    free(halfres);
    free(alias_map);
    free(overexposed);
    dark = bright = fullres = halfres = fullres_smooth = halfres_smooth = nullptr;
    alias_map = overexposed = nullptr;
}
