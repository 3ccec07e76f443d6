// Black borders and black level: the border gate, the flattening of ISO
// offsets, row drift and column patterns, clamping, the diagnostics, and the
// measured black against generated frames with known truth.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "framegen.h"
#include "raw/raw.h"
#include "support/frames.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

// Runs the stage on raw with default options; returns what it printed.
std::string run_black_level(raw_info_record* raw) {
    stage_fixture st;
    st.frame.raw = *raw;
    std::string out = capture_stdout([&] { fix_black_level(&st.ctx); });
    *raw = st.frame.raw;
    return out;
}

std::string borders_line(int left, int top) {
    return "Black borders   : " + std::to_string(left) + " left, " + std::to_string(top) + " top\n";
}

// -------------------------------------------------------------------------

// Borders of 9 or fewer fail the gate; 10 or 11 columns, or a top border of
// 10 rows, leave nothing to measure and are treated the same way.
TEST(BlackBorders, GateAndTooNarrowBorders) {
    struct {
        int left, top, usable;
    } cases[] = {{9, 30, 0}, {30, 9, 0}, {10, 30, 0}, {11, 30, 0}, {30, 10, 0},
                 {0, 0, 0},  {12, 30, 1}, {30, 11, 1}, {12, 11, 1}};
    for (auto c : cases) {
        raw_info_record f_raw;
        hand_frame f(64, 48, c.left, c.top, &f_raw);
        f.fill([](int x, int y) { return 2000 + (x * 7 + y * 3) % 50 + ((y & 3) < 2 ? 30 : 0); });
        std::vector<uint16_t> before = f.data;
        std::string out = run_black_level(&f_raw);
        if (c.usable) {
            EXPECT_EQ(out.rfind(borders_line(c.left, c.top), 0), 0u) << out;
            EXPECT_NE(out.find("Black level     : "), std::string::npos);
            EXPECT_NE(f_raw.black_level, 2048);
        } else {
            EXPECT_EQ(out, "Black borders   : N/A\n") << c.left << " " << c.top;
            EXPECT_EQ(f_raw.black_level, 2048);
            EXPECT_EQ(f.data, before);
        }
        EXPECT_EQ(f_raw.white_level, 15000);
    }
}

TEST(BlackLevel, UniformBordersLeaveTheFrameUnchanged) {
    raw_info_record f_raw;
    hand_frame f(100, 60, 40, 20, &f_raw);
    f.fill([](int x, int y) { return (x < 40 || y < 20) ? 2040 : 2040 + (x * y) % 3000; });
    std::vector<uint16_t> before = f.data;
    EXPECT_EQ(run_black_level(&f_raw), borders_line(40, 20) + "Black level     : 2040\n");
    EXPECT_EQ(f_raw.black_level, 2040);
    EXPECT_EQ(f.data, before);
}

// Rows of phases 0 and 1 at b, of phases 2 and 3 at b + k, in the borders
// and in the (black) image: one common black b + k / 2 afterwards.
TEST(BlackLevel, IsoOffsetIsRemoved) {
    for (int k : {0, 6, 40, -20}) {
        // T = 22: r0 = 8, rows 8 .. 71 analysed (a whole number of groups).
        raw_info_record f_raw;
        hand_frame f(90, 72, 42, 22, &f_raw);
        f.fill([&](int, int y) { return 2048 + ((y & 3) < 2 ? 0 : k); });
        std::string out = run_black_level(&f_raw);
        EXPECT_EQ(out, borders_line(42, 22) + "Black level     : " + std::to_string(2048 + k / 2) + "\n");
        for (int y = 8; y < 72; y++)
            for (int x = 0; x < 90; x++) ASSERT_EQ(f.at(x, y), 2048 + k / 2) << k << " " << x << " " << y;
        // Rows above the analysed range keep their values.
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 90; x++) ASSERT_EQ(f.at(x, y), 2048 + ((y & 3) < 2 ? 0 : k));
    }
}

