// Per-file results of the interlaced-ISO analysis shared by the later stages.
#pragma once
#include <cstdint>

#include "core/frame.h"

// Transitional bindings to the current frame's analysis results, for code
// that has not yet moved to the stage context.
extern int32_t (&is_bright)[4];
extern iso_levels_record& iso_levels;

// Mean and sample standard deviation of the left-border region
// columns 8..x_end-1, rows y_start, y_start+y_step, ... below y_end.
void compute_black_noise(const raw_info_record* raw, int x_end, int y_start, int y_end, int y_step, double* mean_out,
                         double* stdev_out, int (*get_pixel)(const raw_info_record* raw, int x, int y));
