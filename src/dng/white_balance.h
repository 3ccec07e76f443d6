// White balance of the output DNG: the neutral colour (AsShotNeutral) handed
// to the DNG writer, and the per-channel multipliers (normalised to green = 1)
// returned for the soft-film curve.
#pragma once

#include "core/options.h"
#include "core/stage_context.h"

// Per-channel white-balance multipliers.
struct wb_multipliers {
    float red, green, blue;
};

// Gray-world estimate on the finished 16-bit image of ctx->frame->raw (RGGB
// order, host byte order, 16-bit levels; only read): mode 1 gray med, 2 gray
// max. Writes the red and blue gains relative to green. With the debug_wb
// option it also writes the vectorscope script "wb.m" and has it plotted
// through ctx->diagnostics.
void white_balance_gray(stage_context* ctx, float* red, float* blue, int mode);

// The camera's red and blue gains (relative to green) known before the white
// balance is chosen: a DNG frame's own AsShotNeutral. valid 0: none.
struct camera_gains {
    int valid;
    float red, blue;
};

// Conversion step right after the 16-bit output is in ctx->frame->raw:
// chooses the method (options gray_wb, exif_wb, custom_wb), hands the neutral
// to the DNG writer (not for EXIF, which is read later), prints the
// "AsShotNeutral   : ..." report line with temperature and tint and returns
// the chosen multipliers normalised to green = 1 (for EXIF the provisional
// ones: custom_wb). With exif_wb and valid camera gains (a DNG frame) those
// are the neutral and the multipliers at once, label "AsShotNeutral". The
// options are only read; the frame's report facts take the neutral.
wb_multipliers choose_white_balance(stage_context* ctx, camera_gains camera = {});

// Reads the camera's red and blue gains (relative to green) of a raw file;
// leaves them untouched when it finds none.
typedef void (*camera_wb_reader)(const char* path, float* red, float* blue);

// Output step: when options->exif_wb is set, reads the camera's white
// balance from the input raw file with `read` (the driver hands in the EXIF
// reader) and hands it to the DNG writer, or keeps the writer's current
// neutral ("(using default values)"). Does nothing without exif_wb.
// The neutral reported goes into facts when given.
void white_balance_from_exif(const options_record* options, const char* input_name, camera_wb_reader read,
                             dng_metadata_record* meta, report_facts* facts = nullptr);

// Option-time check of options->custom_wb; call once right after parsing.
// Returns 0 when the multipliers are usable, else prints one line and returns
// 1 (the caller then ends the run with exit status 1).
int validate_custom_wb(const options_record* options);

// A gain relative to green that the DNG neutral can carry: finite, between
// 0.000001 and 2000 (1000000 / trunc(gain x 1000000) needs a denominator
// from 1 up to what a 32-bit integer holds).
int wb_gain_usable(double gain);

// Hands red and blue gains to the DNG writer as the neutral
// 1000000/trunc(red x 10^6), 1/1, 1000000/trunc(blue x 10^6).
void wb_set_neutral(dng_metadata_record* meta, float red, float blue);
