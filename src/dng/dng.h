// Uncompressed DNG writer: little-endian TIFF with an 8-bit RGB preview in
// IFD0, the CFA data in a SubIFD and an EXIF directory.
#pragma once
#include <cstdint>

#include "core/raw_record.h"

// Writes the frame of raw to filename. Contract: with 16 bits per sample the caller
// hands the buffer big-endian; it comes back in host (little-endian) order.
// The file is written under a temporary name beside the target and renamed
// into place once complete. Returns 1, or 0 when the file cannot be created
// or completely written; then nothing is left under filename or beside it,
// and the buffer is back in host order all the same. The file is on the
// disk before it takes the name, except with sync = 0, for a caller that
// rewrites it and syncs what finally takes the name itself.
int save_dng(const char* filename, raw_info_record* raw, int sync = 1);

void dng_set_thumbnail_size(int width, int height);
void dng_set_wbgain(int red_num, int red_den, int green_num, int green_den, int blue_num, int blue_den);
void dng_set_camname(const char* text);
void dng_set_camserial(const char* text);
void dng_set_description(const char* text);
void dng_set_lensmodel(const char* text);
void dng_set_datetime(const char* datetime, const char* subsec);
void dng_set_focal(int num, int den);
void dng_set_aperture(int num, int den);
void dng_set_shutter(int num, int den);
void dng_set_framerate(int fps_x1000);
void dng_set_framerate_rational(int num, int den);
void dng_set_iso(int iso);

// Puts the writer state (preview size, texts, rationals, BayerPhase) back to
// its initial values. The state otherwise persists between files.
void dng_reset_writer_state();
