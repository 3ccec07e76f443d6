// Synthetic interlaced-ISO raw frames with known truth.
//
// A frame is a full sensor readout (masked left and top borders included) of
// 14-bit samples in uint16 containers, row-major, element y * width + x, in
// host byte order. Every coordinate below is a full-frame coordinate.
//
// Physics, per sample at (x, y):
//   scene(x, y)   noiseless radiance in dark-exposure DN above black (0 in the
//                 masked borders), already multiplied by the Bayer colour of
//                 the site (RGGB or GBRG, see framegen_params.gbrg)
//   black(x, y)   black of the row's ISO + slow row drift + period-8 column
//                 pattern (borders and image alike)
//   dark rows     scene * 1       + black + noise, clipped at clip_dark
//   bright rows   scene * 2^ev    + black + noise, clipped at clip_bright
//   noise         gaussian, variance = read_noise^2 + photon variance, where
//                 the photon variance is signal / photon_gain on dark rows and
//                 signal * 2^ev / photon_gain on bright rows (the same photon
//                 count read with 2^ev more gain)
// Values are rounded to the nearest integer and clamped to 0..clip. The
// output is a pure function of the parameters (the seed included): each row
// draws from its own generator, so rows could be rendered in any order.
#pragma once
#include <cstdint>

#include "raw/raw.h"

enum framegen_scene {
    framegen_scene_mixed = 0,  // quadrants: patches, colours, edges/bars, gradients
    framegen_scene_patches,    // grey patches spanning about 16 EV
    framegen_scene_edges,      // sharp edges, slanted edge, fine bars of several periods
    framegen_scene_colors,     // 24 colour patches
    framegen_scene_gradient,   // log ramp (top half) and linear ramp (bottom half)
    framegen_scene_black,      // nothing but black and noise
    framegen_scene_flat,       // one uniform grey level (flat_level)
    framegen_scene_quadrants,  // the active area in four grey quadrants: top
                               // left and bottom right far above the bright
                               // rows' clip (half the dark range), the other
                               // two a mid tone (a 32nd of it), so that each
                               // level touches all four edges; listed as four
                               // patches
    framegen_scene_shadow,     // the upper two thirds 16 grey patches 1 EV
                               // apart on a mid-tone background (for the
                               // exposure fit), the lower third one flat
                               // level (flat_level), listed as the last patch
    framegen_scene_natural,    // a landscape-like scene to every edge: textured
                               // ground over about 10 EV, a sky above the
                               // high-ISO clip along the top, a bright object
                               // cut by the right edge, a shadow by the
                               // bottom, hard-edged coloured objects; the
                               // seed picks the scene too. No patches.
};

struct framegen_params {
    int width;            // full frame, borders included
    int height;
    int left;             // masked left border (columns 0 .. left-1)
    int top;              // masked top border (rows 0 .. top-1)

    // Row pattern, 4 characters 'B'/'d' for line phases 0..3 of the
    // RGGB-aligned buffer, i.e. exactly what the analysis prints on its
    // "ISO pattern" line ("BBdd", "dBBd", "ddBB", "BddB", "BdBd", or any other
    // B/d combination such as "dddd"). "none": not interlaced, every row is
    // a dark row and ev is ignored.
    const char* pattern;
    int gbrg;             // 0: row 0 of the frame is red/green (RGGB);
                          // 1: row 0 is green/blue (GBRG). For GBRG the aligned
                          // buffer starts at frame row 1, so frame row r has
                          // line phase (r - 1) mod 4.
    double ev;            // exposure ratio bright/dark in EV (ratio 2^ev)

    double black_dark;    // black of the dark rows (14-bit, near 2048)
    double black_offset;  // black of the bright rows minus black_dark
    double black_drift;   // amplitude of a slow sinusoidal row-to-row drift, DN
    double black_drift_period; // its period in rows
    double column_pattern; // amplitude of the period-8 column pattern, DN
                          // (zero mean over the even and over the odd columns)

    double read_noise_dark;   // gaussian read noise of the dark rows, DN
    double read_noise_bright; // gaussian read noise of the bright rows, DN
    double photon_gain;       // electrons per DN at the dark ISO; <= 0: no shot noise

