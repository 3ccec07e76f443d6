// lumaweave-sample: writes a synthetic interlaced-ISO frame as a DNG, with
// its truth (exposure ratio, black levels, pattern, ...) beside it.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framegen.h"
#include "lumaweave_version.h"

// Turns a command line into a set of generator parameters, has the generator write the frame, then
// reports the result. Parsing starts from the generator's defaults and each option overwrites one
// value; the parameters are checked as a set only after the last argument. The writer call fills a
// truth record, which the summary line and the truth file then use, so both must come after a
// successful write. Bad arguments and failed writes end with exit status 1, help and version with
// 0.
static const char usage[] =
    "Usage: lumaweave-sample [OPTIONS] OUTPUT.DNG\n"
    "       lumaweave-sample --help | -h | --version\n";

// One option a line with its default, taken from the generator's own.
static void print_help() {
    // main starts from the same call, so the defaults printed here are the ones a run without
    // options uses.
    const framegen_params d = framegen_default_params();
    fputs(usage, stdout);
    printf("\nWrites a synthetic interlaced-ISO frame as a DNG, and its truth beside it.\n\nOptions (default):\n");
    printf("  --pattern P          bright/dark line pattern: BBdd, dBBd, ddBB, BddB, BdBd or none (%s)\n", d.pattern);
    printf("  --gbrg               GBRG Bayer phase instead of RGGB (RGGB)\n");
    printf("  --ev N               ISO difference in EV (%g)\n", d.ev);
    // The default scene is literal text here, as are the Bayer phase and the 14 bits below; they
    // don't follow a change of the defaults by themselves.
    printf("  --scene S            mixed, patches, edges, colors, gradient, black, flat, quadrants, shadow or natural (mixed)\n");
    printf("  --seed N             seed of the noise (%llu)\n", (unsigned long long)d.seed);
    printf("  --width W            frame width (%d)\n", d.width);
    printf("  --height H           frame height (%d)\n", d.height);
    printf("  --left L             masked columns on the left (%d)\n", d.left);
    printf("  --top T              masked rows at the top (%d)\n", d.top);
    printf("  --black B            black level of the dark lines, 14-bit (%g)\n", d.black_dark);
    printf("  --black-offset K     black of the bright lines minus that of the dark lines (%g)\n", d.black_offset);
    printf("  --drift A            amplitude of a slow row-to-row black drift, DN (%g)\n", d.black_drift);
    printf("  --drift-period R     rows per period of the drift (%g)\n", d.black_drift_period);
    printf("  --column-pattern A   amplitude of the period-8 column pattern, DN (%g)\n", d.column_pattern);
    printf("  --read-noise-dark N  read noise of the dark lines (%g)\n", d.read_noise_dark);
    printf("  --read-noise-bright N  read noise of the bright lines (%g)\n", d.read_noise_bright);
    printf("  --gain G             electrons per DN at the dark ISO; 0 or less: no shot noise (%g)\n", d.photon_gain);
    printf("  --clip-dark C        raw value where the dark lines saturate (%d)\n", d.clip_dark);
    printf("  --clip-bright C      raw value where the bright lines saturate (%d)\n", d.clip_bright);
    printf("  --scale S            multiplies every scene value (%g)\n", d.scene_scale);
    printf("  --flat-level L       green level of the flat scene, dark DN above black (%g)\n", d.flat_level);
    printf("  --bits N             bits per sample: 10, 12 or 14 (14)\n");
    printf("  --model-id ID        CanonModelID of the maker note; 0: none (%u)\n", (unsigned)framegen_canon_model_id);
    printf("  --cr2 MODEL          write a CR2 of the body named MODEL instead of a DNG (a DNG)\n");
    printf("  --no-truth           write no truth file (a truth file is written)\n");
    printf("  --help, -h           print this text\n");
    printf("  --version            print the version\n");
}

// Returns the exit status, so main can leave with `return bad(...)`. A null `why` prints the usage
// alone, as when no output file was given.
static int bad(const char* why) {
    if (why) fprintf(stderr, "lumaweave-sample: %s\n", why);
    fputs(usage, stderr);
    return 1;
}

// Returns 1 and stores the value only if the whole string is a finite number; on failure `*out` is
// left as it was.
static int parse_double(const char* s, double* out) {
    char* end;
    // strtod sets errno on a range error but never clears it, so an old value would make a good
    // number look bad.
    errno = 0;
    double v = strtod(s, &end);
    // `end == s` catches an empty string or one without a number, `*end` catches trailing text
    // such as "1.5x", and isfinite turns away "inf" and "nan", which strtod accepts.
    if (end == s || *end || errno || !std::isfinite(v)) return 0;
    *out = v;
    return 1;
}

static int parse_int(const char* s, int* out) {
    char* end;
    errno = 0;
    long v = strtol(s, &end, 10);
    // The bounds keep the narrowing to int lossless where long is wider: 3000000000 fits a 64-bit
    // long but not a 32-bit int.
    if (end == s || *end || errno || v < -1000000000L || v > 1000000000L) return 0;
    *out = (int)v;
    return 1;
}

static int parse_u64(const char* s, uint64_t* out) {
    char* end;
    errno = 0;
    // strtoull accepts a minus sign and negates the result as unsigned, so "-1" would come back as
    // the largest 64-bit value without an error.
    if (*s == '-') return 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (end == s || *end || errno) return 0;
    *out = v;
    return 1;
}

