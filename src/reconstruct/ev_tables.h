// The 20-bit working scale of the reconstruction: the working image and the
// weight curves read through the EV tables of core/ev_tables.h, rebuilt for
// every file.
#pragma once
#include <cstdint>

#include "core/ev_tables.h"
#include "core/raw_record.h"
#include "core/stage_context.h"

// Allocates the int32 working image, fills it with sample16 << 6 (masked to
// 20 bits) and makes it raw's buffer. The caller keeps the 16-bit one.
void convert_to_20bit(raw_info_record* raw);

// Fills the frame's fullres_curve for the 14-bit black level given; plots it with the
// plot_fullres_curve option (fullres-curve.m, Octave through the sink).
void build_fullres_curve(const stage_context* ctx, double black14);
