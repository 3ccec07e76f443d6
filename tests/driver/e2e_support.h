// Helpers of the end-to-end tests: a generated frame converted by the built
// program, the output read back through outside readers (PGM/PPM parsing,
// DNG tags through exiftool) and per-patch statistics.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "framegen.h"
#include "support/test_support.h"

// A binary PGM (P5) or PPM (P6) image; samples row-major, channel-interleaved.
struct e2e_image {
    int width = 0, height = 0, channels = 0, maxval = 0;
    std::vector<uint16_t> px;
    uint16_t at(int x, int y, int c = 0) const { return px[((size_t)y * width + x) * channels + c]; }
};

// Skips whitespace and '#' comments of a PNM header.
static inline void e2e_pnm_skip(const std::string& s, size_t* i) {
    while (*i < s.size()) {
        if (s[*i] == '#') {
            while (*i < s.size() && s[*i] != '\n') (*i)++;
        } else if (s[*i] == ' ' || s[*i] == '\n' || s[*i] == '\r' || s[*i] == '\t') {
            (*i)++;
        } else {
            break;
        }
    }
}

static inline bool e2e_pnm_number(const std::string& s, size_t* i, int* out) {
    e2e_pnm_skip(s, i);
    long v = 0;
    size_t start = *i;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9' && v < 100000000) v = v * 10 + (s[(*i)++] - '0');
    if (*i == start) return false;
    *out = (int)v;
    return true;
}

// Parses a whole binary PGM/PPM, 8 or 16 bits per sample (16-bit big-endian).
// Returns false (with the reason) on anything else or a size mismatch.
static inline bool e2e_parse_pnm(const std::string& s, e2e_image* img, std::string* why) {
    if (s.size() < 2 || s[0] != 'P' || (s[1] != '5' && s[1] != '6')) {
        *why = "not a binary PGM/PPM";
        return false;
    }
    size_t i = 2;
    int w, h, maxval;
    if (!e2e_pnm_number(s, &i, &w) || !e2e_pnm_number(s, &i, &h) || !e2e_pnm_number(s, &i, &maxval) ||
        w <= 0 || h <= 0 || maxval <= 0 || maxval > 65535 || i >= s.size()) {
        *why = "bad PNM header";
        return false;
    }
    i++;  // the single whitespace byte after the maximum
    img->width = w;
    img->height = h;
    img->channels = s[1] == '6' ? 3 : 1;
    img->maxval = maxval;
    size_t n = (size_t)w * h * img->channels;
    size_t bytes = maxval > 255 ? 2 : 1;
    if (s.size() != i + n * bytes) {
        *why = "PNM data size " + std::to_string(s.size() - i) + ", expected " + std::to_string(n * bytes);
        return false;
    }
    img->px.resize(n);
    for (size_t k = 0; k < n; k++) {
        if (bytes == 2)
            img->px[k] = (uint16_t)((uint8_t)s[i + 2 * k] << 8 | (uint8_t)s[i + 2 * k + 1]);
        else
            img->px[k] = (uint8_t)s[i + k];
    }
    return true;
}

// Runs a reader that prints a PGM/PPM on standard output and parses it.
static inline void e2e_read_pnm_from(const std::vector<std::string>& argv, e2e_image* img) {
    run_result r = run_program(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    std::string why;
    ASSERT_TRUE(e2e_parse_pnm(r.out, img, &why)) << argv[0] << ": " << why << "\n" << r.err;
}

// The whole raw frame of a DNG, masked borders included, unscaled.
static inline void e2e_read_raw_frame(const std::string& path, e2e_image* img) {
    e2e_read_pnm_from({"dcraw", "-4", "-E", "-c", "-t", "0", path}, img);
}

// Tag values of a DNG by exiftool's short names ("-s -s": "Name: value").
static inline std::map<std::string, std::string> e2e_tags(const std::string& path,
                                                          const std::vector<std::string>& names) {
    std::vector<std::string> argv{"exiftool", "-s", "-s"};
    for (auto& n : names) argv.push_back("-" + n);
    argv.push_back(path);
    run_result r = run_program(argv);
    std::map<std::string, std::string> tags;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        size_t colon = line.find(": ");
        if (colon != std::string::npos) tags[line.substr(0, colon)] = line.substr(colon + 2);
        start = end + 1;
    }
    return tags;
}