int main(int argc, char** argv) {
    framegen_params p = framegen_default_params();
    const char* output = nullptr;
    // Samples of `bits` bits; CanonModelID model_id (0: no maker note); a
    // CR2 of the body named cr2_model instead of a DNG.
    int bits = 14;
    // Held in 64 bits so that the range check below sees the number as typed; 4294967296 cut to 32
    // bits would turn into 0, which means no maker note.
    uint64_t model_id = framegen_canon_model_id;
    const char* cr2_model = nullptr;
    int write_truth = 1;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // `takes` counts the extra arguments used up. It starts at 1 for options with a value;
        // flags and the output name must set it to 0, or the argument after them would be skipped.
        int ok = 1, takes = 1;
        // Acts as soon as it is reached, so a bad argument before it is reported instead, and
        // later ones are never looked at.
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            print_help();
            return 0;
        }
        if (!strcmp(a, "--version")) {
            printf("lumaweave-sample %s\n", lumaweave_version_text);
            return 0;
        }
        if (!strcmp(a, "--gbrg")) {
            p.gbrg = 1;
            takes = 0;
        } else if (!strcmp(a, "--no-truth")) {
            write_truth = 0;
            takes = 0;
        } else if (a[0] == '-' && a[1] == '-') {
            // Tested before the name is looked up, so the parsers below never get a null pointer.
            // The value may itself start with a dash, which lets "--drift -3" through.
            if (!v) return bad("missing value after an option");
            // Keeps a pointer into argv, not a copy; argv lasts as long as main does.
            if (!strcmp(a, "--pattern")) p.pattern = v;
            else if (!strcmp(a, "--ev")) ok = parse_double(v, &p.ev);
            else if (!strcmp(a, "--scene")) ok = framegen_parse_scene(v, &p.scene);
            else if (!strcmp(a, "--seed")) ok = parse_u64(v, &p.seed);
            else if (!strcmp(a, "--width")) ok = parse_int(v, &p.width);
            else if (!strcmp(a, "--height")) ok = parse_int(v, &p.height);
            else if (!strcmp(a, "--left")) ok = parse_int(v, &p.left);
            else if (!strcmp(a, "--top")) ok = parse_int(v, &p.top);
            else if (!strcmp(a, "--black")) ok = parse_double(v, &p.black_dark);
            else if (!strcmp(a, "--black-offset")) ok = parse_double(v, &p.black_offset);
            else if (!strcmp(a, "--drift")) ok = parse_double(v, &p.black_drift);
            else if (!strcmp(a, "--drift-period")) ok = parse_double(v, &p.black_drift_period);
            else if (!strcmp(a, "--column-pattern")) ok = parse_double(v, &p.column_pattern);
            else if (!strcmp(a, "--read-noise-dark")) ok = parse_double(v, &p.read_noise_dark);
            else if (!strcmp(a, "--read-noise-bright")) ok = parse_double(v, &p.read_noise_bright);
            else if (!strcmp(a, "--gain")) ok = parse_double(v, &p.photon_gain);
            else if (!strcmp(a, "--clip-dark")) ok = parse_int(v, &p.clip_dark);
            else if (!strcmp(a, "--clip-bright")) ok = parse_int(v, &p.clip_bright);
            else if (!strcmp(a, "--scale")) ok = parse_double(v, &p.scene_scale);
            else if (!strcmp(a, "--flat-level")) ok = parse_double(v, &p.flat_level);
            else if (!strcmp(a, "--bits")) ok = parse_int(v, &bits) && (bits == 10 || bits == 12 || bits == 14);
            else if (!strcmp(a, "--model-id")) ok = parse_u64(v, &model_id) && model_id <= 0xFFFFFFFFu;
            else if (!strcmp(a, "--cr2")) cr2_model = v;
            else return bad("unknown option");
        } else if (a[0] == '-' && a[1]) {
            return bad("unknown option");
        } else {
            // A lone "-" also ends up here, as an ordinary file name.
            if (output) return bad("more than one output file");
            output = a;
            takes = 0;
        }
        if (!ok) return bad("bad option value");
        // With "--ev" at index 1 and its value at 2, this moves i to 2 and the loop's own step to
        // 3.
        i += takes;
    }
    if (!output) return bad(nullptr);
    char why[128];
    // Runs after the loop so that values depending on each other can be given in any order; on
    // failure `why` holds the text to print.
    if (!framegen_check_params(&p, why, sizeof(why))) return bad(why);

    framegen_truth truth;
    // The cast loses nothing, as --model-id was limited to 32 bits when parsed.
    int written = cr2_model ? framegen_write_cr2(output, &p, &truth, bits, (uint32_t)model_id, cr2_model)
                            : framegen_write_dng_as(output, &p, &truth, bits, (uint32_t)model_id);
    if (!written) {
        fprintf(stderr, "lumaweave-sample: cannot write %s\n", output);
        return 1;
    }
    // Pattern, EV and scene name come from the truth record filled by the writer, the rest from
    // the parameters.
    printf("Wrote %s: %d x %d, borders %d left %d top, %s %s, %.2f EV, scene %s, seed %llu\n", output, p.width,
           p.height, p.left, p.top, truth.pattern, p.gbrg ? "GBRG" : "RGGB", truth.ev, truth.scene_name,
           (unsigned long long)p.seed);
    if (write_truth) {
        // Room for the output name plus 15 characters and a terminator. The string keeps its full
        // length, padded with zeros, so the path is read through c_str(), which stops at the first
        // zero.
        std::string tp(strlen(output) + 16, '\0');
        if (!framegen_truth_path(output, tp.data(), (int)tp.size()) ||
            !framegen_write_truth(tp.c_str(), &truth)) {
            // The frame is already on disk and stays there, though the exit status reports
            // failure.
            fprintf(stderr, "lumaweave-sample: cannot write the truth file\n");
            return 1;
        }
        printf("Wrote %s\n", tp.c_str());
    }
    return 0;
}