// When the common black is fractional, every row still lands on the printed
// black level (the mean cut down to a whole number), whichever side of the
// mean its own black lies: with row blacks 2048 and 2053 the mean is 2050.5
// and both become 2050. Cutting each row's shift toward zero instead would
// leave the upper rows one step above (2051).
TEST(BlackLevel, FractionalCommonBlackFlattensToThePrintedLevel) {
    struct flat_case {
        int k;                  // phases 2 and 3 sit k above 2048
        int low_after, high_after, printed;
    } cases[] = {
        {5, 2050, 2050, 2050},   // mean 2050.5
        {-7, 2044, 2044, 2044},  // mean 2044.5: the upper rows are phases 0 and 1
        {3, 2049, 2049, 2049},   // mean 2049.5
    };
    for (const flat_case& c : cases) {
        raw_info_record f_raw;
        hand_frame f(90, 72, 42, 22, &f_raw);
        f.fill([&](int, int y) { return 2048 + ((y & 3) < 2 ? 0 : c.k); });
        std::string out = run_black_level(&f_raw);
        EXPECT_EQ(out, borders_line(42, 22) + "Black level     : " + std::to_string(c.printed) + "\n") << c.k;
        for (int y = 8; y < 72; y++)
            for (int x = 0; x < 90; x++)
                ASSERT_EQ(f.at(x, y), (y & 3) < 2 ? c.low_after : c.high_after) << c.k << " " << x << " " << y;
    }
}

// A period-8 column pattern, the same in the top border and the image, is
// removed from every analysed row, also when its even and odd columns have
// different means (an even/odd column offset).
TEST(BlackLevel, ColumnPatternIsRemoved) {
    const int zero_mean[8] = {4, -3, -2, 1, 0, 3, -2, -1};   // 0 on even and on odd columns
    const int odd_offset[8] = {4, 9, -4, 3, 0, 5, 0, 7};     // odd columns 6 above the even ones
    const int* patterns[] = {zero_mean, odd_offset};
    for (const int* q : patterns) {
        // L = 42: the row black reads columns 2 .. 33, whole periods of both
        // parities.
        raw_info_record f_raw;
        hand_frame f(170, 64, 42, 22, &f_raw);
        f.fill([&](int x, int y) { return 2048 + q[x & 7] + ((y & 3) < 2 ? 0 : 10); });
        int even_mean = (q[0] + q[2] + q[4] + q[6]) / 4, odd_mean = (q[1] + q[3] + q[5] + q[7]) / 4;
        int expected = 2048 + 5 + (even_mean + odd_mean) / 2;
        std::string out = run_black_level(&f_raw);
        EXPECT_EQ(out, borders_line(42, 22) + "Black level     : " + std::to_string(expected) + "\n");
        for (int y = 8; y < 64; y++)
            for (int x = 0; x < 170; x++) ASSERT_EQ(f.at(x, y), expected) << x << " " << y;
    }
}

// A column pattern whose amplitude drifts slowly across a wide frame is
// followed within +-1024 columns.
TEST(BlackLevel, DriftingColumnPatternIsFollowed) {
    const int q[8] = {3, -3, -1, 2, -2, 1, 0, 0};
    const int w = 4000;
    raw_info_record f_raw;
    hand_frame f(w, 40, 42, 22, &f_raw);
    auto pattern = [&](int x) { return (int)std::lround(q[x & 7] * (1 + 3.0 * x / w)); };
    f.fill([&](int x, int) { return 2048 + pattern(x); });
    run_black_level(&f_raw);
    const int black = f_raw.black_level;
    int worst = 0;
    for (int y = 8; y < 40; y++)
        for (int x = 1100; x < w - 1100; x++) worst = std::max(worst, std::abs(f.at(x, y) - black));
    EXPECT_LE(worst, 1);
    // Without following, the residual would reach the drift of the
    // amplitude (up to 3 x 3 units at the right edge).
    int spread = 0;
    for (int x = 0; x < w; x++) spread = std::max(spread, std::abs(pattern(x) - q[x & 7]));
    EXPECT_GE(spread, 8);
}

// Only columns 2 .. L - 9 of the left border give the row black.
TEST(BlackLevel, IgnoresTheEdgesOfTheLeftBorder) {
    raw_info_record f_raw;
    hand_frame f(80, 40, 30, 14, &f_raw);
    f.fill([](int x, int) { return (x < 2 || (x >= 22 && x < 30)) ? 9000 : 2000; });
    for (int y = 0; y < 40; y++)
        for (int x = 30; x < 80; x++) f.data[(size_t)y * 80 + x] = 2000;
    // The top border rows that give the column pattern must not see the
    // bright columns either, or they become a column pattern.
    for (int y = 0; y < 14; y++)
        for (int x = 0; x < 80; x++) f.data[(size_t)y * 80 + x] = 2000;
    EXPECT_EQ(run_black_level(&f_raw), borders_line(30, 14) + "Black level     : 2000\n");
    for (int x = 30; x < 80; x++) EXPECT_EQ(f.at(x, 20), 2000);
}

