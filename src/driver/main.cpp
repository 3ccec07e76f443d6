// lumaweave: blends the two ISO settings interleaved on the sensor into one
// high-dynamic-range DNG. main() is the table of contents of a conversion:
// the stage calls in pipeline order, each gated by its option.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "analysis/iso_levels.h"
#include "bridges/exiftool_bridge.h"
#include "dng/dng.h"
#include "driver/batch.h"
#include "driver/diagnostics.h"
#include "driver/options.h"
#include "raw/dcraw_bridge.h"
#include "raw/decode.h"
#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/stage_images.h"

// Output and extracted-raw names live in 1000-byte buffers; longer names are
// refused rather than cut, so that a name never maps onto another file.
enum { name_capacity = 1000 };

static int is_file(const char* name) {
    FILE* f = fopen(name, "rb");
    if (!f) return 0;
    fclose(f);
    return 1;
}

static int ends_with(const char* s, const char* suffix) {
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

// name with its last three characters replaced by ext (3 letters).
static void replace_extension(char* out, const char* name, const char* ext) {
    size_t n = strlen(name);
    memcpy(out, name, n + 1);
    memcpy(out + n - 3, ext, 3);
}

// Colour code at (x, y) of the decoded frame, whose origin is red (RGGB) or
// green on a green/blue row (GBRG).
static int frame_color(int rggb, int x, int y) {
    if (!rggb) y += 1;
    if ((y & 1) == 0) return (x & 1) ? 1 : 0;
    return (x & 1) ? 2 : 1;
}

// Readers take CFAPattern relative to the active area's top-left corner.
static void set_cfa_at_active_origin(int rggb) {
    int x1 = raw_info.active_area.x1, y1 = raw_info.active_area.y1;
    raw_info.cfa_pattern[0] = (uint8_t)frame_color(rggb, x1, y1);
    raw_info.cfa_pattern[1] = (uint8_t)frame_color(rggb, x1 + 1, y1);
    raw_info.cfa_pattern[2] = (uint8_t)frame_color(rggb, x1, y1 + 1);
    raw_info.cfa_pattern[3] = (uint8_t)frame_color(rggb, x1 + 1, y1 + 1);
}

static void restore_rggb() {
    static const uint8_t rggb[4] = {0, 1, 1, 2};
    memcpy(raw_info.cfa_pattern, rggb, 4);
}

// Frees the 20-bit working buffer (if the record points at it) and the stage
// images, and points the record back at the decoded frame.
[[maybe_unused]] static void drop_working_buffers(uint16_t* frame16) {
    if (raw_info.buffer && raw_info.buffer != frame16) free(raw_info.buffer);
    raw_info.buffer = frame16;
    free_stage_images();
}

// Returns 1 when the file was converted.
static int convert_file(int argc, char** argv, int i) {
    (void)argc;
    const char* arg = argv[i];
    printf("\nInput file      : %s\n", arg);

    size_t len = strlen(arg);
    if (len < 3) {
        printf("File name too short, skipping\n");
        return 0;
    }
    if (len >= name_capacity) {
        printf("File name too long, skipping\n");
        return 0;
    }

    char extracted[name_capacity] = "";
    const char* input = arg;
    char output[name_capacity];
    replace_extension(output, input, "DNG");

    if (skip_existing && !extracted[0] && is_file(output)) {
        printf("Already exists  : %s (skipping)\n", output);
        return 0;
    }

    process_pipe query;
    dcraw_query_start(input, &query);
    get_raw_info(get_model_id(input), &raw_info);
    dcraw_size size;
    if (!dcraw_query_finish(&query, &size)) return 0;
    uint16_t* frame16 = dcraw_read_samples(input, &size);
    if (!frame16) return 0;
    restore_rggb();

    int rggb = 1;
    // Output sequence.
    if (!rggb) {
        raw_info.buffer = (uint8_t*)raw_info.buffer - raw_info.pitch;
        raw_info.active_area.y1 -= 1;
        raw_info.active_area.y2 += 1;
        raw_info.crop.y -= 1;
        raw_info.crop.height += 3;
        raw_info.height += 1;
    }
    free_stage_images();
    reverse_bytes_order(raw_info.buffer, raw_info.frame_size);
    printf("Output file     : %s %s\n", output, is_file(output) ? "(already exists, overwriting)" : "");

    set_cfa_at_active_origin(rggb);
    // Converting a DNG in place: write beside it first so that its own
    // metadata can still be copied from the intact input.
    int in_place = !extracted[0] && strcmp(input, output) == 0;
    if (in_place) {
        char temp[name_capacity + 16];
        snprintf(temp, sizeof temp, "%s.tmp.DNG", output);
        save_dng(temp, &raw_info);
        if (rename(temp, output) != 0) {
            printf("%-16s: could not replace with the new file\n", output);
            unlink(temp);
        }
    } else {
        save_dng(output, &raw_info);
    }
    restore_rggb();
    free(frame16);
    raw_info.buffer = nullptr;
    return 1;
}

int main(int argc, char** argv) {
    printf("lumaweave: a post processing tool for Twingain images\n\n");
    printf("Last update: %s\n", module_last_update());
    fast_randn_init();
    if (argc < 2) {
        print_usage(argv[0]);
        return 0;
    }
    parse_options(argc, argv);
    print_active_options();

    batch_record batch;
    batch.arg_index = (int32_t*)malloc_or_die(argc * sizeof(int32_t));
    batch.black_level = (int32_t*)malloc_or_die(argc * sizeof(int32_t));
    batch.white_level = (int32_t*)malloc_or_die(argc * sizeof(int32_t));
    batch.count = 0;

    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-') continue;
        if (convert_file(argc, argv, i)) {
            batch.arg_index[batch.count] = i;
            batch.black_level[batch.count] = raw_info.black_level;
            batch.white_level[batch.count] = raw_info.white_level;
            batch.count++;
        }
    }

    free(batch.arg_index);
    free(batch.black_level);
    free(batch.white_level);
    return 0;
}
