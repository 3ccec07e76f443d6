// Rank selection, border noise, white and noise levels on hand-built frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "core/parallel.h"
#include "core/select_rank.h"
#include "raw/raw.h"
#include "support/frames.h"
#include "support/test_support.h"

namespace {

void set_bright(int32_t bright_phase[4], const char* pattern) {
    for (int p = 0; p < 4; p++) bright_phase[p] = pattern[p] == 'B';
}

// -------------------------------------------------------------------------

TEST(SelectRank, MatchesSortingForEveryRank) {
    std::mt19937 gen(12345);
    for (int count : {1, 2, 3, 5, 10, 31, 100, 257}) {
        for (int spread : {3, 1000, 1 << 30}) {
            std::uniform_int_distribution<int32_t> dist(-spread, spread);
            std::vector<int32_t> original(count);
            for (auto& v : original) v = dist(gen);
            std::vector<int32_t> sorted = original;
            std::sort(sorted.begin(), sorted.end());
            for (int k = 0; k < count; k++) {
                std::vector<int32_t> work = original;
                ASSERT_EQ(select_rank(work.data(), count, k), sorted[k]) << count << " " << spread << " " << k;
                // Reordered in place, nothing lost or invented.
                std::sort(work.begin(), work.end());
                ASSERT_EQ(work, sorted);
            }
        }
    }
}

TEST(SelectRank, RepeatedCallsOnTheReorderedArray) {
    std::vector<int32_t> v = {9, -3, 7, 7, 0, 12, -3, 5};
    std::vector<int32_t> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    for (int k : {3, 0, 7, 4, 1}) EXPECT_EQ(select_rank(v.data(), (int)v.size(), k), sorted[k]);
    int32_t one = 42;
    EXPECT_EQ(select_rank(&one, 1, 0), 42);
}

// -------------------------------------------------------------------------

TEST(BlackNoise, MeanAndSampleDeviation) {
    raw_info_record f_raw;
    hand_frame f(30, 20, 20, 0, &f_raw);
    // Columns 8 .. 19 alternate 10 and 14: mean 12, squares 4 each.
    f.fill([](int x, int) { return (x & 1) ? 14 : 10; });
    double mean = 0, stdev = 0;
    compute_black_noise(&f_raw, 20, 2, 18, 4, &mean, &stdev, raw_get_pixel16);
    // Rows 2, 6, 10, 14: 4 rows x 12 columns.
    EXPECT_DOUBLE_EQ(mean, 12.0);
    EXPECT_DOUBLE_EQ(stdev, std::sqrt(4.0 * 48 / 47));

    // Only the rows of the step are read.
    f.fill([](int x, int y) { return y % 4 == 1 ? 5000 : ((x & 1) ? 14 : 10); });
    compute_black_noise(&f_raw, 20, 2, 18, 4, &mean, &stdev, raw_get_pixel16);
    EXPECT_DOUBLE_EQ(mean, 12.0);
}

TEST(BlackNoise, EmptyAndSingleSampleRegions) {
    raw_info_record f_raw;
    hand_frame f(30, 20, 20, 0, &f_raw);
    f.fill([](int x, int y) { return 100 + x + y; });
    f_raw.black_level = 777;
    double mean = 0, stdev = 0;
    compute_black_noise(&f_raw, 20, 10, 10, 4, &mean, &stdev, raw_get_pixel16);  // no rows
    EXPECT_EQ(mean, 777.0);
    EXPECT_EQ(stdev, 8.0);
    compute_black_noise(&f_raw, 20, 12, 4, 4, &mean, &stdev, raw_get_pixel16);
    EXPECT_EQ(mean, 777.0);
    EXPECT_EQ(stdev, 8.0);
    compute_black_noise(&f_raw, 8, 0, 20, 4, &mean, &stdev, raw_get_pixel16);  // no columns
    EXPECT_EQ(mean, 777.0);
    EXPECT_EQ(stdev, 8.0);
    compute_black_noise(&f_raw, -5, 0, 20, 4, &mean, &stdev, raw_get_pixel16);
    EXPECT_EQ(mean, 777.0);
    EXPECT_EQ(stdev, 8.0);
    // One sample (column 8 of row 3): its value is the mean, the deviation
    // is the same 8 as for an empty region.
    compute_black_noise(&f_raw, 9, 3, 4, 4, &mean, &stdev, raw_get_pixel16);
    EXPECT_EQ(mean, 111.0);
    EXPECT_EQ(stdev, 8.0);
    // Two samples: the ordinary sample deviation.
    compute_black_noise(&f_raw, 10, 3, 4, 4, &mean, &stdev, raw_get_pixel16);
    EXPECT_DOUBLE_EQ(mean, 111.5);
    EXPECT_DOUBLE_EQ(stdev, std::sqrt(0.5));
}

TEST(BlackNoise, ThirtyTwoBitReader) {
    std::vector<int32_t> img(16 * 8);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++) img[y * 16 + x] = (x & 1) ? 1000000 : 999990;
    raw_info_record raw;
    raw_info_reset(&raw);
    raw.buffer = img.data();
    raw.width = 16;
    raw.height = 8;
    double mean = 0, stdev = 0;
    compute_black_noise(&raw, 16, 0, 8, 1, &mean, &stdev, raw_get_pixel32);
    EXPECT_DOUBLE_EQ(mean, 999995.0);
    EXPECT_DOUBLE_EQ(stdev, std::sqrt(25.0 * 64 / 63));
}

