// Troubleshooting outputs: stage images as DNG, Octave plots, dcraw viewer.
#include "driver/diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/report.h"
#include "dng/dng.h"
#include "driver/file_safety.h"
#include "raw/process.h"
#include "raw/raw.h"

int diagnostic_name_free(const char* filename) {
    // Fixed names in the current folder: one that is a file of this run
    // would be replaced by the picture.
    if (!is_protected_file(filename)) return 1;
    report_printf("%-16s: not written, it is a file of this conversion\n", filename);
    return 0;
}

void write_debug_dng(const char* filename, raw_info_record* raw, int black, int white) {
    // The writer takes big-endian samples and returns them in host order.
    int old_black = raw->black_level;
    int old_white = raw->white_level;
    raw->black_level = black;
    raw->white_level = white;
    reverse_bytes_order(raw->buffer, raw->frame_size);
    dng_metadata_record meta = dng_metadata_for_frame();
    save_dng(filename, raw, &meta);
    raw->black_level = old_black;
    raw->white_level = old_white;
}

static void save_record_levels(const char* filename, raw_info_record* raw, int black, int white) {
    if (diagnostic_name_free(filename)) write_debug_dng(filename, raw, black, white);
}

// These command lines go through the shell; only plain fixed names belong in
// them. Anything else is refused rather than handed to the shell.
static bool is_plain_name(const char* name) {
    if (!name || !*name || *name == '-') return false;
    for (const char* p = name; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void run_octave(const char* script, int persist) {
    if (!is_plain_name(script)) return;
    std::string cmd = std::string(persist ? "octave --persist " : "octave ") + script;
    run_shell_command(cmd.c_str());
}

void view_with_dcraw(const char* filename) {
    if (!is_plain_name(filename)) return;
    std::string cmd = std::string("dcraw -d -r 1 1 1 1 ") + filename;
    run_shell_command(cmd.c_str());
}

void debug_exit() {
    fputs("debug exit\n", stdout);
    fflush(stdout);
    exit(1);
}

static int sink_name_free(void*, const char* filename) { return diagnostic_name_free(filename); }
static void sink_save_debug_dng(void*, const char* filename, raw_info_record* raw) {
    save_record_levels(filename, raw, raw->black_level / 16, raw->white_level / 16);
}
static void sink_save_debug_dng_levels(void*, const char* filename, raw_info_record* raw, int black, int white) {
    save_record_levels(filename, raw, black, white);
}
static void sink_run_octave(void*, const char* script, int persist) { run_octave(script, persist); }
static void sink_view_with_dcraw(void*, const char* filename) { view_with_dcraw(filename); }
static void sink_debug_exit(void*) { debug_exit(); }

diagnostics_sink driver_diagnostics() {
    diagnostics_sink sink = {nullptr,         sink_name_free,  sink_save_debug_dng, sink_save_debug_dng_levels,
                             sink_run_octave, sink_view_with_dcraw, sink_debug_exit};
    return sink;
}