    int clip_dark;        // raw value where the dark rows saturate (14-bit)
    int clip_bright;      // raw value where the bright rows saturate

    framegen_scene scene;
    double scene_scale;   // multiplies every scene value (1 = as designed)
    double flat_level;    // level of framegen_scene_flat (green, dark DN)
    double neutral[3];    // raw R, G, B of a grey surface (G = 1); daylight-like

    uint64_t seed;
};

// One patch of the patch and colour scenes: rectangle [x0, x1) x [y0, y1)
// (full-frame coordinates, patch edges included) and its noiseless scene value
// per colour filter (0 red, 1 green, 2 blue) in dark DN above black.
struct framegen_patch {
    int x0, y0, x1, y1;
    double rgb[3];
};

enum { framegen_max_patches = 64 };

struct framegen_truth {
    // geometry
    int width, height, left, top;
    int gbrg;
    uint8_t cfa_at_origin[4];  // colour codes of the 2x2 cell at (left, top)

    // exposure
    int interlaced;            // 0 for "none"
    char pattern[8];           // as the analysis prints it (aligned), "none" if not interlaced
    int is_bright[4];          // per line phase of the RGGB-aligned buffer
    int frame_is_bright[4];    // per frame row modulo 4 (before any GBRG shift)
    double ev;                 // 0 when not interlaced
    double ratio;              // 2^ev

    // black
    double black_dark;         // black of the dark rows (without drift/pattern)
    double black_bright;       // black of the bright rows
    double black_mean;         // what the black-level stage measures: the mean,
                               // over its analysed rows and over the even and
                               // odd left-border columns it reads, of the
                               // noiseless black (drift and pattern included);
                               // halfway between dark and bright for BBdd-like
                               // patterns
    int analysed_row0;         // first row the black-level stage reads
    double black_drift, black_drift_period;
    double column_offsets[8];  // column pattern added at x mod 8

    // clipping and noise
    int clip_dark, clip_bright;
    double dark_clip_scene;    // scene level (dark DN) where dark rows clip
    double bright_clip_scene;  // scene level (dark DN) where bright rows clip
    double read_noise_dark, read_noise_bright, photon_gain;

    // scene
    framegen_scene scene;
    char scene_name[16];
    double neutral[3];
    int patch_count;
    framegen_patch patches[framegen_max_patches];
    uint64_t seed;
};

// The default frame: 1200 x 800 with a 72-column left and a 24-row top border,
// BBdd RGGB, 3 EV, black 2048 (+6 on bright rows), drift 3 DN, column pattern
// 4 DN, read noise 6 / 9 DN, 4 e-/DN, clips 15800 / 15000, mixed scene, seed 1.
framegen_params framegen_default_params();

// Scene names as used on the command line: "mixed", "patches", "edges",
// "colors", "gradient", "black", "flat", "quadrants", "shadow", "natural". Returns 1 and sets *out, or 0.
int framegen_parse_scene(const char* name, framegen_scene* out);
const char* framegen_scene_name(framegen_scene scene);

// Returns 1 when the parameters describe a frame this generator can render
// (sizes positive and even, borders smaller than the frame, pattern valid,
// clips within 1..16383, ...); otherwise 0 and, when message is not null, a
// short reason in message (at most message_size bytes).
int framegen_check_params(const framegen_params* p, char* message, int message_size);

// Fills the truth for p without rendering (cheap). Returns 0 on bad params.
int framegen_compute_truth(const framegen_params* p, framegen_truth* truth);

// Renders the frame. buffer: width * height uint16 provided by the caller, or
// null to allocate one with malloc (caller frees with free()). truth may be
// null. Returns the buffer, or null on bad params.
uint16_t* framegen_render(const framegen_params* p, uint16_t* buffer, framegen_truth* truth);

// Noiseless scene value (dark DN above black, before clipping) of one sample;
// 0 in the borders and outside the frame. Each call rebuilds the scene
// layout: use framegen_render_scene for whole frames.
double framegen_scene_value(const framegen_params* p, int x, int y);

