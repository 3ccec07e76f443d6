// What the DNG writer puts into a file besides the frame itself: preview
// size, camera texts, exposure values and the colour tags. One record per
// frame, so no file's values reach another's output.
#pragma once
#include <cstdint>

struct dng_metadata_record {
    int32_t thumbnail_width;
    int32_t thumbnail_height;
    // One spare byte beyond each text field, so a text that fills its field
    // still has a terminating zero for the length-based counts.
    char cam_name[32 + 1];
    char cam_serial[64 + 1];
    char image_description[64 + 1];
    char lens_model[64 + 1];
    char artist_name[64 + 1];
    char copyright[64 + 1];
    char cam_datetime[20 + 1];
    char cam_subsectime[4 + 1];
    uint16_t iso;
    uint16_t focal_length_35mm;
    uint32_t cam_shutter[2];
    uint32_t cam_aperture[2];
    uint32_t cam_focal_length[2];
    int32_t cam_apex_shutter[2];
    uint32_t cam_apex_aperture[2];
    int32_t cam_exp_bias[2];
    uint32_t cam_max_av[2];
    int32_t cam_FrameRate[2];
    uint32_t cam_AsShotNeutral[6];
    uint32_t cam_Resolution[2];
    uint16_t cam_PreviewBitsPerSample[3];
    uint32_t cam_AnalogBalance[6];
    uint32_t cam_BaselineNoise[2];
    uint32_t cam_BaselineSharpness[2];
    uint32_t cam_LinearResponseLimit[2];
};
