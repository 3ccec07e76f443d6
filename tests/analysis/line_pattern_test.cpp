// Plausibility test, Bayer phase and bright/dark line detection on small
// hand-built frames whose truth is fixed by construction, and on generated
// landscape-like frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "core/parallel.h"
#include "framegen.h"
#include "raw/raw.h"
#include "support/frames.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

// Runs f in a fresh folder, where the debug scripts land. Returns the folder.
std::string in_temp_folder(const std::function<void()>& f) {
    scoped_temp_cwd cwd("lp");
    f();
    return cwd.dir;
}

void expect_octave_runs(const std::string& dir, const std::string& script) {
    if (!have_program("octave")) GTEST_SKIP() << "octave not installed";
    run_result r = run_program({"octave", "--no-gui", "--no-window-system", "-q", script}, dir);
    EXPECT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
}

// Bayer colour of (x, y) for a frame whose row 0 is red/green (rggb) or
// green/blue.
int colour_at(int rggb, int x, int y) {
    if (!rggb) y += 1;
    if ((y & 1) == 0) return (x & 1) ? 1 : 0;
    return (x & 1) ? 2 : 1;
}

// Scene with distinct red, green and blue distributions.
int colour_scene(int rggb, int x, int y) {
    int base = (x * 13 + y * 7) % 600;
    switch (colour_at(rggb, x, y)) {
        case 0: return 3000 + base;
        case 1: return 6000 + base;
        default: return 9000 + base;
    }
}

// -------------------------------------------------------------------------
// Plausibility test

TEST(LooksInterlaced, UniformGreyIsRejected) {
    raw_info_record f_raw;
    hand_frame f(40, 40, 0, 0, &f_raw);
    f.fill([](int, int) { return 5000; });
    int ok = 1;
    EXPECT_EQ(capture_stdout([&] { ok = looks_interlaced(&f_raw); }), "Doesn't look like interlaced ISO\n");
    EXPECT_EQ(ok, 0);
}

// Rows of phases 0 and 1 at black + level, the others at black + 64:
// every counted pair differs by log2(level / 64) EV. 91 gives 0.508 EV, 90
// gives 0.492 EV on either side of the 0.5 EV threshold.
TEST(LooksInterlaced, ThresholdIsHalfAnEv) {
    struct {
        int bright_level;
        int expected;
    } cases[] = {{91, 1}, {90, 0}, {128, 1}, {64 * 16, 1}};
    for (auto c : cases) {
        raw_info_record f_raw;
        hand_frame f(30, 30, 0, 0, &f_raw);
        f.fill([&](int, int y) { return 2048 + ((y & 3) < 2 ? c.bright_level : 64); });
        int ok = -1;
        std::string out = capture_stdout([&] { ok = looks_interlaced(&f_raw); });
        EXPECT_EQ(ok, c.expected) << c.bright_level;
        EXPECT_EQ(out, c.expected ? "" : "Doesn't look like interlaced ISO\n") << c.bright_level;
    }
}

// A mean of exactly half an EV is not above the threshold: on even columns
// the pairs differ by 1 EV (black + 128 against black + 64), on odd ones
// not at all, and the 26 counted columns split evenly. Two more pairs one EV
// apart tip it over. The same answer on any number of threads.
TEST(LooksInterlaced, ExactlyHalfAnEvIsNotEnough) {
    for (int threads : {1, 3, 8}) {
        parallel_set_threads_for_tests(threads);
        for (int extra : {0, 1}) {
            raw_info_record f_raw;
            hand_frame f(30, 30, 0, 0, &f_raw);
            f.fill([&](int x, int y) {
                bool bright = (y & 3) < 2;
                // Row 4 pairs with rows 2 and 6: one pixel adds two pairs.
                if (extra && x == 3 && y == 4) return 2048 + 128;
                return 2048 + (bright && x % 2 == 0 ? 128 : 64);
            });
            int ok = -1;
            std::string out = capture_stdout([&] { ok = looks_interlaced(&f_raw); });
            EXPECT_EQ(ok, extra) << threads << " threads";
            EXPECT_EQ(out, extra ? "" : "Doesn't look like interlaced ISO\n");
        }
    }
    parallel_set_threads_for_tests(0);
}

