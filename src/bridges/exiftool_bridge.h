// Everything lumaweave asks of or tells exiftool.
#pragma once

#include "raw/camera_tables.h"

// What exiftool says about the camera and raw data of `path`, in one run:
// the Canon model id, the file type, the Model text, a DNG's colour
// matrices and their illuminants, and the raw image's BitsPerSample and
// WhiteLevel. When no model id can be had, a warning, and (unless the file
// is a DNG that exiftool read without finding one) the EOS 5D Mark III id
// 0x285 is assumed.
void read_camera_facts(const char* path, camera_facts* facts);

// Canon model id of the raw file `path`, low 12 bits only (0 .. 0xFFF), as
// read_camera_facts finds or assumes it; -1 for a DNG without one.
int get_model_id(const char* path);
