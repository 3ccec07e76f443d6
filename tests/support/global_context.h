// A stage context over the run's option record and the current frame, with
// the driver's diagnostics sink: for the tests that still set options and
// frame fields through the old global names.
#pragma once

#include "core/stage_context.h"
#include "driver/diagnostics.h"
#include "driver/options.h"
#include "raw/raw.h"

inline stage_context* global_context() {
    static diagnostics_sink sink = driver_diagnostics();
    static stage_context ctx;
    ctx = {&run_options, &sink, &current_frame};
    return &ctx;
}
