/*
 * Builds the sink whose callbacks append their arguments to a recorded_diagnostics, reached
 * through the self pointer, and the fixture that wires one into a stage context. A stage calls the
 * sink, and the test then reads the record.
 */
#include "support/recording_sink.h"

#include "dng/dng.h"

#include "driver/diagnostics.h"
#include "raw/raw.h"
#include "reconstruct/stage_images.h"

static recorded_diagnostics* rec(void* self) { return (recorded_diagnostics*)self; }

static int name_free(void*, const char*) { return 1; }
static void save_image(void* self, const char* filename, raw_info_record* raw) {
    rec(self)->images.push_back(filename);
    // The record's own levels go to the writer divided by 16, so 32768 becomes 2048;
    // save_image_levels passes its levels on unscaled.
    if (rec(self)->write_images) write_debug_dng(filename, raw, raw->black_level / 16, raw->white_level / 16);
}
static void save_image_levels(void* self, const char* filename, raw_info_record* raw, int black, int white) {
    rec(self)->images.push_back(filename);
    if (rec(self)->write_images) write_debug_dng(filename, raw, black, white);
}
static void run_octave(void* self, const char* script, int persist) {
    rec(self)->scripts.push_back(script);
    rec(self)->persist.push_back(persist);
}
static void view(void* self, const char* filename) { rec(self)->viewed.push_back(filename); }
static void debug_exit(void* self) { rec(self)->debug_exits++; }

stage_fixture::~stage_fixture() { free_stage_images(&frame.images); }

diagnostics_sink recording_sink(recorded_diagnostics* record) {
    diagnostics_sink sink = {record, name_free, save_image, save_image_levels, run_octave, view, debug_exit};
    return sink;
}

// sink and ctx hold addresses of this object's other members, so those must be declared before
// them.
stage_fixture::stage_fixture() : frame{}, sink(recording_sink(&record)), ctx(make_context(&options, &sink, &frame)) {
    raw_info_reset(&frame.raw);
    frame.dng = dng_metadata_for_frame();
}