// Pairs near black (both at most 32 above the provisional black) or at or
// above the provisional white do not count; with nothing counted the test
// fails.
TEST(LooksInterlaced, UncountedPairsAndNoPairsFail) {
    raw_info_record near_black_raw;
    hand_frame near_black(30, 30, 0, 0, &near_black_raw);
    near_black.fill([](int, int y) { return (y & 3) < 2 ? 2080 : 2049; });
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(looks_interlaced(&near_black_raw), 0); }), "Doesn't look like interlaced ISO\n");

    raw_info_record clipped_raw;

    hand_frame clipped(30, 30, 0, 0, &clipped_raw);
    clipped.fill([](int, int y) { return (y & 3) < 2 ? 15000 : 3000; });
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(looks_interlaced(&clipped_raw), 0); }), "Doesn't look like interlaced ISO\n");

    // One more unit above black makes the pairs count.
    raw_info_record just_above_raw;
    hand_frame just_above(30, 30, 0, 0, &just_above_raw);
    just_above.fill([](int, int y) { return (y & 3) < 2 ? 2081 : 2049; });
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(looks_interlaced(&just_above_raw), 1); }), "");
}

TEST(LooksInterlaced, TinyFramesFailWithoutReadingOutside) {
    for (int h = 1; h <= 6; h++)
        for (int w = 1; w <= 6; w++) {
            raw_info_record f_raw;
            hand_frame f(w, h, 0, 0, &f_raw);
            f.fill([](int, int y) { return (y & 3) < 2 ? 9000 : 2500; });
            int ok = -1;
            std::string out = capture_stdout([&] { ok = looks_interlaced(&f_raw); });
            // A pair needs rows y and y + 2 with 2 <= y <= h - 3 and a column
            // 2 <= x <= w - 3.
            int expected = (h >= 5 && w >= 5) ? 1 : 0;
            EXPECT_EQ(ok, expected) << w << "x" << h;
            EXPECT_EQ(out, expected ? "" : "Doesn't look like interlaced ISO\n") << w << "x" << h;
        }
}

// -------------------------------------------------------------------------
// Bayer phase

TEST(BayerPhase, RggbKeepsTheGeometry) {
    raw_info_record f_raw;
    hand_frame f(64, 48, 16, 10, &f_raw);
    f.fill([](int x, int y) { return colour_scene(1, x, y); });
    stage_fixture st;
    st.frame.raw = f_raw;
    EXPECT_EQ(identify_rggb_or_gbrg(&st.ctx), 1);
    EXPECT_EQ(0, memcmp(&f_raw, &st.frame.raw, sizeof f_raw));
}

TEST(BayerPhase, GbrgMovesTheOriginDownOneRow) {
    raw_info_record f_raw;
    hand_frame f(64, 48, 16, 10, &f_raw);
    f.fill([](int x, int y) { return colour_scene(0, x, y); });
    stage_fixture st;
    st.frame.raw = f_raw;
    raw_info_record& raw = st.frame.raw;
    raw.crop = {2, 4, 40, 30};
    EXPECT_EQ(identify_rggb_or_gbrg(&st.ctx), 0);
    EXPECT_EQ(raw.buffer, (void*)(f.data.data() + 64));
    EXPECT_EQ(raw.height, 47);
    EXPECT_EQ(raw.active_area.y1, 11);
    EXPECT_EQ(raw.active_area.y2, 47);
    EXPECT_EQ(raw.active_area.x1, 16);
    EXPECT_EQ(raw.active_area.x2, 64);
    EXPECT_EQ(raw.crop.y, 5);
    EXPECT_EQ(raw.crop.height, 27);
    EXPECT_EQ(raw.crop.x, 2);
    EXPECT_EQ(raw.crop.width, 40);
    // After the move the buffer starts on a red/green row.
    EXPECT_EQ(raw_get_pixel(&raw, 0, 0), colour_scene(0, 0, 1));
}

