// The analysis sequence of one file (plausibility test to exposure matching)
// on generated frames with known truth: printed report lines against the
// truth, the rejection paths, the diagnostics, and odd frame sizes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "driver/convert.h"
#include "driver/diagnostics.h"
#include "framegen.h"
#include "reconstruct/stage_images.h"
#include "raw/raw.h"
#include "support/frames.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

struct sequence_result {
    int converted = 0;               // reached the end of exposure matching
    int rggb = -1;
    std::string out;                 // everything printed
    std::vector<int32_t> working;    // 20-bit frame after matching
    iso_levels_record levels{};
    raw_info_record decoded{};       // record as decoding left it
    raw_info_record restored{};      // record after the GBRG move is undone
    int black20 = 0, white20 = 0;
};

// The per-file steps from the plausibility test to exposure matching, with
// the driver's own messages, then the undoing of the one-row move before
// output.
int run_steps(frame_state* frame, const options_record& options, sequence_result* r) {
    diagnostics_sink sink = driver_diagnostics();
    stage_context ctx = {&options, &sink, frame};
    raw_info_record* raw = &frame->raw;
    analysis_state a;
    int ok = analyse_frame(&ctx, &a);
    r->rggb = a.rggb;
    if (!a.working) return 0;
    if (ok) r->working.assign(a.working, a.working + (size_t)raw->width * raw->height);
    free(a.working);
    free_stage_images(&frame->images);
    raw->buffer = a.samples16;
    if (!ok) return 0;
    r->black20 = raw->black_level;
    r->white20 = raw->white_level;
    if (!r->rggb) undo_gbrg_shift(raw);
    return 1;
}

sequence_result run_sequence(const framegen_params& p, framegen_truth* truth,
                             const std::function<void(uint16_t*)>& tweak = {},
                             const options_record& options = options_record{}) {
    sequence_result r;
    frame_state frame{};
    uint16_t* frame16 = framegen_fill_raw_info(&p, truth, &frame.raw);
    EXPECT_NE(frame16, nullptr);
    if (!frame16) return r;
    if (tweak) tweak(frame16);
    r.decoded = frame.raw;
    testing::internal::CaptureStdout();
    r.converted = run_steps(&frame, options, &r);
    r.out = testing::internal::GetCapturedStdout();
    r.levels = frame.levels;
    r.restored = frame.raw;
    free(frame16);
    return r;
}

framegen_params small_params() {
    framegen_params p = framegen_default_params();
    p.width = 600;
    p.height = 400;
    return p;
}

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        if (nl == std::string::npos) nl = s.size();
        v.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return v;
}

// -------------------------------------------------------------------------
// Item by item against the truth of generated frames: every accepted row
// pattern in both Bayer phases, ratios of 1 to 4 EV, an ISO black offset, a
// row drift and a period-8 column pattern (the generator's defaults). Shot
// noise is a quarter of the default: with the full default shot noise the
// fit, which selects pairs on the noisy bright value, reads up to about
// 0.022 EV high.

struct truth_case {
    const char* pattern;
    int gbrg;
    double ev;
};

class AgainstTruth : public ::testing::TestWithParam<truth_case> {};