// The index-th number on the program's report line "Label           : ...";
// fails the test when the line or the number is missing.
static inline double e2e_report_number(const std::string& out, const std::string& label, int index = 0) {
    size_t p = out.find("\n" + label);
    if (p == std::string::npos) {
        ADD_FAILURE() << "no report line " << label << "\n" << out;
        return NAN;
    }
    p = out.find(": ", p);
    const char* s = out.c_str() + p + 2;
    double v = NAN;
    for (int i = 0; i <= index; i++) {
        char* end;
        v = strtod(s, &end);
        if (end == s) {
            ADD_FAILURE() << "no number " << index << " on " << label << "\n" << out;
            return NAN;
        }
        s = end;
    }
    return v;
}

// Colour (0 red, 1 green, 2 blue) of full-frame site (x, y).
static inline int e2e_site_color(int gbrg, int x, int y) {
    if (gbrg) y += 1;
    static const int rggb[4] = {0, 1, 1, 2};
    return rggb[(y & 1) * 2 + (x & 1)];
}

// The frame the tests convert: the flat-patch scene on a small frame. (On a
// chart of a few flat levels the exposure fit, which goes through the two
// medians, is thrown off when the median falls on the gap between two
// levels: 640 x 428 at 4 EV is such a frame. Natural scenes have no gaps.)
static inline framegen_params e2e_patch_params(double ev) {
    framegen_params p = framegen_default_params();
    p.width = 720;
    p.height = 480;
    p.scene = framegen_scene_patches;
    p.ev = ev;
    return p;
}

// Writes p as dir/frame.dng, converts it with the built program (working
// folder dir) and returns the run; the output is dir/frame.DNG.
static inline run_result e2e_convert(const std::string& dir, const framegen_params& p, framegen_truth* truth,
                                     const std::vector<std::string>& options = {}) {
    run_result fail{-1, "", "frame not written"};
    if (!framegen_write_dng((dir + "/frame.dng").c_str(), &p, truth)) return fail;
    std::vector<std::string> args = options;
    args.push_back("frame.dng");
    return run_lumaweave(args, dir);
}

// Mean, standard deviation, count and maximum of value(x, y) over the sites
// of one colour in the rectangle [x0, x1) x [y0, y1) of a raw frame, on the
// rows whose row_ok4[y mod 4] is set (all rows when null).
struct e2e_stats {
    double mean = 0, stdev = 0;
    int count = 0, max = 0;
};

template <typename Value>
static inline e2e_stats e2e_site_stats(int gbrg, int color, int x0, int y0, int x1, int y1, const int* row_ok4,
                                       Value value) {
    e2e_stats s;
    double sum = 0, sum2 = 0;
    for (int y = y0; y < y1; y++) {
        if (row_ok4 && !row_ok4[y & 3]) continue;
        for (int x = x0; x < x1; x++) {
            if (e2e_site_color(gbrg, x, y) != color) continue;
            double v = value(x, y);
            sum += v;
            s.count++;
            if (v > s.max) s.max = (int)v;
        }
    }
    if (s.count == 0) return s;
    s.mean = sum / s.count;
    for (int y = y0; y < y1; y++) {
        if (row_ok4 && !row_ok4[y & 3]) continue;
        for (int x = x0; x < x1; x++) {
            if (e2e_site_color(gbrg, x, y) != color) continue;
            double d = value(x, y) - s.mean;
            sum2 += d * d;
        }
    }
    s.stdev = s.count > 1 ? sqrt(sum2 / (s.count - 1)) : 0;
    return s;
}
