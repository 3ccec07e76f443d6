// Bayer demosaic (aliasing minimization and zipper elimination) used as the
// guide of the edge-directed interpolation.
#pragma once

// Demosaics the window (winx, winy, winw, winh) of the RGGB mosaic `raw`
// (row pointers, image coordinates) into the three planes, writing every
// window pixel of each plane once. Samples are on a 16-bit nominal scale
// (65535 = clip); larger values are accepted and treated as clipped, and the
// outputs are on the input's scale. Prints "AMaZE interpolation ..." first and
// the processor time at the end. Keeps no state between calls.
//
// The tiles run on all worker threads (core/parallel.h), each worker with
// working arrays of its own; a tile's output depends on its own samples
// only, so the planes are the same for any thread count.
//
// With `mosaic_done` the caller reads `raw` no more once the call returns:
// while the tiles go down the window, the rows no later tile reads give
// their pages back (core/image_memory.h), when the rows are one block.
void amaze_demosaic(float** raw, float** red, float** green, float** blue, int winx, int winy, int winw,
                    int winh, bool mosaic_done = false);

// For tests: while on, every tile's working arrays are filled with `value`
// before the tile starts, so that a cell read before the tile wrote it would
// change the output. Off unless a test turns it on.
void amaze_set_scratch_poison(bool on, float value);

// For tests: the inner loops take `lanes` sites at a time (1, 4 or 8; the
// forms give the same bits), 0 for the widest form this build and processor
// have (the default). Returns false, leaving the setting alone, when there is
// no such form here.
bool amaze_set_lanes_for_tests(int lanes);