TEST_P(AgainstTruth, ReportLinesFollowTheTruth) {
    const truth_case c = GetParam();
    framegen_params p = small_params();
    p.pattern = c.pattern;
    p.gbrg = c.gbrg;
    p.ev = c.ev;
    p.photon_gain = 16;
    framegen_truth t;
    sequence_result r = run_sequence(p, &t);
    ASSERT_EQ(r.converted, 1) << r.out;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 8u) << r.out;

    EXPECT_EQ(lines[0], "Black borders   : 72 left, 24 top");
    int black = 0;
    ASSERT_EQ(sscanf(lines[1].c_str(), "Black level     : %d", &black), 1) << lines[1];
    EXPECT_NEAR(black, t.black_mean, 2.0);
    EXPECT_EQ(r.black20, black * 64);

    EXPECT_EQ(lines[2], std::string("ISO pattern     : ") + t.pattern + (c.gbrg ? " GBRG" : " RGGB"));
    EXPECT_EQ(r.rggb, c.gbrg ? 0 : 1);

    // Clipped samples were moved by the flattening like every other: by the
    // common black minus their local black (ISO offset, drift and column
    // pattern), so the white levels follow the clip points within that.
    int white_dark = 0, white_bright = 0;
    ASSERT_EQ(sscanf(lines[3].c_str(), "White levels    : %d %d", &white_dark, &white_bright), 2);
    const double shift_dark = t.black_mean - t.black_dark, shift_bright = t.black_mean - t.black_bright;
    const double spread = p.black_drift + p.column_pattern + 2;
    EXPECT_NEAR(white_dark, t.clip_dark - 100 + shift_dark, spread) << lines[3];
    EXPECT_NEAR(white_bright, t.clip_bright - 1500 + shift_bright, spread) << lines[3];
    EXPECT_EQ(r.white20, white_dark * 64);

    // The border noise of each phase is the read noise of its ISO.
    double noise[4];
    ASSERT_EQ(sscanf(lines[4].c_str(), "Noise levels    : %lf %lf %lf %lf (14-bit)", &noise[0], &noise[1], &noise[2],
                     &noise[3]),
              4);
    for (int ph = 0; ph < 4; ph++)
        EXPECT_NEAR(noise[ph], t.is_bright[ph] ? p.read_noise_bright : p.read_noise_dark, 0.6) << ph;

    double ev = 0;
    int ratio100 = 0;
    ASSERT_EQ(sscanf(lines[5].c_str(), "ISO difference  : %lf EV (%d)", &ev, &ratio100), 2) << lines[5];
    EXPECT_NEAR(ev, c.ev, 0.02) << lines[5];
    EXPECT_NEAR(ratio100, 100 * t.ratio, 100 * t.ratio * 0.015);

    // The ISO offset was flattened away with the borders; what is left to
    // find is no offset at all. The fit's line runs through the medians of
    // both exposures, which on this patchy scene may sit a few units apart.
    double delta = NAN;
    ASSERT_EQ(sscanf(lines[6].c_str(), "Black delta     : %lf", &delta), 1);
    EXPECT_NEAR(delta, 0, 10.0) << lines[6];
    EXPECT_EQ(lines[7].rfind("Dynamic range   : ", 0), 0u);

    // A GBRG frame gets exactly its decoded geometry back.
    EXPECT_EQ(r.restored.buffer, r.decoded.buffer);
    EXPECT_EQ(r.restored.height, r.decoded.height);
    EXPECT_EQ(0, memcmp(&r.restored.active_area, &r.decoded.active_area, sizeof r.decoded.active_area));
    EXPECT_EQ(0, memcmp(&r.restored.crop, &r.decoded.crop, sizeof r.decoded.crop));
}

std::vector<truth_case> all_truth_cases() {
    std::vector<truth_case> v;
    for (const char* pattern : {"BBdd", "dBBd", "ddBB", "BddB"})
        for (int gbrg = 0; gbrg < 2; gbrg++)
            for (double ev : {1.0, 2.0, 3.0, 4.0}) v.push_back({pattern, gbrg, ev});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Frames, AgainstTruth, ::testing::ValuesIn(all_truth_cases()),
                         [](const ::testing::TestParamInfo<truth_case>& i) {
                             return std::string(i.param.pattern) + (i.param.gbrg ? "_GBRG_" : "_RGGB_") +
                                    std::to_string((int)i.param.ev) + "EV";
                         });

// An offset between the ISOs that the borders do not show (image area only)
// survives the flattening and is what the black delta measures: dark rows
// raised by k give a delta near k.
TEST(BlackDelta, FollowsAnImageOnlyOffset) {
    for (int k : {16, -16})
        for (double ev : {1.0, 2.0, 3.0, 4.0}) {
            framegen_params p = small_params();
            p.ev = ev;
            p.photon_gain = 16;
            framegen_truth t;
            framegen_compute_truth(&p, &t);
            sequence_result r = run_sequence(p, &t, [&](uint16_t* frame) {
                for (int y = p.top; y < p.height; y++)
                    if (!t.frame_is_bright[y & 3])
                        for (int x = p.left; x < p.width; x++) {
                            int v = frame[y * p.width + x] + k;
                            frame[y * p.width + x] = (uint16_t)(v < 0 ? 0 : v > 16383 ? 16383 : v);
                        }
            });
            ASSERT_EQ(r.converted, 1) << r.out;
            EXPECT_NEAR(r.levels.black_delta * 0.25, k, 10.0) << k << " " << ev;
            EXPECT_NEAR(r.levels.ev_difference, ev, 0.02);
        }
}

// -------------------------------------------------------------------------
// Rejections, with every line the sequence prints.

