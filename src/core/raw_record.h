// The raw image record: buffer, geometry, levels, borders and colour data of
// the frame being converted.
//
// Encodings held in buffer during a conversion:
//   14-bit camera data  - uint16 containers, 0..16383, black near 2048
//   20-bit working data - int32, 0..0xFFFFF, the 14-bit value * 64
//   16-bit output data  - uint16, the 20-bit value / 16
// Samples are in host byte order except during the hand-over to the DNG
// writer, which receives them big-endian and turns them back.
#pragma once
#include <cstdint>

struct raw_crop {
    int32_t x, y, width, height;
};

// Edges of the image-data area; rows above y1 and columns left of x1 are the
// sensor's masked black borders. y2 and x2 are exclusive.
struct raw_active_area {
    int32_t y1, x1, y2, x2;
};

struct raw_info_record {
    void* buffer;
    int32_t height;
    int32_t width;          // row stride of every accessor, in samples
    int32_t pitch;          // bytes per row of 16-bit samples
    int32_t frame_size;     // bytes of the 16-bit frame
    int32_t bits_per_pixel;
    int32_t black_level;
    int32_t white_level;
    raw_crop crop;          // relative to the active area's top-left corner
    raw_active_area active_area;
    int32_t baseline_exposure[2];
    uint8_t cfa_pattern[4]; // 0 red, 1 green, 2 blue, row by row
    int32_t color_matrix1[18]; // nine signed rationals, num/den pairs
    // A second matrix for another illuminant (a DNG input's own pair); all
    // zero when there is none.
    int32_t color_matrix2[18];
    // EXIF light source codes of the two matrices; 0 means D65 (21).
    int32_t calibration_illuminant1, calibration_illuminant2;
};
