/*
 * Command-line settings are table driven: rows that pair an option's text with a byte offset into
 * the settings record and a value, and one lookup that writes the matching slot. Parsing takes the
 * arguments left to right, so a later option overrides an earlier one on the same slot, and a bad
 * option ends the process before a conversion starts. Help and the active-options listing walk the
 * same rows, so a new row shows up in both. The rows also hold a mutable mark for options given
 * with parameters, which parsing resets first and the listing reads afterwards.
 */
#include "driver/options.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A table entry's field of the record, by offset.
#define field(name) offsetof(options_record, name)

// clang-format off
static option_entry shortcut_options[] = {
    {field(shortcut_fast), 1, "--fast", "disable most postprocessing steps (fast, but low quality)\n                  (--mean23, --no-cs, --no-fullres, --no-alias-map, --no-stripe-fix, --no-bad-pix)", 0},
    {0, 0, 0, 0, 0},
};
// Rows that share a field exclude each other, because they write different values to one slot. A
// null text ends a table; the offset cannot serve as the end mark, since 0 is a valid offset.
static option_entry interp_options[] = {
    {field(interp_method), 0, "--amaze-edge", "use a temporary demosaic step (AMaZE) followed by edge-directed interpolation (default)", 0},
    {field(interp_method), 1, "--mean23", "average the nearest 2 or 3 pixels of the same color from the Bayer grid (faster)", 0},
    {0, 0, 0, 0, 0},
};
// The value is the window size, so --cs5x5 stores 5, and 0 turns smoothing off.
static option_entry chroma_options[] = {
    {field(chroma_smooth_method), 2, "--cs2x2", "apply 2x2 chroma smoothing in noisy and aliased areas (default)", 0},
    {field(chroma_smooth_method), 3, "--cs3x3", "apply 3x3 chroma smoothing in noisy and aliased areas", 0},
    {field(chroma_smooth_method), 5, "--cs5x5", "apply 5x5 chroma smoothing in noisy and aliased areas", 0},
    {field(chroma_smooth_method), 0, "--no-cs", "disable chroma smoothing", 0},
    {0, 0, 0, 0, 0},
};
// A row with null help, such as --bad-pix, is accepted on the command line but left out of the
// help and the active listing. --black-bad-pix has its own field, so it combines with the three
// fixing modes.
static option_entry bad_pixel_options[] = {
    {field(fix_bad_pixels), 1, "--bad-pix", 0, 0},
    {field(fix_bad_pixels), 2, "--really-bad-pix", "aggressive bad pixel fix, at the expense of detail and aliasing", 0},
    {field(fix_bad_pixels), 0, "--no-bad-pix", "disable bad pixel fixing (try it if you shoot stars)", 0},
    {field(debug_bad_pixels), 1, "--black-bad-pix", "mark all bad pixels as black (for troubleshooting)", 0},
    {0, 0, 0, 0, 0},
};
// In a row whose text holds a '%', the value is the number of parameters and not what gets stored:
// --soft-film=2.5 puts the float 2.5 into soft_film_ev, and the 1 only says that one number is
// expected.
static option_entry highlight_options[] = {
    {field(soft_film_ev), 1, "--soft-film=%f", "bake a soft-film curve to compress highlights and raise shadows by X EV\n                  (if you use this option, you should also specify the white balance)", 0},
    {0, 0, 0, 0, 0},
};
// The pattern row must stay last. It matches on the prefix "--wb=", so placed earlier it would
// catch --wb=exif, convert 0 of 3 numbers and end the run with a parse error.
static option_entry wb_options[] = {
    {field(gray_wb), 2, "--wb=graymax", "set AsShotNeutral by maximizing the number of gray pixels (default)", 0},
    {field(gray_wb), 1, "--wb=graymed", "set AsShotNeutral from the median of R-G and B-G", 0},
    {field(exif_wb), 1, "--wb=exif", "set AsShotNeutral from EXIF WB (not exactly working)", 0},
    {field(custom_wb), 3, "--wb=%f,%f,%f", "use custom RGB multipliers (default 2,1,2)", 0},
    {0, 0, 0, 0, 0},
};
static option_entry post_options[] = {
    {field(use_fullres), 0, "--no-fullres", "disable full-resolution blending", 0},
    {field(use_fullres), 1, "--fullres", 0, 0},
    {field(use_alias_map), 0, "--no-alias-map", "disable alias map, used to fix aliasing in deep shadows", 0},
    {field(use_alias_map), 1, "--alias-map", 0, 0},
    {field(use_stripe_fix), 0, "--no-stripe-fix", "disable horizontal stripe fix", 0},
    {field(use_stripe_fix), 1, "--stripe-fix", 0, 0},
    {0, 0, 0, 0, 0},
};
static option_entry flicker_options[] = {
    {field(same_levels), 1, "--same-levels", "Adjust output white levels to keep the same overall exposure\n                  for all frames passed in a single command line\n                  (useful to avoid flicker - for video or panoramas)", 0},
    {0, 0, 0, 0, 0},
};
// main() passes this value minus 1 to dng_compress, so 1 becomes 0 for lossless and 2 becomes 1
// for lossy; 0 skips compression.
static option_entry compress_options[] = {
    {field(compress), 1, "--compress", "Lossless DNG compression", 0},
    {field(compress), 2, "--compress-lossy", "Lossy DNG compression (be careful, may destroy shadow detail)", 0},
    {0, 0, 0, 0, 0},
};
// For embed_original, 1 lets the conversion delete the raw file once its embedded copy is
// verified, and 2 keeps it.
static option_entry misc_options[] = {
    {field(skip_existing), 1, "--skip-existing", "Skip the conversion if the output file already exists", 0},
    {field(embed_original), 1, "--embed-original", "Embed (move) the original CR2 file in the output DNG. The original will be deleted.\n                  You will be able to re-process the DNG with a different version or different conversion settings.\n                  To recover the original: exiftool IMG_1234.DNG -OriginalRawFileData -b > IMG_1234.CR2", 0},
    {field(embed_original), 2, "--embed-original-copy", "\n                  Similar to --embed-original, but without deleting the original.\n", 0},
    {0, 0, 0, 0, 0},
};
// These fields are all separate, so the switches can be combined freely.
static option_entry debug_options[] = {
    {field(debug_blend), 1, "--debug-blend", "save intermediate images used for blending:\n    dark.dng        the low-ISO exposure, interpolated\n    bright.dng      the high-ISO exposure, interpolated and darkened\n    halfres.dng     half-resolution blending (low noise, high aliasing)\n    fullres.dng     full-resolution blending (minimal aliasing, high noise)\n    *_smooth.dng    images after chroma smoothing", 0},
    {field(debug_black), 1, "--debug-black", "save intermediate images used for black level subtraction", 0},
    {field(debug_amaze), 1, "--debug-amaze", "save AMaZE input and output", 0},
    {field(debug_edge), 1, "--debug-edge", "save debug info from edge-directed interpolation", 0},
    {field(debug_alias), 1, "--debug-alias", "save debug info about the alias map", 0},
    {field(debug_rggb), 1, "--debug-rggb", "plot debug info for RGGB/BGGR autodetection (requires octave)", 0},
    {field(debug_bddb), 1, "--debug-bddb", "plot debug info for bright/dark autodetection (requires octave)", 0},
    {field(debug_wb), 1, "--debug-wb", "show the vectorscope used for white balance (requires octave)", 0},
    {field(plot_iso_curve), 1, "--iso-curve", "plot the curve fitting results for ISO and black offset (requires octave)", 0},
    {field(plot_mix_curve), 1, "--mix-curve", "plot the curve used for half-res blending (requires octave)", 0},
    {field(plot_fullres_curve), 1, "--fullres-curve", "plot the curve used for full-res blending (requires octave)", 0},
    {0, 0, 0, 0, 0},
};