// Equal distances (a uniform frame, or no whole group of rows below the
// active area's top) count as GBRG.
TEST(BayerPhase, TiesAndEmptyScansAreGbrg) {
    raw_info_record uniform_raw;
    hand_frame uniform(16, 16, 0, 0, &uniform_raw);
    uniform.fill([](int, int) { return 4000; });
    stage_fixture su;
    su.frame.raw = uniform_raw;
    EXPECT_EQ(identify_rggb_or_gbrg(&su.ctx), 0);

    for (int h = 1; h <= 5; h++) {
        raw_info_record f_raw;
        hand_frame f(3, h, 1, h - 1, &f_raw);
        f.fill([](int x, int y) { return colour_scene(1, x, y); });
        stage_fixture st;
        st.frame.raw = f_raw;
        EXPECT_EQ(identify_rggb_or_gbrg(&st.ctx), 0) << h;
        EXPECT_EQ(st.frame.raw.height, h - 1);
    }
}

TEST(BayerPhase, OddWidthAndOddRowsCount) {
    raw_info_record f_raw;
    hand_frame f(33, 27, 5, 3, &f_raw);
    f.fill([](int x, int y) { return colour_scene(1, x, y); });
    stage_fixture sf;
    sf.frame.raw = f_raw;
    EXPECT_EQ(identify_rggb_or_gbrg(&sf.ctx), 1);
    raw_info_record g_raw;
    hand_frame g(33, 27, 5, 3, &g_raw);
    g.fill([](int x, int y) { return colour_scene(0, x, y); });
    stage_fixture sg;
    sg.frame.raw = g_raw;
    EXPECT_EQ(identify_rggb_or_gbrg(&sg.ctx), 0);
}

TEST(BayerPhase, DebugScriptTextAndOctaveRun) {
    raw_info_record f_raw;
    hand_frame f(24, 20, 4, 3, &f_raw);
    f.fill([](int x, int y) { return colour_scene(1, x, y); });
    stage_fixture st;
    st.frame.raw = f_raw;
    EXPECT_EQ(identify_rggb_or_gbrg(&st.ctx), 1);
    EXPECT_TRUE(st.record.scripts.empty());
    st.options.debug_rggb = 1;
    std::string dir = in_temp_folder([&] { EXPECT_EQ(identify_rggb_or_gbrg(&st.ctx), 1); });
    EXPECT_EQ(st.record.scripts, std::vector<std::string>{"rggb.m"});
    std::string text = read_file(dir + "/rggb.m");
    // Rows 4 .. 19 (from 3 rounded up to 4, to 20), 24 columns: each of the
    // four positions holds 16 / 2 * 24 / 2 = 96 samples.
    std::string expected = "hists = [\n";
    std::vector<int> c(4, 0);
    std::vector<std::vector<int>> counts(4, std::vector<int>(16384, 0));
    for (int y = 4; y < 20; y++)
        for (int x = 0; x < 24; x++) counts[2 * (y & 1) + (x & 1)][colour_scene(1, x, y)]++;
    for (int i = 0; i < 16384; i++) {
        for (int k = 0; k < 4; k++) c[k] += counts[k][i];
        expected += std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " +
                    std::to_string(c[3]) + "\n";
    }
    EXPECT_EQ(c[0], 96);
    expected +=
        "];\n"
        "hold on; for i = 1:4, for j = i+1:4, plot(hists(:,i), hists(:,j), 'color', [0.5 0.5 0.5]); end; end;\n"
        "plot(hists(:,2), hists(:,3), 'r', hists(:,1), hists(:,4), 'g');\n";
    EXPECT_EQ(text, expected);
    expect_octave_runs(dir, "rggb.m");
}

// -------------------------------------------------------------------------
// Bright/dark lines

// Greens climbing from black to well above 10000 on the bright phases (4x)
// and to a quarter of that on the dark ones. The scene is the same for the
// four rows of a group and for the two columns of a pair, so phases of the
// same ISO hold exactly the same green values.
void fill_pattern(hand_frame& f, const char* pattern) {
    f.fill([&](int x, int y) {
        int scene = 1 + ((x / 2) * 61 + (y / 4) * 11) % 2400;
        int gain = pattern[y & 3] == 'B' ? 4 : 1;
        int v = 2048 + scene * gain;
        return v > 16383 ? 16383 : v;
    });
}

