// Interlaced-ISO analysis stages, in the order of the per-file sequence:
//   looks_interlaced, fix_black_level, identify_rggb_or_gbrg,
//   identify_bright_and_dark_lines, estimate_white_levels,
//   (build_ev_tables), estimate_noise_levels, (convert_to_20bit,
//   build_fullres_curve), match_exposures.
// Every stage works on the global raw_info; results shared with later
// stages live in is_bright and iso_levels (analysis/iso_levels.h).
#pragma once

#include "analysis/iso_levels.h"

// Plausibility test on the decoded 14-bit frame, using the provisional black
// and white levels of the record. Returns 1 when the frame looks interlaced;
// otherwise prints "Doesn't look like interlaced ISO" and returns 0.
int looks_interlaced();

// Measures the black level from the masked left and top borders, flattens
// the rows from the last rows of the top border downward onto one common
// black and stores it in raw_info.black_level (14-bit scale). Prints the
// "Black borders" line and, when the borders are usable, "Black level".
// With debug_black also writes black.dng and subtracted.dng.
void fix_black_level();

// Bayer phase test. Returns 1 for RGGB. Returns 0 for GBRG after moving the
// record's origin down one row (buffer, height, active area and crop); the
// driver undoes that move before writing the output.
int identify_rggb_or_gbrg();

// Fills is_bright from the green histograms of the four line phases and
// prints the "ISO pattern" line, naming the phase given by rggb (the result
// of identify_rggb_or_gbrg). Returns 1 on success, with the record's black
// and white levels moved to the 20-bit scale. Returns 0 after printing
// "Bright/dark detection error" or "Interlacing method not supported".
int identify_bright_and_dark_lines(int rggb);

// White levels of both exposures from the brightest active-area samples
// (14-bit buffer). Sets iso_levels.white_dark/white_bright and
// raw_info.white_level (white_dark * 64). Prints "White levels".
void estimate_white_levels();

// Black-border noise of the four line phases (14-bit buffer). Sets
// iso_levels.noise, noise_min, noise_min_ev, noise_max_ev. Prints
// "Noise levels".
void estimate_noise_levels();

// Fits dark ~ a * bright + b on the 20-bit working buffer, rescales the bright
// lines onto the dark ones and prints "ISO difference", "Black delta" and
// "Dynamic range". Returns 1 on success; returns 0 after printing
// "Doesn't look like interlaced ISO" when the ratio is below 1.2 or no fit
// was found. With plot_iso_curve also prints "Linear fit" and plots
// iso-curve.m.
int match_exposures();
