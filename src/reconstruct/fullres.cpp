// Full-resolution reconstruction: the recorded sample of every pixel.
#include <cstdio>

#include "core/parallel.h"
#include "core/report.h"
#include "reconstruct/reconstruct.h"

// Writes into images.fullres, which must already be allocated; when that image is null,
// final_blend calls fullres_sample for each pixel instead.
void reconstruct_fullres(frame_state* frame) {
    report_printf("Full-res reconstruction...\n");
    int w = frame->raw.width, h = frame->raw.height;
    int32_t clip = frame->levels.bright_clip;
    const int32_t* dark = frame->images.dark;
    const int32_t* bright = frame->images.bright;
    int32_t* fullres = frame->images.fullres;
    parallel_for(0, h, 16, [&](int lo, int hi, int) {
        for (int y = lo; y < hi; y++) {
            size_t row = (size_t)y * w;
            // The exposure pattern repeats every four rows; dark rows are copied without
            // consulting the clip level.
            if (!frame->is_bright[y % 4]) {
                for (int x = 0; x < w; x++) fullres[row + x] = dark[row + x];
                continue;
            }
            // The constant 1 is the bright-row flag: dark rows have already left through the
            // continue.
            for (int x = 0; x < w; x++) fullres[row + x] = fullres_sample(dark[row + x], bright[row + x], 1, clip);
        }
    });
}