TEST(BrightDark, AcceptedPatterns) {
    const char* patterns[] = {"BBdd", "dBBd", "ddBB", "BddB"};
    for (const char* pattern : patterns) {
        for (int rggb = 0; rggb < 2; rggb++) {
            raw_info_record f_raw;
            hand_frame f(80, 64, 16, 12, &f_raw);
            fill_pattern(f, pattern);
            stage_fixture st;
            st.frame.raw = f_raw;
            st.frame.raw.black_level = 2048;
            int ok = -1;
            std::string out = capture_stdout([&] { ok = identify_bright_and_dark_lines(&st.ctx, rggb); });
            EXPECT_EQ(ok, 1) << pattern;
            EXPECT_EQ(out, std::string("ISO pattern     : ") + pattern + (rggb ? " RGGB\n" : " GBRG\n"));
            for (int p = 0; p < 4; p++) EXPECT_EQ(st.frame.is_bright[p], pattern[p] == 'B' ? 1 : 0) << pattern << p;
            EXPECT_EQ(st.frame.raw.black_level, 2048 * 64);
            EXPECT_EQ(st.frame.raw.white_level, 15000 * 64);
        }
    }
}

TEST(BrightDark, RejectedPatternsKeepTheLevels) {
    struct {
        const char* pattern;
        const char* message;
    } cases[] = {
        {"BdBd", "Interlacing method not supported\n"},
        {"dBdB", "Interlacing method not supported\n"},
        {"dddd", "Bright/dark detection error\n"},
        {"Bddd", "Bright/dark detection error\n"},
        {"BBBd", "Bright/dark detection error\n"},
    };
    for (auto c : cases) {
        raw_info_record f_raw;
        hand_frame f(80, 64, 16, 12, &f_raw);
        fill_pattern(f, c.pattern);
        stage_fixture st;
        st.frame.raw = f_raw;
        st.frame.raw.black_level = 2048;
        int ok = -1;
        std::string out = capture_stdout([&] { ok = identify_bright_and_dark_lines(&st.ctx, 1); });
        EXPECT_EQ(ok, 0) << c.pattern;
        // Three bright phases leave none above the split value.
        std::string shown = strcmp(c.pattern, "BBBd") == 0 ? "dddd" : c.pattern;
        EXPECT_EQ(out, "ISO pattern     : " + shown + " RGGB\n" + c.message) << c.pattern;
        EXPECT_EQ(st.frame.raw.black_level, 2048);
        EXPECT_EQ(st.frame.raw.white_level, 15000);
    }
}

// Frames too small for any rank, or with fewer greens on some phases (odd
// width), neither crash nor read outside their histograms.
TEST(BrightDark, SmallAndOddFrames) {
    for (int h = 1; h <= 9; h++)
        for (int w = 1; w <= 7; w++) {
            raw_info_record f_raw;
            hand_frame f(w, h, 0, 0, &f_raw);
            fill_pattern(f, "BBdd");
            stage_fixture st;
            st.frame.raw = f_raw;
            st.frame.raw.black_level = 2048;
            std::string out = capture_stdout([&] { identify_bright_and_dark_lines(&st.ctx, 1); });
            EXPECT_EQ(out.rfind("ISO pattern     : ", 0), 0u) << w << "x" << h;
        }
    raw_info_record odd_raw;
    hand_frame odd(81, 67, 15, 11, &odd_raw);
    fill_pattern(odd, "dBBd");
    stage_fixture so;
    so.frame.raw = odd_raw;
    so.frame.raw.black_level = 2048;
    std::string out = capture_stdout([&] { EXPECT_EQ(identify_bright_and_dark_lines(&so.ctx, 1), 1); });
    EXPECT_EQ(out, "ISO pattern     : dBBd RGGB\n");
}

