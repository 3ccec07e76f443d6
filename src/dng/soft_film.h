// Soft-film tone curve baked into the 16-bit output.
#pragma once
#include <cstdint>

#include "core/stage_context.h"
#include "dng/white_balance.h"

// With the soft_film_ev option > 0: rewrites every 16-bit sample of
// ctx->frame->raw from the finished 20-bit working image (same geometry, RGGB
// order), whose levels are black20 and white20 (after the black adjustment),
// balanced with the multipliers the white balance chose (wb; red and blue are
// taken relative to green). Shadows are lifted by soft_film_ev EV, highlights
// compressed so that white stays at the record's white_level. Prints its
// report line. With soft_film_ev <= 0: does nothing and prints nothing.
void soft_film_curve(stage_context* ctx, const int32_t* working20, int32_t black20, int32_t white20,
                     wb_multipliers wb);