TEST(Rejections, ExactLines) {
    framegen_truth t;
    {
        // Not interlaced, smooth scene: the plausibility test says so.
        framegen_params p = small_params();
        p.pattern = "none";
        p.scene = framegen_scene_gradient;
        sequence_result r = run_sequence(p, &t);
        EXPECT_EQ(r.converted, 0);
        EXPECT_EQ(r.out, "Doesn't look like interlaced ISO\n");
    }
    struct {
        const char* name;
        const char* pattern;
        framegen_scene scene;
        double noise;
        const char* message;
    } cases[] = {
        // Not interlaced, but the scene's fine horizontal structure passes
        // the plausibility test: no pair of bright phases.
        {"none", "none", framegen_scene_mixed, 0, "Bright/dark detection error"},
        // Single alternating lines, passed by the noise of a dim flat field.
        {"BdBd", "BdBd", framegen_scene_flat, 25, "Interlacing method not supported"},
        {"dBdB", "dBdB", framegen_scene_flat, 25, "Interlacing method not supported"},
    };
    for (auto c : cases) {
        framegen_params p = small_params();
        p.pattern = c.pattern;
        p.scene = c.scene;
        p.flat_level = 20;
        if (c.noise > 0) p.read_noise_dark = p.read_noise_bright = c.noise;
        sequence_result r = run_sequence(p, &t);
        EXPECT_EQ(r.converted, 0);
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 5u) << c.name << "\n" << r.out;
        EXPECT_EQ(lines[0], "Black borders   : 72 left, 24 top");
        EXPECT_EQ(lines[1].rfind("Black level     : ", 0), 0u);
        EXPECT_EQ(lines[2].rfind("ISO pattern     : ", 0), 0u);
        EXPECT_EQ(lines[3], c.message) << c.name;
        EXPECT_EQ(lines[4], "ISO blending didn't work");
        if (strcmp(c.message, "Interlacing method not supported") == 0) {
            std::string shown = lines[2].substr(18, 4);
            EXPECT_TRUE(shown == "BdBd" || shown == "dBdB") << lines[2];
        }
    }
    {
        // Interlaced, but the ISOs only 0.1 EV apart: the fit rejects it.
        framegen_params p = small_params();
        p.ev = 0.1;
        sequence_result r = run_sequence(p, &t);
        EXPECT_EQ(r.converted, 0);
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 7u) << r.out;
        EXPECT_EQ(lines[2], "ISO pattern     : BBdd RGGB");
        EXPECT_EQ(lines[4].rfind("Noise levels    : ", 0), 0u);
        EXPECT_EQ(lines[5], "Doesn't look like interlaced ISO");
        EXPECT_EQ(lines[6], "ISO blending didn't work");
    }
}

// Borders too small for the black level: the conversion goes on with black
// 2048 and prints no black-level line.
TEST(Rejections, NarrowBordersKeepTheProvisionalBlack) {
    for (int narrow_left = 0; narrow_left < 2; narrow_left++) {
        framegen_params p = small_params();
        if (narrow_left)
            p.left = 8;
        else
            p.top = 8;
        p.photon_gain = 16;
        framegen_truth t;
        sequence_result r = run_sequence(p, &t);
        ASSERT_EQ(r.converted, 1) << r.out;
        std::vector<std::string> lines = lines_of(r.out);
        EXPECT_EQ(lines[0], "Black borders   : N/A");
        EXPECT_EQ(lines[1], "ISO pattern     : BBdd RGGB");
        EXPECT_EQ(r.black20, 2048 * 64);
        EXPECT_NEAR(r.levels.ev_difference, 3, 0.05);
    }
}

// Frames of any size the decoder can deliver, odd ones included, run through
// every step without reading or writing outside their buffers (run under
// the sanitizer build); whatever stops them prints why.
TEST(OddFrames, NoStepReadsOutside) {
    const int sizes[][4] = {{1, 1, 0, 0},     {2, 5, 1, 4},     {5, 5, 0, 0},     {7, 9, 3, 2},
                            {13, 12, 12, 11}, {17, 23, 12, 11}, {31, 29, 12, 20}, {33, 41, 17, 13},
                            {64, 31, 20, 30}, {97, 61, 40, 21}, {121, 77, 16, 11}, {45, 200, 20, 12}};
    for (auto& s : sizes) {
        const int w = s[0], h = s[1], left = s[2], top = s[3];
        std::vector<uint16_t> frame((size_t)w * (h + 1), 0);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                double scene = (x < left || y < top) ? 0 : 40 + ((x * 37 + y * 11) % 500) * 3;
                double v = 2048 + ((y + 1) % 4 < 2 ? scene * 8 : scene) + ((x * 7 + y * 13) % 9);
                frame[(size_t)y * w + x] = (uint16_t)(v > 16383 ? 16383 : v);
            }
        frame_state state{};
        describe_raw_frame(&state.raw, frame.data(), w, h, left, top);
        sequence_result r;
        testing::internal::CaptureStdout();
        r.converted = run_steps(&state, options_record{}, &r);
        r.out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(r.out.empty()) << w << "x" << h;
        if (r.converted) {
            EXPECT_EQ(state.raw.buffer, (void*)frame.data());
            EXPECT_EQ(state.raw.height, h);
        }
    }
}

