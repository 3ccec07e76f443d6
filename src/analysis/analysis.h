// Interlaced-ISO analysis stages, in the order of the per-file sequence:
//   looks_interlaced, fix_black_level, identify_rggb_or_gbrg,
//   identify_bright_and_dark_lines, estimate_white_levels,
//   (build_ev_tables), estimate_noise_levels, (convert_to_20bit,
//   build_fullres_curve), match_exposures.
// Each stage works on the raw record it is given (ctx->frame->raw for the
// stages taking a context); results shared with later stages go into the
// frame's is_bright and levels (core/frame.h). Options are only read,
// diagnostics go through ctx->diagnostics.
#pragma once
#include <cstdint>

#include "analysis/iso_levels.h"
#include "core/frame.h"
#include "core/stage_context.h"

// Plausibility test on the decoded 14-bit frame, using the provisional black
// and white levels of the record. Returns 1 when the frame looks interlaced;
// otherwise prints "Doesn't look like interlaced ISO" and returns 0.
int looks_interlaced(const raw_info_record* raw);

// Measures the black level from the masked left and top borders, flattens
// the rows from the last rows of the top border downward onto one common
// black and stores it in the frame's raw black_level (14-bit scale). Prints
// the "Black borders" line and, when the borders are usable, "Black level".
// With debug_black also writes black.dng and subtracted.dng.
void fix_black_level(stage_context* ctx);

// Bayer phase test on the frame's raw record. Returns 1 for RGGB. Returns 0
// for GBRG after moving the record's origin down one row (buffer, height,
// active area and crop); the driver undoes that move before writing the
// output. With debug_rggb writes and plots rggb.m.
int identify_rggb_or_gbrg(stage_context* ctx);

// Fills the frame's is_bright from the green histograms of the four line
// phases and prints the "ISO pattern" line, naming the phase given by rggb
// (the result of identify_rggb_or_gbrg). Returns 1 on success, with the raw
// record's black and white levels moved to the 20-bit scale. Returns 0
// after printing "Bright/dark detection error" or "Interlacing method not
// supported". With debug_bddb writes and plots bddb.m.
int identify_bright_and_dark_lines(stage_context* ctx, int rggb);

// White levels of both exposures from the brightest active-area samples of
// raw (14-bit buffer), split by bright_phase. Sets levels->white_dark and
// white_bright and raw->white_level (white_dark * 64). Prints "White levels".
void estimate_white_levels(raw_info_record* raw, const int32_t bright_phase[4], iso_levels_record* levels);

// Black-border noise of the four line phases of raw (14-bit buffer). Sets
// levels->noise, noise_min, noise_min_ev, noise_max_ev. Prints
// "Noise levels".
void estimate_noise_levels(const raw_info_record* raw, iso_levels_record* levels);

// Fits dark ~ a * bright + b on the frame's 20-bit working buffer, rescales
// the bright lines onto the dark ones, stores the fit in the frame's levels
// and prints "ISO difference", "Black delta" and "Dynamic range". Returns 1
// on success; returns 0 after printing "Doesn't look like interlaced ISO"
// when the ratio is below 1.2 or no fit was found. With plot_iso_curve also
// prints "Linear fit" and plots iso-curve.m.
int match_exposures(stage_context* ctx);