// Group order is both the order of the help text and the search order, where the first matching
// row wins. The array is not const because parsing writes the given marks in its rows.
option_group options[] = {
    {"Shortcuts", shortcut_options},
    {"Interpolation methods", interp_options},
    {"Chroma smoothing", chroma_options},
    {"Bad pixel handling", bad_pixel_options},
    {"Highlight/shadow handling", highlight_options},
    {"White balance", wb_options},
    {"Other postprocessing steps", post_options},
    {"Flicker handling", flicker_options},
    {"DNG compression (requires Adobe DNG Converter)", compress_options},
    {"Misc settings", misc_options},
    {"Troubleshooting options", debug_options},
    {0, 0},
};

// Keys are looked up by exact text, so renaming "Last update" would make module_last_update()
// return an empty string.
const module_info_entry module_info[] = {
    {"Name", "lumaweave"},
    {"Author", "the lumaweave developers"},
    {"License", "GPL"},
    {"Summary", "Post processing tool for interlaced-ISO raw images"},
    {"Forum", "none"},
    {"Description", "Blends the two ISO settings interleaved on the sensor into one high-dynamic-range DNG"},
    {"Help page 1", "Run without arguments for the list of options"},
    {"Help page 2", "Options may stand anywhere among the file names"},
    {"Last update", "2026-12-21"},
    {"Build date", __DATE__ " " __TIME__},
    {"Build user", "lumaweave"},
    {0, 0},
};
// clang-format on

