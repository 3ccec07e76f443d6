// Interpolation of the exposure each row did not record: fills the dark and
// bright stage images of the frame from its 20-bit working buffer (the raw
// record's buffer, int32, stride w), by the line phases of is_bright. Each
// row keeps its own samples in its own image and receives an estimate, made
// in the EV domain, in the other image.
#pragma once
#include <cstdint>

#include "core/frame.h"
#include "core/stage_context.h"

// Averages of the nearest 2 (red, blue) or 3 (green) same-colour samples of
// the other exposure; prints "Interpolation   : mean23". Ends with the
// border fill.
void interpolate_mean23(frame_state* frame);

// Demosaics each exposure as a half-height mosaic, searches the local edge
// direction in the demosaiced guide where one exposure is unusable (clipped
// bright rows, deep-shadow dark rows) and interpolates along it. Writes the
// debug_amaze / debug_edge diagnostics through the context's sink and then
// takes its debug exit when one of them is set (returning at once, the
// images unfinished, when the sink's exit returns). Ends with the border
// fill.
void interpolate_edge_directed(stage_context* ctx);

// EV estimate of the other exposure at (x, y) along direction d (0..10,
// 5 vertical): 2/3 of the plane value on the nearest other-exposure row plus
// 1/3 of the one two rows away on the opposite side. plane is the output
// plane of the pixel's own colour, row_map maps image rows to plane rows,
// s is +1 when row y + 1 carries the other exposure, else -1. The EV
// tables are those given (null: the run's first set), here and below.
int32_t edge_interp(int d, int x, int y, float** plane, const int32_t* row_map, int s,
                    const ev_tables* tables = nullptr);

// The rows and columns the interpolations leave out (first three rows, last
// four rows, first two and last three columns), copied from the nearest
// same-colour samples of the working buffer.
void fill_interpolation_borders(frame_state* frame);

// Pieces of the edge-directed method, exposed for the tests.

// +1 when row y + 1 belongs to the other exposure than row y, else -1.
int other_row_step(const int32_t is_bright[4], int y);

// Packs the dark rows and then the bright rows of the frame's working buffer
// into the plane rows of `input` (h rows), keeping each row's parity; green sites
// are halved relative to black. row_map (h entries, zero-filled by the
// caller) receives the plane row of every packed image row.
void split_into_half_mosaics(const frame_state* frame, float** input, int32_t* row_map);

// Direction (0..10) with the smallest cost along the four other-exposure
// rows around (x, y) of the guide image (w columns, addressed flat); ties
// go to the smallest d.
int find_edge_direction(const int32_t* guide, int w, int x, int y, int s, const ev_tables* tables = nullptr);

// The same search for a whole row y of a guide already in EV: best[x] is
// find_edge_direction's pick at x for x in 5 .. w - 6 (other entries are
// left vertical). `scratch` holds 2 * w values; rows y + 2s .. y - 3s and
// the columns the points reach, flat, must lie inside the image.
void best_directions_row(const int32_t* guide_ev, int w, int y, int s, uint32_t* scratch, uint8_t* best);
