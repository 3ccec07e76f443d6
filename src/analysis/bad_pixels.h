// Hot and cold single pixels, found against same-colour, same-exposure
// neighbours on the 20-bit working image and replaced before interpolation.
#pragma once
#include <cstdint>

void find_and_fix_bad_pixels();

// Horizontal stripes: shifts each dark-image row by the median shadow
// difference to the bright image on that row.
void horizontal_stripe_fix(int32_t* dark, int32_t* bright);