const char* module_last_update() {
    for (const module_info_entry* e = module_info; e->key; e++)
        if (strcmp(e->key, "Last update") == 0) return e->value;
    return "";
}

// The marks live in static tables and not in the record, so without this a second parse would
// still list pattern options from the first.
static void clear_given_flags() {
    for (option_group* g = options; g->name; g++)
        for (option_entry* e = g->entries; e->text; e++) e->given = 0;
}

// The 32-bit slot of an entry in a record.
static int32_t* slot_of(options_record* record, const option_entry* e) {
    // The offset counts bytes, hence the char pointer; added to the record pointer directly it
    // would step over whole records.
    return (int32_t*)((char*)record + e->field);
}
static const int32_t* slot_of(const options_record* record, const option_entry* e) {
    return (const int32_t*)((const char*)record + e->field);
}

// Rewrites --fast as the single settings it stands for, at the point where it is met. So "--fast
// --cs3x3" ends with chroma smoothing 3, while "--cs3x3 --fast" ends with 0.
static void expand_fast_shortcut(options_record* o) {
    if (!o->shortcut_fast) return;
    o->interp_method = 1;
    o->chroma_smooth_method = 0;
    o->use_alias_map = 0;
    o->use_fullres = 0;
    o->use_stripe_fix = 0;
    o->fix_bad_pixels = 0;
    // Cleared so that the next plain option does not trigger the expansion again and undo what
    // followed --fast. The active listing therefore shows --mean23, --no-cs and the others instead
    // of --fast.
    o->shortcut_fast = 0;
}

// Scans a pattern option into its slots of o; returns the number of
// converted parameters or -1 when the table entry itself is malformed.
static int scan_pattern(options_record* o, const option_entry* e, const char* arg) {
    int percents = 0;
    for (const char* c = e->text; *c; c++) {
        if (*c != '%') continue;
        // Only bare %d and %f pass, as both write 32 bits. A %lf would write eight bytes and spill
        // into the next slot.
        if (c[1] != 'd' && c[1] != 'f') return -1;
        percents++;
    }
    if (e->value > 5 || percents != e->value) return -1;
    // Slots are 32 bits each and must lie inside the record; sscanf writes
    // int or float into them.
    if (e->field + (size_t)e->value * sizeof(int32_t) > sizeof(options_record)) return -1;
    int32_t* slot = slot_of(o, e);
    void* p[5];
    // sscanf is always handed five pointers. Those beyond the parameter count repeat the first
    // slot and are not written, because the pattern has no conversion for them.
    for (int i = 0; i < 5; i++) p[i] = slot + (i < e->value ? i : 0);
    // sscanf gives EOF when the argument ends before the first conversion
    // ("--wb="): nothing was converted.
    int got = sscanf(arg, e->text, p[0], p[1], p[2], p[3], p[4]);
    // Passed on as it is, EOF would be negative and the caller would blame the table row instead
    // of reporting 0 parameters.
    return got < 0 ? 0 : got;
}