// -------------------------------------------------------------------------
// Diagnostics: every output of these stages switched on at once leaves the
// conversion as it is, writes its files, and each Octave script runs without
// a display (and leaves its PNG where it prints one).

TEST(Diagnostics, OutputsWrittenResultUnchangedScriptsRun) {
    for (int gbrg = 0; gbrg < 2; gbrg++) {
        framegen_params p = small_params();
        p.gbrg = gbrg;
        p.pattern = "dBBd";
        framegen_truth t;
        fast_randn_init();
        std::vector<float> table(1024);
        for (auto& v : table) v = fast_randn05();

        sequence_result plain = run_sequence(p, &t);
        ASSERT_EQ(plain.converted, 1) << plain.out;
        float after_plain = fast_randn05();

        std::string bin = make_temp_dir("analysis-diag-bin");
        // The real calls use --persist and wait for the user to close Octave;
        // a stand-in records them, and the scripts run below on their own.
        write_script(bin + "/octave", "#!/bin/sh\necho \"$@\" >> octave-calls.txt\n");
        std::string old_path = prepend_path(bin);
        std::optional<scoped_temp_cwd> cwd(std::in_place, "analysis-diag");
        std::string dir = cwd->dir;
        options_record debug_options;
        debug_options.debug_black = debug_options.debug_rggb = debug_options.debug_bddb = 1;
        debug_options.plot_iso_curve = debug_options.plot_fullres_curve = 1;
        sequence_result debug = run_sequence(p, &t, {}, debug_options);
        float after_debug = fast_randn05();
        cwd.reset();
        set_path(old_path);

        ASSERT_EQ(debug.converted, 1) << debug.out;
        EXPECT_EQ(debug.working, plain.working);
        EXPECT_EQ(0, memcmp(&debug.levels, &plain.levels, sizeof plain.levels));
        EXPECT_EQ(debug.black20, plain.black20);
        EXPECT_EQ(debug.white20, plain.white20);
        // The dither sequence goes on where it would have without the plot.
        EXPECT_EQ(0, memcmp(&after_plain, &table[0], sizeof(float)));
        EXPECT_EQ(0, memcmp(&after_debug, &table[1], sizeof(float)));
        // Output: the same lines plus the fit line.
        std::string fit_line = debug.out.substr(debug.out.find("Linear fit      : y = "));
        fit_line = fit_line.substr(0, fit_line.find('\n') + 1);
        std::string without_fit = debug.out;
        without_fit.erase(without_fit.find(fit_line), fit_line.size());
        EXPECT_EQ(without_fit, plain.out);

        EXPECT_EQ(read_file(dir + "/octave-calls.txt"),
                  "--persist rggb.m\n--persist bddb.m\n--persist fullres-curve.m\n--persist iso-curve.m\n");
        for (const char* name : {"untouched.dng", "black.dng", "subtracted.dng", "rggb.m", "bddb.m",
                                 "fullres-curve.m", "iso-curve.m"})
            EXPECT_TRUE(file_exists(dir + "/" + name)) << name;
        // The scripts of both frames are alike; running the first suffices.
        if (gbrg) continue;
        if (!have_program("octave")) GTEST_SKIP() << "octave not installed";
        for (const char* script : {"rggb.m", "bddb.m", "fullres-curve.m", "iso-curve.m"}) {
            run_result rr = run_program({"octave", "--no-gui", "--no-window-system", "-q", script}, dir);
            EXPECT_EQ(rr.status, 0) << script << "\n" << rr.out << rr.err;
        }
        EXPECT_TRUE(file_exists(dir + "/fullres-curve.png"));
        EXPECT_TRUE(file_exists(dir + "/iso-curve.png"));
    }
}

}  // namespace
