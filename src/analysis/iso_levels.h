// The border-noise measurement shared by the analysis and the final blend.
// (The per-file analysis results themselves live in the frame state:
// frame_state::levels and frame_state::is_bright, core/frame.h.)
#pragma once
#include <cstdint>

#include "core/raw_record.h"

// Mean and sample standard deviation of the left-border region of raw,
// columns 8..x_end-1, rows y_start, y_start+y_step, ... below y_end, read
// through get_pixel. An empty region gives raw's black level and 8.
void compute_black_noise(const raw_info_record* raw, int x_end, int y_start, int y_end, int y_step, double* mean_out,
                         double* stdev_out, int (*get_pixel)(const raw_info_record* raw, int x, int y));
