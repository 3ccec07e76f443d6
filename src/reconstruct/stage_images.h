// Allocation of the stage images shared by the reconstruction stages of one
// file (core/frame.h). All have the geometry of the working buffer (w x h,
// row-major, stride w).
#pragma once
#include <cstdint>

#include "core/frame.h"

// Allocates dark, bright, fullres, halfres and alias_map of images
// zero-filled for a w x h working buffer.
void alloc_stage_images(stage_images* images, int w, int h);

// Allocates only dark and bright, zero-filled; the later images are then
// allocated by the stages' caller as they are reached.
void alloc_interpolation_images(stage_images* images, int w, int h);

// Frees every stage image of images (smoothed copies only when they are
// separate buffers) and resets the pointers.
void free_stage_images(stage_images* images);
