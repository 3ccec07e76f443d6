// Uncompressed DNG writer: little-endian TIFF with an 8-bit RGB preview in
// IFD0, the CFA data in a SubIFD and an EXIF directory.
#pragma once
#include <cstdint>

#include "core/dng_metadata.h"
#include "core/raw_record.h"

// Writes the frame of raw to filename, with the preview size and tags of
// meta. Contract: with 16 bits per sample the caller
// hands the buffer big-endian; it comes back in host (little-endian) order.
// The file is written under a temporary name beside the target and renamed
// into place once complete. Returns 1, or 0 when the file cannot be created
// or completely written; then nothing is left under filename or beside it,
// and the buffer is back in host order all the same. The file is on the
// disk before it takes the name, except with sync = 0, for a caller that
// rewrites it and syncs what finally takes the name itself.
int save_dng(const char* filename, raw_info_record* raw, const dng_metadata_record* meta, int sync = 1);

// The writer's defaults: a 128 x 84 preview, "Canon EOS", no exposure
// values, the standard neutral and frame rate.
dng_metadata_record dng_metadata_initial();
// The defaults with the 384 x 252 preview of every converted frame.
dng_metadata_record dng_metadata_for_frame();

void dng_set_thumbnail_size(dng_metadata_record* m, int width, int height);
void dng_set_wbgain(dng_metadata_record* m, int red_num, int red_den, int green_num, int green_den, int blue_num,
                    int blue_den);
void dng_set_camname(dng_metadata_record* m, const char* text);
void dng_set_camserial(dng_metadata_record* m, const char* text);
void dng_set_description(dng_metadata_record* m, const char* text);
void dng_set_lensmodel(dng_metadata_record* m, const char* text);
void dng_set_datetime(dng_metadata_record* m, const char* datetime, const char* subsec);
void dng_set_focal(dng_metadata_record* m, int num, int den);
void dng_set_aperture(dng_metadata_record* m, int num, int den);
void dng_set_shutter(dng_metadata_record* m, int num, int den);
void dng_set_framerate(dng_metadata_record* m, int fps_x1000);
void dng_set_framerate_rational(dng_metadata_record* m, int num, int den);
void dng_set_iso(dng_metadata_record* m, int iso);