static int apply_option(options_record* o, const char* arg) {
    for (option_group* g = options; g->name; g++) {
        for (option_entry* e = g->entries; e->text; e++) {
            const char* pct = strchr(e->text, '%');
            if (pct) {
                size_t prefix = (size_t)(pct - e->text);
                if (prefix > 99) prefix = 99;
                // Once the prefix matches, the row is final: a wrong parameter count exits here
                // and later rows are not tried.
                if (strncmp(arg, e->text, prefix) != 0) continue;
                int got = scan_pattern(o, e, arg);
                if (got < 0) {
                    printf("invalid option: %s (internal error)\n", e->text);
                    exit(1);
                }
                if (got != e->value) {
                    printf("Error parsing %s: expected %d param%s, got %d\n", e->text, e->value,
                           e->value == 1 ? "" : "s", got);
                    exit(1);
                }
                e->given = 1;
                // Custom multipliers and EXIF white balance each switch off the gray-pixel method,
                // which also keeps its row out of the active listing.
                if (e->field == field(custom_wb)) o->gray_wb = 0;
                return 1;
            }
            if (strcmp(arg, e->text) != 0) continue;
            *slot_of(o, e) = e->value;
            if (e->field == field(exif_wb)) o->gray_wb = 0;
            expand_fast_shortcut(o);
            return 1;
        }
    }
    return 0;
}

// Slots that no option names keep the value the caller's record came with; nothing is reset to a
// default here.
void parse_options(int argc, char** argv, options_record* out) {
    clear_given_flags();
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-') continue;
        if (!apply_option(out, argv[i])) {
            printf("Unknown option: %s\n", argv[i]);
            exit(1);
        }
    }
    // Runs after the loop so that order does not matter: "--no-fullres --alias-map" still ends
    // with the alias map off.
    if (!out->use_fullres) out->use_alias_map = 0;
}

void print_usage(const char* program_name) {
    printf("No input files.\n\n");
    printf("GUI usage: drag some CR2 or DNG files over lumaweave.exe.\n\n");
    print_option_help(program_name);
}

void print_option_help(const char* program_name) {
    printf("Command-line usage: %s [OPTIONS] [FILES]\n\n", program_name);
    for (option_group* g = options; g->name; g++) {
        printf("%s:\n", g->name);
        for (option_entry* e = g->entries; e->text; e++)
            if (e->help) printf("%-16s: %s\n", e->text, e->help);
        printf("\n");
    }
}

// Prints a pattern option with its conversions replaced by the parsed values,
// stopping right after the last parameter.
static void print_given_pattern(const options_record* o, const option_entry* e) {
    char line[256];
    size_t n = 0;
    int param = 0;
    const int32_t* slot = slot_of(o, e);
    // At least 64 bytes stay free at every step, more than one %d or %g result needs, so snprintf
    // never cuts and n stays inside the line. For 2, 1, 2 the pattern "--wb=%f,%f,%f" prints as
    // "--wb=2,1,2".
    for (const char* c = e->text; *c && param < e->value && n < sizeof(line) - 64; c++) {
        if (c[0] == '%' && (c[1] == 'd' || c[1] == 'f')) {
            if (c[1] == 'd')
                n += snprintf(line + n, sizeof(line) - n, "%d", slot[param]);
            else
                n += snprintf(line + n, sizeof(line) - n, "%g", ((const float*)slot)[param]);
            param++;
            // Skips the conversion letter; the loop's own step skips the '%'.
            c++;
        } else {
            line[n++] = *c;
        }
    }
    line[n] = 0;
    printf("%-16s: %s\n", line, e->help);
}

void print_active_options(const options_record* o) {
    printf("Active options:\n");
    for (option_group* g = options; g->name; g++) {
        for (option_entry* e = g->entries; e->text; e++) {
            if (!e->help) continue;
            if (strchr(e->text, '%')) {
                // A pattern row has no single value to compare with its slot, so the mark decides.
                // Plain rows are compared by value, which also lists settings already in force
                // without being typed.
                if (e->given) print_given_pattern(o, e);
            } else if (*slot_of(o, e) == e->value) {
                printf("%-16s: %s\n", e->text, e->help);
            }
        }
    }
}

int validate_soft_film(const options_record* o) {
    const float ev = o->soft_film_ev;
    // The finite test comes first because negative infinity would pass the upper limit alone.
    // Returns 1 to reject, upon which main() exits with status 1.
    if (std::isfinite(ev) && ev <= soft_film_max_ev) return 0;
    printf("Invalid soft-film value %g: it must be a finite number of EV up to %g (0 or less: no curve)\n", ev,
           soft_film_max_ev);
    return 1;
}
