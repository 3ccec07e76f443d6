// A diagnostics sink for the stage tests: records every call instead of
// writing files or running tools, so a test sees which diagnostics a stage
// asked for. Its debug exit returns (and is recorded).
#pragma once
#include <string>
#include <vector>

#include "core/diagnostics.h"
#include "core/frame.h"
#include "core/options.h"
#include "core/stage_context.h"

struct recorded_diagnostics {
    std::vector<std::string> images;  // file names of the debug images, in order
    std::vector<std::string> scripts; // Octave scripts run, in order
    std::vector<int> persist;         // the persist flag of each of them
    std::vector<std::string> viewed;  // files shown with the dcraw viewer
    int debug_exits = 0;
    // When set, debug images are also written for real (through the DNG
    // writer), for tests that read them back.
    bool write_images = false;
};

diagnostics_sink recording_sink(recorded_diagnostics* record);

// A context over the given options, sink and frame, for calling one stage.
inline stage_context make_context(const options_record* options, diagnostics_sink* sink, frame_state* frame) {
    stage_context ctx = {options, sink, frame};
    return ctx;
}

// Default options, a fresh frame (raw record reset, no images), a recording
// sink and the stage context over them: what a test needs to run one stage.
// The frame's stage images are freed with it.
struct stage_fixture {
    options_record options;
    frame_state frame;
    recorded_diagnostics record;
    diagnostics_sink sink;
    stage_context ctx;
    stage_fixture();
    stage_fixture(const stage_fixture&) = delete;
    stage_fixture& operator=(const stage_fixture&) = delete;
    ~stage_fixture();
};
