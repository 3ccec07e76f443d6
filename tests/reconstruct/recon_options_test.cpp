// The reconstruction stages under every option that switches one of them,
// run in-process on generated frames (patches of known scene level) after
// the analysis and interpolation stages, and the blending diagnostics that
// --debug-blend writes for each option set.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "driver/convert.h"
#include "driver/diagnostics.h"
#include "driver/options.h"
#include "framegen.h"
#include "reconstruct/interpolate.h"
#include "reconstruct/recon_fixture.h"
#include "support/frames.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "support/tiff_reader.h"
#include "support/default_tables.h"

// What the last reconstruction returned.
static final_output_record final_output;

// One frame's run: its own options, frame state and context; the driver's
// diagnostics sink, so that the debug images are real files.
struct recon_run {
    stage_fixture fx;
    recon_run() { fx.sink = driver_diagnostics(); }
    framegen_truth truth;
    uint16_t* frame = nullptr;     // decoded-frame stand-in (driver's 16-bit buffer)
    uint16_t* buffer16 = nullptr;  // raw buffer right before the 20-bit conversion
    std::string log;               // everything printed by the reconstruction stages
};

static void parse(const std::vector<const char*>& opts, options_record* out) {
    *out = options_record{};
    std::vector<char*> argv = {(char*)"lumaweave"};
    for (const char* o : opts) argv.push_back((char*)o);
    parse_options((int)argv.size(), argv.data(), out);
}

// Steps from decoding to interpolation; returns false if a stage rejects
// the frame.
static bool run_upstream(const framegen_params& p, recon_run& r) {
    r.frame = framegen_fill_raw_info(&p, &r.truth, &r.fx.frame.raw);
    if (!r.frame) return false;
    testing::internal::CaptureStdout();
    analysis_state a;
    bool ok = analyse_frame(&r.fx.ctx, &a);
    r.buffer16 = a.samples16;
    if (ok) {
        if (r.fx.options.interp_method == 1)
            interpolate_mean23(&r.fx.frame);
        else
            interpolate_edge_directed(&r.fx.ctx);
    }
    testing::internal::GetCapturedStdout();
    return ok;
}

// Steps 12 to 17 of the per-file sequence, gated as in the driver.
static void run_reconstruction(recon_run& r) {
    testing::internal::CaptureStdout();
    final_output = blend_exposures(&r.fx.ctx, r.buffer16);
    r.log = testing::internal::GetCapturedStdout();
}

static void release(recon_run& r) {
    free(final_output.working20);
    final_output.working20 = nullptr;
    free_stage_images(&r.fx.frame.images);
    free(r.frame);
    r.fx.frame.raw.buffer = nullptr;
}

static framegen_params small_patches() {
    framegen_params p = framegen_default_params();
    p.width = 480;
    p.height = 320;
    p.scene = framegen_scene_patches;
    return p;
}

// Labels of the report lines, in order ("ISO overlap     : 5.1 EV" -> "ISO overlap").
static std::vector<std::string> labels(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(" : ");
        std::string label = colon == std::string::npos ? line : line.substr(0, colon);
        while (!label.empty() && label.back() == ' ') label.pop_back();
        out.push_back(label);
    }
    return out;
}

// Mean scene level (dark DN above black) of one colour inside a patch,
// measured on the blended 20-bit image.
static double patch_level(const framegen_patch& p, int color, int w) {
    double sum = 0;
    int n = 0;
    for (int y = p.y0 + 4; y < p.y1 - 4; y++)
        for (int x = p.x0 + 4; x < p.x1 - 4; x++) {
            int c = ((y & 1) == 0) ? ((x & 1) ? 1 : 0) : ((x & 1) ? 2 : 1);
            if (c != color) continue;
            sum += final_output.working20[(size_t)y * w + x] - final_output.black20;
            n++;
        }
    return sum / n / 64.0;
}

