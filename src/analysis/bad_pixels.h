// Hot and cold single pixels, found against same-colour, same-exposure
// neighbours on the 20-bit working image and replaced before interpolation.
#pragma once
#include <cstdint>

#include "core/stage_context.h"

// On the frame's 20-bit raw buffer, with its is_bright and levels.noise_min;
// the options' fix_bad_pixels (1 normal, 2 aggressive) and debug_bad_pixels
// (replacements painted black) decide the mode. Prints "Hot pixels" and
// "Cold pixels" when any were found.
void find_and_fix_bad_pixels(stage_context* ctx);

// Horizontal stripes: shifts each dark-image row by the median shadow
// difference to the bright image on that row. dark and bright have raw's
// geometry (width x height, stride width); raw's active area bounds the
// columns measured and its black level the shadows.
void horizontal_stripe_fix(const raw_info_record* raw, int32_t* dark_image, const int32_t* bright_image);