// -------------------------------------------------------------------------
// White levels. The frames have a 12-column, 8-row border; the sampling
// grid is rows 8, 11, 14, ... and columns 12, 15, 18, ...

struct white_case {
    const char* name;
    int dark_peak, dark_peak_count;  // value and number of sampled dark points
    int bright_peak, bright_peak_count;
    int dark_rest, bright_rest;
    int expected_dark, expected_bright;
};

class WhiteLevels : public ::testing::TestWithParam<white_case> {};

TEST_P(WhiteLevels, FollowTheClipPoints) {
    iso_levels_record levels{};
    const white_case& c = GetParam();
    raw_info_record f_raw;
    hand_frame f(72, 68, 12, 8, &f_raw);
    int32_t bright_phase[4];
    set_bright(bright_phase, "BBdd");
    f.fill([&](int, int y) { return bright_phase[y & 3] ? c.bright_rest : c.dark_rest; });
    int dark_set = 0, bright_set = 0;
    for (int y = 8; y < 68; y += 3)
        for (int x = 12; x < 72; x += 3) {
            if (bright_phase[y & 3]) {
                if (bright_set < c.bright_peak_count) f.at(x, y) = (uint16_t)c.bright_peak, bright_set++;
            } else {
                if (dark_set < c.dark_peak_count) f.at(x, y) = (uint16_t)c.dark_peak, dark_set++;
            }
        }
    ASSERT_EQ(dark_set, c.dark_peak_count);
    ASSERT_EQ(bright_set, c.bright_peak_count);
    // Samples off the grid never count.
    f.at(13, 8) = 16383;
    f.at(12, 9) = 16383;
    std::string out = capture_stdout([&] { estimate_white_levels(&f_raw, bright_phase, &levels); });
    EXPECT_EQ(levels.white_dark, c.expected_dark) << c.name;
    EXPECT_EQ(levels.white_bright, c.expected_bright) << c.name;
    EXPECT_EQ(f_raw.white_level, c.expected_dark * 64);
    EXPECT_EQ(out, "White levels    : " + std::to_string(c.expected_dark) + " " + std::to_string(c.expected_bright) +
                       "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhiteLevels,
    ::testing::Values(
        // Enough clipped samples: clip - 100 and clip - 1500.
        white_case{"clipped", 15800, 40, 15000, 80, 9000, 9000, 15700, 13500},
        // Ten hot dark samples and fifty hot bright ones are ignored: the
        // 11th and the 51st largest decide.
        white_case{"rank", 16000, 10, 16000, 50, 12000, 11000, 11900, 9500},
        white_case{"rank+1", 16000, 11, 16000, 51, 12000, 11000, 15900, 14500},
        // Clamped into [10000, 16383] and [5000, 16383].
        white_case{"low", 10099, 40, 6499, 80, 3000, 3000, 10000, 5000},
        white_case{"just", 10100, 40, 6500, 80, 3000, 3000, 10000, 5000},
        white_case{"above", 10101, 40, 6501, 80, 3000, 3000, 10001, 5001},
        white_case{"high", 16600, 40, 18000, 80, 9000, 9000, 16383, 16383},
        white_case{"high-1", 16482, 40, 17882, 80, 9000, 9000, 16382, 16382}),
    [](const ::testing::TestParamInfo<white_case>& i) {
        std::string n = i.param.name;
        for (auto& ch : n)
            if (ch == '+' || ch == '-') ch = '_';
        return n;
    });

// Active areas too small for the requested ranks: the smallest collected
// sample stands in; an exposure without any sample gets its minimum level.
TEST(WhiteLevelsFewSamples, RankClampedToTheLastEntry) {
    iso_levels_record levels{};
    // Active area rows 8..11 (grid rows 8 and 11), columns 12..17 (12, 15).
    // BBdd: row 8 is phase 0 (bright), row 11 phase 3 (dark).
    raw_info_record f_raw;
    hand_frame f(18, 12, 12, 8, &f_raw);
    int32_t bright_phase[4];
    set_bright(bright_phase, "BBdd");
    f.fill([](int, int) { return 100; });
    f.at(12, 11) = 12000;
    f.at(15, 11) = 13000;
    f.at(12, 8) = 9000;
    f.at(15, 8) = 9500;
    std::string out = capture_stdout([&] { estimate_white_levels(&f_raw, bright_phase, &levels); });
    EXPECT_EQ(out, "White levels    : 11900 7500\n");

    // Only one grid row, bright: no dark sample at all.
    raw_info_record g_raw;
    hand_frame g(18, 10, 12, 8, &g_raw);
    g.fill([](int, int) { return 14000; });
    out = capture_stdout([&] { estimate_white_levels(&g_raw, bright_phase, &levels); });
    EXPECT_EQ(out, "White levels    : 10000 12500\n");
}

// Frames whose grid holds more samples of an exposure than its list (one
// slot per 18 pixels): the list fills in scan order and its last slot keeps
// being overwritten, so the last sample in scan order stays and the ones
// before it past the list's end drop out.
TEST(WhiteLevelsFewSamples, FullListKeepsTheLastSampleInItsLastSlot) {
    struct grid_value {
        int x, y, value;
    };
    struct full_case {
        const char* name;
        int w, h;
        std::vector<grid_value> values;  // grid points (x, y multiples of 3)
        const char* expected;
    } cases[] = {
        // 27 pixels: one slot per list. Dark rows 0 and 3 (phases 0 and 3),
        // bright row 6 (phase 2); the dark slot ends holding row 3's sample.
        {"one slot", 3, 9, {{0, 0, 13000}, {0, 3, 16000}, {0, 6, 15000}}, "White levels    : 15900 13500\n"},
        // 54 pixels: three slots. Dark items in order (0,0) (3,0) (0,3)
        // (3,3): the fourth overwrites the third, so 11000 drops out and the
        // smallest kept (the rank clamped to the last entry) is 14000.
        {"three slots", 6, 9,
         {{0, 0, 15000}, {3, 0, 15500}, {0, 3, 11000}, {3, 3, 14000}, {0, 6, 12000}, {3, 6, 13000}},
         "White levels    : 13900 10500\n"},
    };
    int32_t bright_phase[4];
    set_bright(bright_phase, "dBBd");
    for (const full_case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int threads : {1, 3}) {
            parallel_set_threads_for_tests(threads);
            iso_levels_record levels{};
            raw_info_record f_raw;
            hand_frame f(c.w, c.h, 0, 0, &f_raw);
            f.fill([](int, int) { return 100; });
            for (const grid_value& g : c.values) f.at(g.x, g.y) = (uint16_t)g.value;
            std::string out = capture_stdout([&] { estimate_white_levels(&f_raw, bright_phase, &levels); });
            EXPECT_EQ(out, c.expected) << threads << " threads";
        }
    }
    parallel_set_threads_for_tests(0);
}

