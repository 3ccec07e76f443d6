// Stage images shared by the reconstruction stages of one file. All have the
// geometry of the working buffer (w x h, row-major, stride w).
#pragma once
#include <cstdint>

#include "core/frame.h"

// Transitional bindings to the current frame's stage images, for code that
// has not yet moved to the stage context.

extern int32_t*& dark;           // low-ISO exposure at every pixel
extern int32_t*& bright;         // high-ISO exposure, matched to dark, at every pixel
extern int32_t*& fullres;        // full-resolution reconstruction
extern int32_t*& halfres;        // half-resolution blend
extern int32_t*& fullres_smooth; // chroma-smoothed fullres, or fullres itself
extern int32_t*& halfres_smooth; // chroma-smoothed halfres, or halfres itself
extern uint16_t*& alias_map;
extern uint16_t*& overexposed;   // overexposure map of the final blend

// Allocates dark, bright, fullres, halfres and alias_map zero-filled for the
// current raw_info geometry.
void alloc_stage_images();

// Frees every stage image (smoothed copies only when they are separate
// buffers) and resets the pointers.
void free_stage_images();
