// The stages of one file's conversion between decoding and the output steps,
// in pipeline order. main() runs them; the tests of the later stages run the
// same sequence instead of a copy of it.
#pragma once
#include <cstdint>

#include "core/raw_record.h"
#include "core/stage_context.h"
#include "reconstruct/reconstruct.h"

struct analysis_state {
    int rggb;            // 1 RGGB; 0 GBRG, the record was moved down one
                         // row; -1 when the phase test did not run
    uint16_t* samples16; // the 16-bit buffer as the stages see it (one row
                         // lower for GBRG); the 16-bit output goes back here
    int32_t* working;    // the 20-bit working image, null until it exists
};

// Plausibility test, black level, Bayer phase, bright/dark lines, white and
// noise levels, 20-bit working scale with the stage images, exposure
// matching, on ctx->frame with ctx->options and ctx->diagnostics. Returns 1
// when the frame can be blended; otherwise 0 after the messages of the
// rejecting stage and, where due, "ISO blending didn't work". The decoded
// frame, the working image and the stage images stay the caller's to free in
// both cases.
int analyse_frame(stage_context* ctx, analysis_state* s);

// Hot/cold pixels (with the option), on the working image alone.
void fix_bad_pixels(stage_context* ctx);

// Interpolation of the missing exposure, stripe fix (after fix_bad_pixels).
void fill_missing_exposure(stage_context* ctx);

// Full- and half-resolution images, chroma smoothing, blending diagnostics,
// alias map, final blend and the dithered conversion into buffer16, which
// becomes the frame's raw buffer again. Returns the blended 20-bit image and
// its levels for the output steps.
final_output_record blend_exposures(stage_context* ctx, uint16_t* buffer16);

// Undoes the one-row move of a GBRG frame on raw (buffer, height, active
// area, crop), so that it is written with its decoded geometry.
void undo_gbrg_shift(raw_info_record* raw);