TEST(WhiteLevelsFewSamples, TinyFramesWithoutBorders) {
    iso_levels_record levels{};
    int32_t bright_phase[4];
    set_bright(bright_phase, "dBBd");
    for (int h = 1; h <= 8; h++)
        for (int w = 1; w <= 8; w++) {
            raw_info_record f_raw;
            hand_frame f(w, h, 0, 0, &f_raw);
            f.fill([](int x, int y) { return 12000 + x + 10 * y; });
            std::string out = capture_stdout([&] { estimate_white_levels(&f_raw, bright_phase, &levels); });
            EXPECT_EQ(out.rfind("White levels    : ", 0), 0u);
            EXPECT_GE(levels.white_dark, 10000);
            EXPECT_LE(levels.white_dark, 16383);
            EXPECT_GE(levels.white_bright, 5000);
        }
}

// -------------------------------------------------------------------------
// Noise levels: left border of 40 columns (region columns 8 .. 31), active
// rows 12 .. 99, so phase p is measured on rows 32 + p, 36 + p, ... below 80.

TEST(NoiseLevels, PerPhaseDeviation) {
    iso_levels_record levels{};
    raw_info_record f_raw;
    hand_frame f(80, 100, 40, 12, &f_raw);
    // Phase p: values 2048 +/- (p + 1), alternating by column: mean 2048,
    // squares (p + 1)^2.
    f.fill([](int x, int y) { return 2048 + ((x & 1) ? 1 : -1) * ((y & 3) + 1); });
    for (int y = 0; y < 32; y++) f.at(10, y) = 9999;   // above the region
    for (int y = 80; y < 100; y++) f.at(10, y) = 9999;  // below it
    for (int y = 0; y < 100; y++) f.at(35, y) = 9999;   // in the last 8 border columns
    std::string out = capture_stdout([&] { estimate_noise_levels(&f_raw, &levels); });
    const int n = 24 * 12;  // 24 columns x 12 rows per phase
    double expected[4];
    for (int p = 0; p < 4; p++) {
        expected[p] = (p + 1) * std::sqrt((double)n / (n - 1));
        EXPECT_DOUBLE_EQ(levels.noise[p], expected[p]) << p;
    }
    char line[200];
    snprintf(line, sizeof line, "Noise levels    : %.02f %.02f %.02f %.02f (14-bit)\n", expected[0], expected[1],
             expected[2], expected[3]);
    EXPECT_EQ(out, line);
    EXPECT_DOUBLE_EQ(levels.noise_min, expected[0] * 64);
    EXPECT_DOUBLE_EQ(levels.noise_min_ev, std::log2(expected[0]) + 6);
    EXPECT_DOUBLE_EQ(levels.noise_max_ev, std::log2(expected[3]) + 6);
}