TEST(BrightDark, DebugScriptTextAndOctaveRun) {
    raw_info_record f_raw;
    hand_frame f(80, 64, 16, 12, &f_raw);
    fill_pattern(f, "ddBB");
    stage_fixture st;
    st.frame.raw = f_raw;
    st.frame.raw.black_level = 2048;
    st.options.debug_bddb = 1;
    std::string dir = in_temp_folder([&] {
        std::string out = capture_stdout([&] { EXPECT_EQ(identify_bright_and_dark_lines(&st.ctx, 1), 1); });
        EXPECT_EQ(out, "ISO pattern     : ddBB RGGB\n");
    });
    EXPECT_EQ(st.record.scripts, std::vector<std::string>{"bddb.m"});
    std::string text = read_file(dir + "/bddb.m");
    ASSERT_EQ(text.rfind("levels = [\n", 0), 0u);
    size_t end = text.find("];\n");
    ASSERT_NE(end, std::string::npos);
    // Data lines: five integers, the last one the rank, ranks increasing.
    std::string body = text.substr(11, end - 11);
    int lines = 0, last_rank = -1;
    size_t pos = 0;
    int last[5] = {0, 0, 0, 0, 0};
    while (pos < body.size()) {
        size_t nl = body.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        int v[5];
        ASSERT_EQ(sscanf(body.c_str() + pos, "%d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4]), 5);
        EXPECT_GT(v[4], last_rank);
        last_rank = v[4];
        memcpy(last, v, sizeof v);
        lines++;
        pos = nl + 1;
    }
    EXPECT_GT(lines, 10);
    // The walk stops once a bright phase passes 9999.
    EXPECT_TRUE(last[2] > 9999 || last[3] > 9999);
    std::string tail = text.substr(end);
    int off[4];
    ASSERT_EQ(sscanf(tail.c_str(), "];\noff = [%d %d %d %d]\n", &off[0], &off[1], &off[2], &off[3]), 4);
    std::string off_line = "off = [" + std::to_string(off[0]) + " " + std::to_string(off[1]) + " " +
                           std::to_string(off[2]) + " " + std::to_string(off[3]) + "]\n";
    EXPECT_EQ(tail, "];\n" + off_line +
                        "ref = levels(:,end);\n"
                        "plot(ref, levels(:,1) - off(1), ref, levels(:,2) - off(2), ref, levels(:,3) - off(3), "
                        "ref, levels(:,4) - off(4));\n"
                        "legend('0', '1', '2', '3');\n");
    expect_octave_runs(dir, "bddb.m");
}

}  // namespace

// Landscape-like generated frames with a sky far above the high-ISO clip
// along the top and a sharp horizon: the rank where the first phase reaches
// 10000 falls on the sky's edge, and the phases' levels there came out as
// the unsupported BdBd or as a supported but wrong pattern on these frames.
// The rows two apart decide them as they decide every other frame.
TEST(BrightDark, SkyOverASharpHorizonIsDetected) {
    struct {
        uint64_t seed;
        const char* pattern;
        int gbrg;
        double ev;
    } cases[] = {
        {7, "ddBB", 0, 2},  // was BdBd
        {24, "ddBB", 1, 3}, // was BdBd
        {9, "BddB", 0, 1},  // was BBdd
        {28, "dBBd", 0, 3}, // was BBdd
        {1, "BBdd", 0, 3},  {1, "BddB", 1, 2},
    };
    for (const auto& c : cases) {
        framegen_params p = framegen_default_params();
        p.width = 720;
        p.height = 480;
        p.top = 40;
        p.scene = framegen_scene_natural;
        p.seed = c.seed;
        p.pattern = c.pattern;
        p.gbrg = c.gbrg;
        p.ev = c.ev;
        stage_fixture st;
        framegen_truth truth;
        uint16_t* frame = framegen_fill_raw_info(&p, &truth, &st.frame.raw);
        ASSERT_NE(frame, nullptr);
        int ok = 0;
        std::string out = capture_stdout([&] {
            ASSERT_TRUE(looks_interlaced(&st.frame.raw));
            fix_black_level(&st.ctx);
            int rggb = identify_rggb_or_gbrg(&st.ctx);
            EXPECT_EQ(rggb, !c.gbrg);
            ok = identify_bright_and_dark_lines(&st.ctx, rggb);
        });
        EXPECT_EQ(ok, 1) << c.seed << " " << c.pattern;
        EXPECT_NE(out.find(std::string("ISO pattern     : ") + c.pattern + (c.gbrg ? " GBRG\n" : " RGGB\n")),
                  std::string::npos)
            << out;
        free(frame);
    }
}
