// Full-resolution reconstruction: the recorded sample of every pixel.
#include <cstdio>

#include "analysis/iso_levels.h"
#include "raw/raw.h"
#include "reconstruct/reconstruct.h"
#include "reconstruct/stage_images.h"

void reconstruct_fullres() {
    printf("Full-res reconstruction...\n");
    int w = raw_info.width, h = raw_info.height;
    int32_t clip = iso_levels.bright_clip;
    for (int y = 0; y < h; y++) {
        size_t row = (size_t)y * w;
        if (!is_bright[y % 4]) {
            for (int x = 0; x < w; x++) fullres[row + x] = dark[row + x];
            continue;
        }
        for (int x = 0; x < w; x++) {
            int32_t v = bright[row + x];
            // A clipped high-ISO sample carries no detail: the low-ISO estimate
            // replaces it, but never darkens it.
            if (v >= clip && dark[row + x] > v) v = dark[row + x];
            fullres[row + x] = v;
        }
    }
}
