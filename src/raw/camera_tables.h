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

extern const camera_model_id unique[34];
extern const camera_color_matrix table[35];

// Looks up the model of `id`, reports it, sets rgb_cam / pre_mul through
// adobe_coeff and stores the model's colour matrix in info->color_matrix1.
// Returns 0 when a colour matrix was stored, -1 otherwise (info unchanged).
int get_raw_info(int id, raw_info_record* info);