TEST(ReconOptions, EverySwitchRunsAndGivesAValidResult) {
    fast_randn_init();
    struct option_case {
        std::vector<const char*> options;
        bool fullres, smoothing, alias;
    } cases[] = {
        {{}, true, true, true},
        {{"--no-fullres"}, false, true, false},
        {{"--no-alias-map"}, true, true, false},
        {{"--cs3x3"}, true, true, true},
        {{"--cs5x5"}, true, true, true},
        {{"--no-cs"}, true, false, true},
        {{"--mean23"}, true, true, true},
        {{"--fast"}, false, false, false},
    };
    for (const option_case& c : cases) {
        std::string name = c.options.empty() ? "(defaults)" : c.options[0];
        SCOPED_TRACE(name);
        recon_run r;
        parse(c.options, &r.fx.options);
        ASSERT_TRUE(run_upstream(small_patches(), r));
        const raw_info_record& raw = r.fx.frame.raw;
        const stage_images& images = r.fx.frame.images;
        int w = raw.width, h = raw.height;
        size_t n = (size_t)w * h;
        run_reconstruction(r);

        // The report lines of the stages that ran, in pipeline order.
        std::vector<std::string> expected;
        if (c.fullres) expected.push_back("Full-res reconstruction...");
        expected.insert(expected.end(), {"ISO overlap", "Half-res blending..."});
        if (c.smoothing) expected.push_back("Chroma smoothing...");
        if (c.alias)
            expected.insert(expected.end(), {"Building alias map...", "Filtering alias map...", "Smoothing alias map..."});
        expected.insert(expected.end(), {"Final blending...", "Noise level", "Dynamic range", "Black adjust"});
        EXPECT_EQ(labels(r.log), expected) << r.log;

        // Each switch had its effect on the stage images. Without the
        // blending diagnostics the full-resolution image is made in the
        // working buffer and both blends are smoothed where they are: a
        // smoothed full-resolution image keeps no unsmoothed one beside it.
        // The maps only the blend reads are gone before the 16-bit samples
        // come back.
        EXPECT_EQ(images.fullres_smooth == final_output.working20, c.fullres);
        EXPECT_EQ(images.fullres != nullptr, c.fullres && !c.smoothing);
        EXPECT_EQ(images.halfres_smooth, images.halfres);
        EXPECT_EQ(images.alias_map, nullptr);
        EXPECT_EQ(images.overexposed, nullptr);
        if (!c.fullres) {
            int mismatches = 0;
            for (size_t i = 0; i < n; i++)
                mismatches += final_output.working20[i] != ev2raw[raw2ev[images.halfres_smooth[i] & 0xFFFFF]];
            EXPECT_EQ(mismatches, 0);
        }

        // Levels of the 16-bit image.
        EXPECT_EQ(raw.buffer, (void*)r.buffer16);
        EXPECT_EQ(raw.black_level, final_output.black20 / 16);
        EXPECT_EQ(raw.white_level, final_output.white20 / 16);
        EXPECT_NEAR(final_output.black20 / 64.0, r.truth.black_dark, 16);
        EXPECT_GT(raw.white_level, 4 * 15000);

        // Every patch the low-ISO rows record without clipping, and above the
        // deep noise, comes out at its scene level.
        int measured = 0;
        for (int k = 0; k < r.truth.patch_count; k++) {
            const framegen_patch& p = r.truth.patches[k];
            for (int color = 0; color < 3; color++) {
                double truth = p.rgb[color];
                if (truth < 20 || truth > 12000) continue;
                double level = patch_level(p, color, w);
                EXPECT_NEAR(log2(level), log2(truth), 0.1) << "patch " << k << " colour " << color;
                measured++;
            }
        }
        EXPECT_GT(measured, 40);

        // The 16-bit samples are the 20-bit ones / 16, dithered by less than a
        // few steps (the conversion is the same whatever the options).
        if (&c == &cases[0]) {
            int off = 0;
            for (size_t i = 0; i < n; i++) {
                int d = (int)r.buffer16[i] - final_output.working20[i] / 16;
                off += d < -3 || d > 4;
            }
            EXPECT_EQ(off, 0) << "16-bit samples differ from the 20-bit image / 16";
        }
        release(r);
    }
}