TEST(BlackLevel, FlatteningClampsToTheSampleRange) {
    // Bright rows' black 1000 above the dark rows': every dark-row sample is
    // raised by 500 and every bright-row sample lowered by 500.
    raw_info_record f_raw;
    hand_frame f(60, 40, 20, 14, &f_raw);
    f.fill([](int x, int y) {
        bool bright_row = (y & 3) < 2;
        if (x < 20 || y < 14) return bright_row ? 3048 : 2048;
        if (bright_row) return x < 40 ? 200 : 9000;
        return x < 40 ? 16000 : 5000;
    });
    run_black_level(&f_raw);
    EXPECT_EQ(f_raw.black_level, 2548);
    for (int y = 14; y < 40; y++)
        for (int x = 20; x < 60; x++) {
            bool bright_row = (y & 3) < 2;
            int expected = bright_row ? (x < 40 ? 0 : 8500) : (x < 40 ? 16383 : 5500);
            ASSERT_EQ(f.at(x, y), expected) << x << " " << y;
        }
}

// No frame size the decoder can deliver makes the stage read or write
// outside the frame (run under the sanitizer build).
TEST(BlackLevel, SmallAndOddFrames) {
    int sizes[][4] = {{13, 12, 12, 11}, {13, 13, 12, 11}, {14, 15, 12, 12}, {33, 17, 12, 16},
                      {12, 11, 11, 10}, {27, 40, 26, 39}, {101, 23, 100, 22}, {25, 23, 12, 11}};
    for (auto& s : sizes) {
        raw_info_record f_raw;
        hand_frame f(s[0], s[1], s[2], s[3], &f_raw);
        f.fill([](int x, int y) { return 2000 + (x * 5 + y * 3) % 40; });
        std::string out = run_black_level(&f_raw);
        EXPECT_FALSE(out.empty());
    }
}

// -------------------------------------------------------------------------
// Generated frames

struct frame_case {
    const char* pattern;
    int gbrg;
};

class GeneratedBlack : public ::testing::TestWithParam<frame_case> {};

// The printed black is within 2 units of the true black averaged over the
// analysed rows of both ISOs (with an ISO offset it lies halfway).
TEST_P(GeneratedBlack, PrintedBlackNearTheTruth) {
    for (double offset : {0.0, 6.0, 30.0}) {
        framegen_params p = framegen_default_params();
        p.width = 480;
        p.height = 320;
        p.pattern = GetParam().pattern;
        p.gbrg = GetParam().gbrg;
        p.black_offset = offset;
        framegen_truth t;
        uint16_t* buffer = framegen_render(&p, nullptr, &t);
        ASSERT_NE(buffer, nullptr);
        raw_info_record raw;
        describe_raw_frame(&raw, buffer, p.width, p.height, p.left, p.top);
        std::string out = run_black_level(&raw);
        EXPECT_EQ(out.rfind(borders_line(p.left, p.top), 0), 0u);
        int printed = -1;
        ASSERT_EQ(sscanf(out.c_str() + out.find("Black level"), "Black level     : %d", &printed), 1);
        EXPECT_EQ(printed, raw.black_level);
        EXPECT_NEAR(printed, t.black_mean, 2.0) << offset;
        EXPECT_NEAR(t.black_mean, p.black_dark + offset / 2, 1.0);
        free(buffer);
    }
}