// Whole noiseless scene, width * height floats (out provided, or null to
// malloc; caller frees with free()). Returns out, or null on bad params.
float* framegen_render_scene(const framegen_params* p, float* out);

// Noiseless expected raw value of one sample before clipping and rounding
// (black + drift + pattern + scene * gain of its row).
double framegen_expected_value(const framegen_params* p, int x, int y);

// Renders the frame and fills rec exactly as decoding does: raw_info_reset(rec),
// then buffer ((height + 1) rows, the spare last row zero), width, height,
// pitch = 2 * width, frame_size = pitch * height, black_level 2048,
// white_level 15000, crop (0, 0, width - left, height - top), active_area
// (top, left, height, width). Also sets the DNG preview size to 384 x 252 as
// decoding does. Returns the buffer (caller frees with free()), or null on
// bad params (rec untouched then).
uint16_t* framegen_fill_raw_info(const framegen_params* p, framegen_truth* truth, raw_info_record* rec);

// XYZ-to-camera matrix written into the generated DNGs (nine num/den pairs,
// denominators 10000).
void framegen_color_matrix1(int32_t out[18]);

// Writes a rendered or hand-made frame (width * height 14-bit samples, host
// order, not modified) as an uncompressed DNG whose ActiveArea is (top, left,
// height, width), so that "dcraw -4 -E" returns the whole frame and
// "dcraw -v -i" reports the full and the image-area size. gbrg gives the
// frame's Bayer phase for the CFAPattern tag. black and white go into the
// BlackLevel and WhiteLevel tags. Adds a Canon maker note with a model id.
// The preview is 384 x 252, or a quarter of the frame's size for frames of at
// most twice that area (a reader takes the largest image of a DNG as the raw
// one); the writer's preview size is left at 384 x 252, the size every
// conversion sets.
// Returns 1, or 0 when the file cannot be written.
int framegen_save_frame_dng(const char* path, const uint16_t* frame, int width, int height, int left,
                            int top, int gbrg, int black, int white);

// Renders p and writes it as DNG (see above). truth may be null.
int framegen_write_dng(const char* path, const framegen_params* p, framegen_truth* truth);

// As framegen_write_dng, with the samples and the BlackLevel / WhiteLevel
// tags at `bits` bits (1 to 14: the 14-bit rendering shifted right by
// 14 - bits, as a camera of that depth records the scene) and model_id as
// CanonModelID (0: no maker note at all). truth stays on the 14-bit scale.
int framegen_write_dng_as(const char* path, const framegen_params* p, framegen_truth* truth, int bits,
                          uint32_t model_id);

// Renders p at `bits` bits (as above) and writes it as a CR2 (see
// framegen_save_frame_cr2). For dcraw to find the masked borders, the frame
// size must be one of its Canon sensor sizes (3152 x 2068: 64 left, 12 top).
int framegen_write_cr2(const char* path, const framegen_params* p, framegen_truth* truth, int bits,
                       uint32_t model_id, const char* model);

// Writes the truth as "key = value" lines. Returns 1, or 0 on failure.
int framegen_write_truth(const char* path, const framegen_truth* truth);

// Truth file name beside a DNG: the extension after the last '.' of the file
// name replaced by "truth" ("a/frame.DNG" -> "a/frame.truth"), or ".truth"
// appended when there is none. Returns 1, or 0 when out is too small.
int framegen_truth_path(const char* dng_path, char* out, int out_size);

// Writes a frame (width x height samples as the camera would store them, any
// bit depth up to 16, host order, not modified; width even) as a CR2 file:
// Make "Canon", the given Model text, CanonModelID model_id in the maker
// note and the whole frame, masked borders included, as a lossless-JPEG
// strip. dcraw takes the borders of a CR2 from its sensor size. Returns 1, or
// 0 when the file cannot be written.
int framegen_save_frame_cr2(const char* path, const uint16_t* frame, int width, int height, uint32_t model_id,
                            const char* model);

// Model id written into the Canon maker note (5D Mark III).
enum { framegen_canon_model_id = 0x80000285 };
