// lumaweave: blends the two ISO settings interleaved on the sensor into one
// high-dynamic-range DNG. main() is the table of contents of a conversion:
// the stage calls in pipeline order, each gated by its option.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "bridges/adobedng_bridge.h"
#include "bridges/exiftool_bridge.h"
#include "bridges/exiftool_wb.h"
#include "bridges/metadata.h"
#include "bridges/original_raw.h"
#include "dng/dng.h"
#include "dng/soft_film.h"
#include "dng/white_balance.h"
#include "driver/batch.h"
#include "driver/convert.h"
#include "driver/options.h"
#include "raw/dcraw_bridge.h"
#include "raw/decode.h"
#include "raw/files.h"
#include "raw/raw.h"
#include "reconstruct/reconstruct.h"
#include "reconstruct/stage_images.h"

// Output and extracted-raw names live in 1000-byte buffers; longer names are
// refused rather than cut, so that a name never maps onto another file.
enum { name_capacity = 1000 };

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
    if (ends_with(arg, ".DNG") && dng_has_original_raw(arg)) {
        char raw_name[name_capacity];
        replace_extension(raw_name, arg, "CR2");
        if (is_file(raw_name)) {
            printf("Already exists  : %s (error)\n", raw_name);
            return 0;
        }
        if (!extract_original_raw(arg, raw_name)) return 0;
        memcpy(extracted, raw_name, strlen(raw_name) + 1);
        input = extracted;
    }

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

    analysis_state analysis;
    if (!analyse_frame(&analysis)) {
        if (analysis.working) {
            free_stage_images();
            free(analysis.working);
        }
        free(frame16);
        return 0;
    }
    int rggb = analysis.rggb;
    int32_t* working = analysis.working;
    fill_missing_exposure();
    blend_exposures(analysis.samples16);
    choose_white_balance();
    soft_film_curve(final_output.working20, final_output.black20, final_output.white20);

    // Output sequence.
    if (!rggb) undo_gbrg_shift();
    free_stage_images();
    free(working);
    reverse_bytes_order(raw_info.buffer, raw_info.frame_size);
    if (exif_wb) white_balance_from_exif(input);
    if (extracted[0]) dng_backup_metadata(output);
    printf("Output file     : %s %s\n", output, is_file(output) ? "(already exists, overwriting)" : "");

    set_cfa_at_active_origin(rggb);
    int move = embed_original == 2 ? 0 : 1;
    if (!extracted[0] && strcmp(input, output) == 0) {
        // Converting a DNG in place: the new file is finished beside it, with
        // the metadata copied from the still intact input, and only then
        // replaces it.
        char temp[name_capacity + 32];
        snprintf(temp, sizeof temp, "%s.lw-XXXXXX.DNG", output);
        int fd = mkstemps(temp, 4);
        if (fd < 0) {
            printf("%-16s: could not create a temporary file beside it\n", output);
            restore_rggb();
            free(frame16);
            raw_info.buffer = nullptr;
            return 0;
        }
        close(fd);
        int ok = save_dng(temp, &raw_info);
        restore_rggb();
        if (ok) {
            copy_tags_from_source(input, temp);
            if (compress) dng_compress(temp, compress - 1);
            // The input is replaced by the rename below, so it is embedded as
            // a copy.
            if (embed_original) embed_original_raw(temp, input, 0);
        }
        if (!ok || rename(temp, output) != 0) {
            printf("%-16s: could not replace it with the new file\n", output);
            unlink(temp);
            free(frame16);
            raw_info.buffer = nullptr;
            return 0;
        }
    } else {
        save_dng(output, &raw_info);
        restore_rggb();
        copy_tags_from_source(input, output);
        if (extracted[0]) dng_restore_metadata(output);
        if (compress) dng_compress(output, compress - 1);
        if (embed_original || extracted[0]) embed_original_raw(output, input, move);
    }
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
    if (validate_custom_wb()) return 1;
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

    if (same_levels && batch.count >= 2) equalize_levels(argv, &batch);
    free(batch.arg_index);
    free(batch.black_level);
    free(batch.white_level);
    return 0;
}
