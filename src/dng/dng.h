// Uncompressed DNG writer: little-endian TIFF with an 8-bit RGB preview in
// IFD0, the CFA data in a SubIFD and an EXIF directory.
#pragma once
#include <cstdint>
#include <vector>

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

// The same file in two phases, so that exiftool's metadata copy can run
// while the frame is still being computed. The first phase writes every
// directory and value in place, with the preview and the samples reserved
// (zero) at their final size; the second writes the preview, the samples
// and the values the stages settle late (levels, CFA pattern and Bayer
// phase, crop, AsShotNeutral) into their places, wherever the copy has
// moved them. exiftool keeps a strip's bytes and a value's size, so the
// result is byte for byte what save_dng followed by the copy gives.
struct dng_skeleton {
    std::vector<uint8_t> header;  // the header as the first phase wrote it
};

// First phase, from the frame's sizes, borders, colour matrices and meta;
// raw's buffer is not read. Written beside filename and renamed onto it, not
// synced. 1, or 0 (errno set) when it could not be written.
int save_dng_skeleton(const char* filename, const raw_info_record* raw, const dng_metadata_record* meta,
                      dng_skeleton* skeleton);

// Second phase, into the file at filename (the skeleton, or what the
// metadata copy made of it), with the contract of save_dng on the samples
// and without syncing. When the file or the frame no longer fits the
// skeleton (another size or text, a value the copy changed), the file is
// written whole by save_dng instead and *rewritten is set: its metadata is
// then to be copied again. 1, or 0 (errno set) when it could not be written.
int save_dng_into_skeleton(const char* filename, raw_info_record* raw, const dng_metadata_record* meta,
                           const dng_skeleton* skeleton, int* rewritten);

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
