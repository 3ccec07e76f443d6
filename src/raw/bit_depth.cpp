/*
 * Rescales the decoded samples in place, in parallel over rows, so a second call with the same
 * depth would shift them again.
 */
#include "raw/bit_depth.h"

#include <cstdint>
#include <cstdio>

#include "core/parallel.h"
#include "core/report.h"

void scale_to_14_bits(raw_info_record* raw, int bits) {
    if (bits >= 14 || bits < 1 || !raw->buffer) return;
    int shift = 14 - bits;
    report_printf("Bit depth       : %d, brought to the 14-bit scale\n", bits);
    uint16_t* samples = (uint16_t*)raw->buffer;
    int32_t width = raw->width;
    // A shift by 2 or 4 loses nothing; only values the depth cannot hold clip.
    parallel_for(0, raw->height, 64, [&](int lo, int hi, int) {
        for (size_t i = (size_t)lo * width; i < (size_t)hi * width; i++) {
            // Shifted in 32 bits so that no high bits are lost before the clip: at 12 bits, 4095
            // gives 16380, while 5000 gives 20000 and is stored as 16383.
            uint32_t v = (uint32_t)samples[i] << shift;
            samples[i] = (uint16_t)(v > 16383 ? 16383 : v);
        }
    });
}
