// Camera white balance through exiftool.
//
// WhiteBalance tells whether an as-shot setting exists; the RGGB levels come
// from WB_RGGBLevelsAsShot, else WB_RGGBLevelsMeasured, else (when the two
// measured greens agree, i.e. the measurement looks unreliable) from the raw
// measurement of a gray patch, RawMeasuredRGGB.
#include "bridges/exiftool_wb.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridges/exiftool_run.h"
#include "core/report.h"
#include "dng/white_balance.h"

static const char* const wb_warning =
    "**WARNING** could not extract white balance information, exiftool may need to be updated\n";

// Runs "exiftool <tag> -b <path>" and keeps the first 4 KiB of what it
// prints (the answer is a few numbers; the rest is drained) in text. 0 when
// exiftool could not be started.
static int exiftool_value(const char* tag, const char* path, char (&text)[4096]) {
    // A name with a leading '-' would be read as an option.
    std::string name = path[0] == '-' ? std::string("./") + path : std::string(path);
    const char* argv[] = {"exiftool", tag, "-b", name.c_str(), nullptr};
    process_pipe p;
    if (!exiftool_open_read(argv, &p)) return 0;
    size_t len = fread(text, 1, sizeof(text) - 1, p.out);
    text[len] = 0;
    char drain[4096];
    while (fread(drain, 1, sizeof(drain), p.out) > 0) {
    }
    exiftool_close(&p);
    return 1;
}

// Parses up to `wanted` decimal integers from what "exiftool <tag> -b
// <path>" prints. Returns the count parsed, or -1 when exiftool could not be
// started.
static int exiftool_integers(const char* tag, const char* path, int* values, int wanted) {
    char text[4096];
    if (!exiftool_value(tag, path, text)) return -1;

    // Same reading as scanf's "%d": optional white space and sign, digits;
    // stops at the first thing that is not a number.
    int count = 0;
    const char* s = text;
    while (count < wanted) {
        char* end;
        errno = 0;
        long v = strtol(s, &end, 10);
        if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX) break;
        values[count++] = (int)v;
        s = end;
    }
    return count;
}

// Stores num_a / den_a and num_b / den_b when both make usable gains.
static void store_ratios(double num_a, double den_a, double num_b, double den_b, float* red, float* blue) {
    float r = (float)(num_a / den_a);
    float b = (float)(num_b / den_b);
    if (!wb_gain_usable(r) || !wb_gain_usable(b)) return;
    *red = r;
    *blue = b;
}

void read_white_balance(const char* path, float* red, float* blue) {
    int setting;
    if (exiftool_integers("-WhiteBalance", path, &setting, 1) != 1) {
        report_printf("%s", wb_warning);
        return;
    }

    const char* levels_tag = setting ? "-WB_RGGBLevelsAsShot" : "-WB_RGGBLevelsMeasured";
    int L[4];
    if (exiftool_integers(levels_tag, path, L, 4) != 4) {
        report_printf("%s", wb_warning);
        return;
    }

    if (setting) {
        report_printf("White balance   : from %s\n", "WB_RGGBLevelsAsShot");
        store_ratios(L[0], L[1], L[3], L[2], red, blue);
        return;
    }

    // 64-bit differences: the levels are whatever the file holds.
    if ((long long)L[1] - L[2] > L[2] / 2 || (long long)L[2] - L[1] > L[1] / 2) {
        report_printf("White balance   : from %s\n", "WB_RGGBLevelsMeasured");
        store_ratios(L[0], L[1], L[3], L[2], red, blue);
        return;
    }

    int M[4];
    int got = exiftool_integers("-RawMeasuredRGGB", path, M, 4);
    if (got < 0) return;
    if (got != 4) {
        report_printf("%s", wb_warning);
        return;
    }
    report_printf("White balance   : from RawMeasuredRGGB\n");
    // A gray patch measured raw: the gain is green over the colour.
    store_ratios(M[1], M[0], M[2], M[3], red, blue);
}

int read_as_shot_neutral(const char* path, float* red, float* blue) {
    char text[4096];
    if (!exiftool_value("-AsShotNeutral", path, text)) return 0;
    // Three numbers, red, green and blue of a neutral surface in camera space.
    double n[3];
    const char* s = text;
    for (int i = 0; i < 3; i++) {
        char* end;
        n[i] = strtod(s, &end);
        if (end == s || !(n[i] > 0)) return 0;
        s = end;
    }
    float r = (float)(n[1] / n[0]);
    float b = (float)(n[1] / n[2]);
    if (!wb_gain_usable(r) || !wb_gain_usable(b)) return 0;
    report_printf("White balance   : from AsShotNeutral\n");
    *red = r;
    *blue = b;
    return 1;
}
