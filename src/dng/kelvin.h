// Colour temperature and green tint <-> camera white-balance gains, through
// the camera -> sRGB conversion of a frame's camera (dng/color_matrix.h).
#pragma once

#include "core/frame.h"

// Linear sRGB of the daylight-locus colour at temperature T (kelvin).
void Temperature_to_RGB(double T, double rgb[3]);
// Gains (relative to green) that make the colour of T with tint `green` neutral.
void kelvin_green_to_multipliers(const color_state* color, double T, double green, double mul[3]);
// The temperature and tint whose gains are mul (the inverse of the above).
void multipliers_to_kelvin_green(const color_state* color, const double mul[3], double* T, double* green);
