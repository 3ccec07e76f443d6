// The colour-matrix routines: XYZ -> camera tables turned into the camera ->
// sRGB conversion (rgb_cam, pre_mul of a frame's color_state) that the
// colour-temperature routines (dng/kelvin.h) work through.
#pragma once
#include <cstdint>

#include "core/frame.h"

extern const int colors;               // channels used in the matrix arithmetic (3)
extern const double xyz_rgb[3][3];     // linear sRGB (D65) -> CIE XYZ

// "Canon <model>" name prefix and a 4x3 XYZ -> camera matrix scaled by 10000
// (fourth row zero). The last row, "Canon EOS", catches every other EOS name.
struct adobe_coeff_row {
    const char* prefix;
    int16_t trans[12];
};
extern const adobe_coeff_row adobe_coeff_table[42];

// Camera-to-sRGB conversion for a make and model name: the first row whose
// prefix starts the name "make model" wins, is reported ("Camera model    :
// <prefix>") and sets *color; no match changes nothing.
void adobe_coeff(const char* make, const char* model, color_state* color);
// From a 4x3 XYZ-to-camera matrix (first `colors` rows read): pre_mul, rgb_cam.
void cam_xyz_coeff(double cam_xyz[4][3], color_state* color);
// out = in * (in^T in)^-1 for size x 3 matrices.
void pseudoinverse(double (*in)[3], double (*out)[3], int size);
