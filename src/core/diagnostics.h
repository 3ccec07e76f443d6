// Where the diagnostic outputs go: debug images, Octave plots, the dcraw
// viewer and the debug exit. The driver provides the sink that writes files
// and runs the tools; tests hand in one that records the calls.
#pragma once

#include "core/raw_record.h"

struct diagnostics_sink {
    void* self;
    // 1 when a diagnostic image may be written under filename; 0, after one
    // line, when that name is an input or output of this run.
    int (*name_free)(void* self, const char* filename);
    // raw (16-bit samples holding 20-bit values >> 4, host order) as a DNG
    // with its 20-bit levels divided by 16; raw is unchanged afterwards.
    void (*save_debug_dng)(void* self, const char* filename, raw_info_record* raw);
    // raw (16-bit samples in host order) unchanged with the levels given; the
    // record's levels are unchanged afterwards.
    void (*save_debug_dng_levels)(void* self, const char* filename, raw_info_record* raw, int black, int white);
    // The fixed command line "octave [--persist ]<script>"; result ignored.
    void (*run_octave)(void* self, const char* script, int persist);
    // "dcraw -d -r 1 1 1 1 <file>"; result ignored.
    void (*view_with_dcraw)(void* self, const char* filename);
    // Prints "debug exit" and ends the run with status 1. A recording sink
    // returns instead, and the stage then returns as if the run went on.
    void (*debug_exit)(void* self);
};
