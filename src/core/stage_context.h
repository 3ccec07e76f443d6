// What every stage of one file's conversion receives: the run's options
// (read only), the diagnostics sink and the frame's state.
#pragma once

#include "core/diagnostics.h"
#include "core/frame.h"
#include "core/options.h"

struct stage_context {
    const options_record* options;
    diagnostics_sink* diagnostics;
    frame_state* frame;
};
