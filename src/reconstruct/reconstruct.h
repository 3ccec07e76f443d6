// Reconstruction after interpolation: the full-resolution image, the
// half-resolution blend, chroma smoothing, the alias map, the final blend and
// the dithered conversion back to 16 bits.
//
// Every stage works on the stage images of the frame it is given and on the
// 20-bit working buffer its raw record describes on entry (int32, stride w).
#pragma once
#include <cstdint>

#include "core/diagnostics.h"
#include "core/frame.h"
#include "core/raw_record.h"
#include "core/stage_context.h"
#include "reconstruct/picture.h"

// Every sample its sensor row recorded; clipped high-ISO samples fall back to
// the interpolated low-ISO value when that is larger. Prints its progress line.
// images.fullres may be the working buffer: only dark and bright are read.
void reconstruct_fullres(frame_state* frame);

// One pixel of the full-resolution image from the pixel's dark and bright
// values, so a stage can have it without keeping the image.
inline int32_t fullres_sample(int32_t dark, int32_t bright, int bright_row, int32_t clip) {
    if (!bright_row) return dark;
    // A clipped high-ISO sample carries no detail: the low-ISO estimate
    // replaces it, but never darkens it.
    return bright >= clip && dark > bright ? dark : bright;
}

// Prints the overlap line and "Half-res blending..."; returns the overlap in EV.
double report_iso_overlap(const iso_levels_record* levels);

// Fills mix_curve for the given overlap and the frame's levels; plots it
// with plot_mix_curve (mix-curve.m, Octave through the sink).
void build_mix_curve(const stage_context* ctx, double overlap);

// halfres from bright and dark, mixed in EV by mix_curve of the bright value.
void blend_halfres(frame_state* frame);

// Medians of 5, 9 and 25 values by fixed compare-exchange networks. The array
// is left partly reordered.
int32_t opt_med5(int32_t* p);
int32_t opt_med9(int32_t* p);
int32_t opt_med25(int32_t* p);

// Replaces red and blue of the 2x2 blocks of output by green plus the
// neighbourhood median of the colour differences of input (method 2, 3 or
// 5; other values change nothing). input and output are w x h images, the
// same one or distinct; greens and untouched blocks of output keep their
// prior values.
// With a picture (pic not null and known), a block whose neighbourhood holds
// samples of both the picture and the masked border reads, for each of its
// outputs, only samples of that output's side, mirrored at the edge.
// The EV tables are those given (null: the run's first set).
void chroma_smooth(int method, const int32_t* input, int32_t* output, int w, int h,
                   const picture_bounds* pic = nullptr, const ev_tables* tables = nullptr);

// The conversion step for chroma smoothing; call it unconditionally. With
// chroma_smooth_method 0 it only points fullres_smooth / halfres_smooth at
// fullres / halfres. Otherwise it prints "Chroma smoothing...", makes the
// copies (no fullres copy without use_fullres) and smooths them.
void chroma_smooth_stage(stage_context* ctx);

// The same smoothing without copies, for a conversion that shows no stage
// images: fullres and halfres are smoothed where they are, fullres_smooth
// and halfres_smooth denote them, and fullres becomes null when it was
// smoothed (its unsmoothed samples follow from dark and bright,
// fullres_sample). The results are those of chroma_smooth_stage.
void chroma_smooth_in_place(stage_context* ctx);

// The blending diagnostics (debug_blend), through the context's sink:
// normal.dng (the working buffer), bright.dng, dark.dng, fullres.dng
// (use_fullres), halfres.dng, fullres_smooth.dng (use_fullres and smoothing
// on), halfres_smooth.dng (smoothing on). The raw record is unchanged.
void save_blend_diagnostics(stage_context* ctx);

// Diagnostic image helpers: a zero-filled 16-bit buffer large enough for the
// DNG writer for raw's geometry (free() it), and writing samples through the
// sink's save_debug_dng with raw's geometry and levels (raw is unchanged).
uint16_t* alloc_debug_buffer(const raw_info_record* raw);
void save_debug_buffer(diagnostics_sink* diagnostics, const raw_info_record* raw, const char* filename,
                       uint16_t* samples);

// Alias map: build, rank filter, smoothing, block maximum and cap; writes the
// alias*.dng diagnostics with debug_alias.
void build_alias_map(stage_context* ctx);

// Overexposure map, reference noise, blend into the working buffer, noise
// and dynamic-range report. With images.fullres null the unsmoothed
// full-resolution samples are taken from dark and bright; fullres_smooth
// may be the working buffer itself (each pixel is read before it is
// written).
void final_blend(stage_context* ctx);

// What the conversion leaves for the later output steps.
struct final_output_record {
    int32_t* working20; // the blended 20-bit image (the former raw buffer;
                        // the driver still frees it with the stage buffers)
    int32_t black20;    // its levels after the black adjustment (soft-film B20/W20)
    int32_t white20;
    int32_t adjust;     // black adjustment applied (0 when skipped)
    int adjust_measured; // 1 when it was measured (and reported)
};

// Measures the black adjustment in the left border of raw's working buffer,
// makes buffer16 (the driver's 16-bit frame, w x h) raw's buffer again with
// the 16-bit levels, and converts every sample with dither, rows top to
// bottom, columns left to right. Returns the blended image and its levels.
final_output_record black_adjust_and_convert(raw_info_record* raw, uint16_t* buffer16);