// A uniform black scene is uniform after flattening: the ISO offset, the row
// drift and the column pattern are gone. Each sample moves by the difference
// to the common black truncated toward zero, which rounds the rows below it
// up and the rows above it down: the ISOs may end up to one unit apart.
// Without noise the image area lies within two units of the black level
// everywhere; with noise every class of row phase and column phase still
// averages to nearly the same level.
TEST_P(GeneratedBlack, BlackSceneIsFlat) {
    for (int noisy = 0; noisy < 2; noisy++) {
        framegen_params p = framegen_default_params();
        p.width = 480;
        p.height = 320;
        p.pattern = GetParam().pattern;
        p.gbrg = GetParam().gbrg;
        p.scene = framegen_scene_black;
        p.black_offset = 20;
        p.black_drift = 3;
        p.column_pattern = 4;
        if (!noisy) p.read_noise_dark = p.read_noise_bright = 0;
        framegen_truth t;
        uint16_t* buffer = framegen_render(&p, nullptr, &t);
        ASSERT_NE(buffer, nullptr);
        raw_info_record raw;
        describe_raw_frame(&raw, buffer, p.width, p.height, p.left, p.top);
        const uint16_t* s = buffer;
        auto class_spread = [&]() {
            double sum[4][8] = {}, n[4][8] = {};
            for (int y = p.top; y < p.height; y++)
                for (int x = p.left; x < p.width; x++) {
                    sum[y & 3][x & 7] += s[y * p.width + x];
                    n[y & 3][x & 7] += 1;
                }
            double lo = 1e9, hi = -1e9;
            for (int a = 0; a < 4; a++)
                for (int b = 0; b < 8; b++) {
                    lo = std::min(lo, sum[a][b] / n[a][b]);
                    hi = std::max(hi, sum[a][b] / n[a][b]);
                }
            return hi - lo;
        };
        double before = class_spread();
        EXPECT_GT(before, 20);
        run_black_level(&raw);
        double after = class_spread();
        const int black = raw.black_level;
        if (!noisy) {
            EXPECT_LE(after, 1.05);
            for (int y = p.top; y < p.height; y++)
                for (int x = p.left; x < p.width; x++) {
                    int v = s[y * p.width + x];
                    ASSERT_TRUE(v >= black && v <= black + 2) << x << " " << y << " " << v;
                }
        } else {
            // The column pattern is estimated from two border rows per line
            // phase, which bounds what the noise lets through.
            EXPECT_LT(after, 5.0);
            double bright_rows = 0, dark_rows = 0, nb = 0, nd = 0;
            for (int y = p.top; y < p.height; y++)
                for (int x = p.left; x < p.width; x++) {
                    bool b = t.frame_is_bright[y & 3];
                    (b ? bright_rows : dark_rows) += s[y * p.width + x];
                    (b ? nb : nd) += 1;
                }
            EXPECT_NEAR(bright_rows / nb, dark_rows / nd, 2.0);
        }
        free(buffer);
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, GeneratedBlack,
                         ::testing::Values(frame_case{"BBdd", 0}, frame_case{"dBBd", 0}, frame_case{"ddBB", 0},
                                           frame_case{"BddB", 0}, frame_case{"BBdd", 1}, frame_case{"dBBd", 1},
                                           frame_case{"ddBB", 1}, frame_case{"BddB", 1}),
                         [](const ::testing::TestParamInfo<frame_case>& i) {
                             return std::string(i.param.pattern) + (i.param.gbrg ? "_GBRG" : "_RGGB");
                         });

// -------------------------------------------------------------------------
// Diagnostics: black.dng (the reference image with its minimum and maximum
// over the active area as levels) and subtracted.dng (the flattened frame),
// without changing the result.

std::string exif_levels(const std::string& path) {
    run_result r = run_program({"exiftool", "-s", "-s", "-s", "-BlackLevel", "-WhiteLevel", path});
    return r.out;
}

TEST(BlackLevelDiagnostics, WritesBothImagesAndChangesNothing) {
    auto make = [](hand_frame& f) {
        f.fill([](int x, int y) {
            int black = 2048 + ((y & 3) < 2 ? 0 : 12) + ((x & 7) == 3 ? 4 : 0);
            return (x < 42 || y < 22) ? black : black + (x * 31 + y * 17) % 5000;
        });
    };
    raw_info_record plain_raw;
    hand_frame plain(120, 64, 42, 22, &plain_raw);
    make(plain);
    std::string plain_out = run_black_level(&plain_raw);
    raw_info_record plain_record = plain_raw;

    std::optional<scoped_temp_cwd> cwd(std::in_place, "black-debug");
    std::string dir = cwd->dir;
    raw_info_record debug_raw;
    hand_frame debug(120, 64, 42, 22, &debug_raw);
    make(debug);
    stage_fixture st;
    st.frame.raw = debug_raw;
    st.record.write_images = true;
    st.options.debug_black = 1;
    std::string debug_out = capture_stdout([&] { fix_black_level(&st.ctx); });
    raw_info_record debug_record = st.frame.raw;
    cwd.reset();

    EXPECT_EQ(debug_out, plain_out);
    EXPECT_EQ(debug.data, plain.data);
    debug_record.buffer = plain_record.buffer;
    EXPECT_EQ(0, memcmp(&debug_record, &plain_record, sizeof plain_record));

    EXPECT_EQ(st.record.images, (std::vector<std::string>{"black.dng", "subtracted.dng"}));
    ASSERT_TRUE(file_exists(dir + "/black.dng"));
    ASSERT_TRUE(file_exists(dir + "/subtracted.dng"));
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool not installed";
    // Reference over the active area: rows of phases 0 and 1 at 2048 / 2052,
    // of phases 2 and 3 at 2060 / 2064 (column pattern +4 on x = 3 mod 8).
    EXPECT_EQ(exif_levels(dir + "/black.dng"), "2048\n2064\n");
    EXPECT_EQ(exif_levels(dir + "/subtracted.dng"), std::to_string(plain_record.black_level) + "\n15000\n");
}

}  // namespace