static std::set<std::string> dng_files(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string s = e->d_name;
        if (s.size() > 4 && s.substr(s.size() - 4) == ".dng") names.insert(s);
    }
    closedir(d);
    return names;
}

TEST(ReconOptions, DebugBlendWritesExactlyTheListedImages) {
    fast_randn_init();
    std::set<std::string> all = {"normal.dng", "bright.dng", "dark.dng", "fullres.dng", "halfres.dng",
                                 "fullres_smooth.dng", "halfres_smooth.dng"};
    struct debug_case {
        std::vector<const char*> options;
        std::set<std::string> files;
        int gbrg;
    } cases[] = {
        {{"--debug-blend"}, all, 0},
        {{"--debug-blend"}, all, 1},  // frame moved down one row
        {{"--debug-blend", "--no-fullres", "--no-cs"}, {"normal.dng", "bright.dng", "dark.dng", "halfres.dng"}, 0},
        {{"--debug-blend", "--no-fullres"}, {"normal.dng", "bright.dng", "dark.dng", "halfres.dng", "halfres_smooth.dng"}, 0},
        {{"--debug-blend", "--no-cs"}, {"normal.dng", "bright.dng", "dark.dng", "fullres.dng", "halfres.dng"}, 0},
        {{"--debug-blend", "--fast"}, {"normal.dng", "bright.dng", "dark.dng", "halfres.dng"}, 0},
        {{"--debug-blend", "--cs5x5", "--no-alias-map"}, all, 0},
        {{}, {}, 0},
    };
    for (const debug_case& c : cases) {
        std::string name;
        for (const char* o : c.options) name += std::string(o) + " ";
        SCOPED_TRACE(name + (c.gbrg ? "GBRG" : ""));
        scoped_temp_cwd cwd("recon");
        std::string dir = cwd.dir;
        recon_run r;
        parse(c.options, &r.fx.options);
        framegen_params p = small_patches();
        p.gbrg = c.gbrg;
        ASSERT_TRUE(run_upstream(p, r));
        const raw_info_record& raw = r.fx.frame.raw;
        const stage_images& images = r.fx.frame.images;
        int w = raw.width, h = raw.height;
        raw_info_record before = raw;
        run_reconstruction(r);
        EXPECT_EQ(dng_files(dir), c.files);

        if (c.files.count("halfres.dng") && !c.gbrg) {
            // The images hold the 20-bit stage values / 16 (whole frame).
            dng_raw_image s = read_dng_raw(read_file("halfres.dng"));
            ASSERT_TRUE(s.ok);
            ASSERT_EQ((int)s.width, w);
            ASSERT_EQ((int)s.height, h);
            int bad = 0;
            for (int y = before.active_area.y1; y < h; y++)
                for (int x = before.active_area.x1; x < w; x++) {
                    size_t i = (size_t)y * w + x;
                    bad += s.samples[i] != ((images.halfres[i] >> 4) & 0xFFFF);
                }
            EXPECT_EQ(bad, 0);
            s = read_dng_raw(read_file("bright.dng"));
            ASSERT_TRUE(s.ok);
            size_t i = (size_t)(before.active_area.y1 + 10) * w + before.active_area.x1 + 10;
            EXPECT_EQ(s.samples[i], (images.bright[i] >> 4) & 0xFFFF);
        }
        // Everything the writer borrowed is back (the buffer is the 16-bit one by now).
        EXPECT_EQ(raw.width, before.width);
        EXPECT_EQ(raw.height, before.height);
        EXPECT_EQ(raw.frame_size, before.frame_size);
        release(r);
    }
}