TEST(NoiseLevels, ConstantBorderAndMissingBorder) {
    iso_levels_record levels{};
    raw_info_record f_raw;
    hand_frame f(80, 100, 40, 12, &f_raw);
    f.fill([](int, int) { return 2050; });
    EXPECT_EQ(capture_stdout([&] { estimate_noise_levels(&f_raw, &levels); }), "Noise levels    : 0.00 0.00 0.00 0.00 (14-bit)\n");

    // A left border of 16 columns or less leaves no column to measure.
    for (int left : {0, 9, 16}) {
        raw_info_record g_raw;
        hand_frame g(80, 100, left, 12, &g_raw);
        g.fill([](int x, int) { return 2000 + x; });
        EXPECT_EQ(capture_stdout([&] { estimate_noise_levels(&g_raw, &levels); }), "Noise levels    : 8.00 8.00 8.00 8.00 (14-bit)\n");
        EXPECT_DOUBLE_EQ(levels.noise_min, 8.0 * 64);
        EXPECT_DOUBLE_EQ(levels.noise_min_ev, 9.0);
    }
    // Short frames: no rows between the skipped top and bottom.
    raw_info_record s_raw;
    hand_frame s(80, 50, 40, 12, &s_raw);
    s.fill([](int x, int) { return 2000 + x; });
    EXPECT_EQ(capture_stdout([&] { estimate_noise_levels(&s_raw, &levels); }), "Noise levels    : 8.00 8.00 8.00 8.00 (14-bit)\n");
}

}  // namespace
