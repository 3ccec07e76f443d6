// Camera identification: Canon model id -> model name -> colour matrix.
#pragma once
#include <cstdint>

#include "raw/raw.h"

// Low 12 bits of Canon's model id and the EOS model name.
struct camera_model_id {
    uint16_t id;
    char name[20];
};

// XYZ -> camera RGB, row-major, scaled by 10000.
struct camera_color_matrix {
    char name[20];
    int16_t coeff[9];
};

extern const camera_model_id unique[44];
extern const camera_color_matrix table[44];

// What exiftool says about an input's camera and raw data, all read in one
// run (bridges/exiftool_bridge.h). Colour matrices are num/den pairs.
struct camera_facts {
    int reply_complete;      // exiftool answered with every field asked for
    int is_dng;              // the file is a DNG
    int has_model_id;        // a Canon model id was found (or assumed)
    uint32_t model_id;       // the whole id (only its low 12 bits name the model)
    char model[64];          // the Model text ("Canon EOS 20Da"), "" when absent
    int has_matrix1, has_matrix2;
    int32_t color_matrix1[18], color_matrix2[18];
    int illuminant1, illuminant2;  // CalibrationIlluminant1/2, 0 when absent
    int bits_per_sample;     // of the raw (colour filter array) image, 0 when absent
    int white_level;         // WhiteLevel, 0 when absent
    int specular_white_level;  // a CR2's ColorData clipping level, 0 when absent
};

// Looks up the model of `id`, reports it, sets *color through adobe_coeff
// and stores the model's colour matrix in info->color_matrix1. Returns 0
// when a colour matrix was stored, -1 otherwise (info unchanged, nothing
// printed for an unknown id).
int get_raw_info(int id, raw_info_record* info, color_state* color);

// The colours of one file, in this order: the table row of its model id;
// else, for a DNG, the file's own matrices (with their illuminants); else
// the EOS 5D Mark III row, with a report line saying so. Fills
// info->color_matrix1 (never all zero), color_matrix2 and the illuminants,
// and *color.
void set_camera_colors(const camera_facts* facts, raw_info_record* info, color_state* color);

// Bits per sample of the file's raw data: a DNG's BitsPerSample (10, 12 or
// 14), else the range its WhiteLevel implies; a CR2's ColorData white level
// (newer bodies write one); else the depth of the camera's model; 14 when
// nothing tells.
int camera_bit_depth(const camera_facts* facts);
