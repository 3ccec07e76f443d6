// TIFF and DNG tag numbers read or written by the DNG tools.
#pragma once
#include <cstdint>

enum tiff_tag : uint16_t {
    tag_new_subfile_type = 254,
    tag_image_width = 256,
    tag_image_length = 257,
    tag_bits_per_sample = 258,
    tag_compression = 259,
    tag_photometric = 262,
    tag_strip_offsets = 273,
    tag_samples_per_pixel = 277,
    tag_rows_per_strip = 278,
    tag_strip_byte_counts = 279,
    tag_planar_configuration = 284,
    tag_tile_width = 322,
    tag_tile_length = 323,
    tag_tile_offsets = 324,
    tag_tile_byte_counts = 325,
    tag_sub_ifds = 330,
    tag_jpeg_offset = 513,
    tag_jpeg_length = 514,
    tag_xmp = 700,
    tag_exif_ifd = 34665,
    tag_gps_ifd = 34853,
    tag_interop_ifd = 40965,
    tag_maker_note = 37500,
    tag_dng_version = 50706,
    tag_black_level = 50714,
    tag_black_level_delta_h = 50715,
    tag_black_level_delta_v = 50716,
    tag_white_level = 50717,
    tag_dng_private_data = 50740,
};

// PhotometricInterpretation of a colour filter array image.
const int photometric_cfa = 32803;
