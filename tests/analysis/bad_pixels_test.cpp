// Hot/cold pixel fix and horizontal stripe fix on small hand-built 20-bit
// frames whose expected results follow directly from the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/bad_pixels.h"
#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "support/recording_sink.h"

static const int32_t black20 = 2048 * 64;

struct frame {
    std::vector<int32_t> px;
    int w, h;
    int32_t& at(int x, int y) { return px[(size_t)y * w + x]; }
};

class BadPixels : public testing::Test {
  protected:
    stage_fixture st;
    int32_t* bright_phase = st.frame.is_bright;

    void SetUp() override { build_ev_tables(black20, 15000 * 64); }

    // BBdd pattern: rows 0 and 1 of every four are bright.
    frame make_frame(int w, int h, int32_t value) {
        frame f{std::vector<int32_t>((size_t)w * h, value), w, h};
        raw_info_record& raw = st.frame.raw;
        raw_info_reset(&raw);
        raw.width = w;
        raw.height = h;
        raw.buffer = f.px.data();
        raw.black_level = black20;
        raw.white_level = 15000 * 64;
        raw.active_area = {0, 0, h, w};
        int pattern[4] = {1, 1, 0, 0};
        memcpy(bright_phase, pattern, sizeof pattern);
        st.frame.levels.noise_min = 5 * 64;  // 8 * n = 2560
        return f;
    }

    std::string run_fix(frame& f) {
        st.frame.raw.buffer = f.px.data();
        testing::internal::CaptureStdout();
        find_and_fix_bad_pixels(&st.ctx);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(BadPixels, HotOnDarkRowColdOnBothBrightRowUntouched) {
    const int32_t grey = black20 + 500 * 64;
    frame f = make_frame(40, 40, grey);
    // Same-colour neighbours differ slightly so the replacement is traceable.
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 40; x++) f.at(x, y) = grey + ((x * 7 + y * 3) % 5) * 64;
    frame before = f;
    const int32_t hot = black20 + 16 * 500 * 64;  // 4 EV above the neighbourhood
    f.at(20, 22) = hot;                            // dark row (22 & 3 = 2), red site
    f.at(21, 21) = hot;                            // bright row: never a hot candidate
    f.at(10, 14) = black20 - 4000;                 // cold, dark row
    f.at(15, 17) = black20 - 4000;                 // cold, bright row (17 & 3 = 1)
    frame injected = f;
    std::string out = run_fix(f);
    EXPECT_EQ(out, "Looking for hot/cold pixels...\nHot pixels      : 1\nCold pixels     : 2\n");
    EXPECT_EQ(f.at(21, 21), hot);
    // The hot pixel becomes the third largest of its neighbours: the same-colour
    // neighbours of (20, 22) on dark rows are the largest ones in the window,
    // all within the small ripple of the background.
    EXPECT_GE(f.at(20, 22), grey);
    EXPECT_LE(f.at(20, 22), grey + 4 * 64);
    EXPECT_GE(f.at(10, 14), grey);
    EXPECT_LE(f.at(10, 14), grey + 4 * 64);
    EXPECT_GE(f.at(15, 17), grey);
    EXPECT_LE(f.at(15, 17), grey + 4 * 64);
    // Nothing else changed.
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 40; x++) {
            if ((x == 20 && y == 22) || (x == 10 && y == 14) || (x == 15 && y == 17)) continue;
            ASSERT_EQ(f.at(x, y), injected.at(x, y)) << x << "," << y;
        }
    (void)before;
}

TEST_F(BadPixels, ReplacementValuesWorkedOutByHand) {
    // Red site (20, 22): same-exposure rows are 18 (dy -4), 19 (-3), 22 (0),
    // 23 (+1), but red sites only on even rows: rows 18 and 22 (dy -4, 0)
    // and 26 (+4). Give row 18 values 1000..1004 (x 16..24 step 2) above black.
    frame f = make_frame(40, 40, black20 + 900 * 64);
    const int xs[5] = {16, 18, 20, 22, 24};
    for (int i = 0; i < 5; i++) f.at(xs[i], 18) = black20 + (1000 + i) * 64;
    f.at(20, 22) = black20 + 14000 * 64;
    std::string out = run_fix(f);
    EXPECT_EQ(out, "Looking for hot/cold pixels...\nHot pixels      : 1\n");
    // Third largest neighbour: 1002 above black.
    EXPECT_EQ(f.at(20, 22), black20 + 1002 * 64);
}

TEST_F(BadPixels, ColdReplacedByUpperMedian) {
    // Green site (21, 22) on a dark row; every same-colour neighbour equal
    // except that the median is then that value.
    frame f = make_frame(40, 40, black20 + 300 * 64);
    f.at(21, 22) = 0;
    std::string out = run_fix(f);
    EXPECT_EQ(out, "Looking for hot/cold pixels...\nCold pixels     : 1\n");
    EXPECT_EQ(f.at(21, 22), black20 + 300 * 64);
}

// Same-colour, same-exposure values around (x, y) in the 9 x 9 window, from
// an untouched copy of the frame, sorted ascending.
static std::vector<int32_t> sorted_neighbours(const int32_t* bright_phase, frame& f, int x, int y) {
    auto cls = [](int cx, int cy) { return (cx & 1) == (cy & 1) ? (cx & 1) * 2 : 1; };
    std::vector<int32_t> v;
    for (int dy = -4; dy <= 4; dy++) {
        if (bright_phase[(y + dy) & 3] != bright_phase[y & 3]) continue;
        for (int dx = -4; dx <= 4; dx++)
            if ((dx || dy) && cls(x + dx, y + dy) == cls(x, y)) v.push_back(f.at(x + dx, y + dy));
    }
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(BadPixels, ColdReplacementsAreUpperMediansOfTheFrameBeforeTheStage) {
    // A smooth ramp gives distinct neighbour values. Red site (20, 22) has 14
    // same-colour dark-row neighbours (rows 18, 22, 26): the upper median is
    // the 8th smallest. Its neighbour (22, 22) is cold too, and must be
    // judged with (20, 22) as it was, not with its replacement.
    frame f = make_frame(40, 40, 0);
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 40; x++) f.at(x, y) = black20 + (1000 + 10 * x + y) * 64;
    f.at(20, 22) = 0;
    f.at(22, 22) = 64;
    f.at(21, 17) = 0;  // blue, bright row
    frame before = f;
    std::vector<int32_t> a = sorted_neighbours(bright_phase, before, 20, 22), b = sorted_neighbours(bright_phase, before, 22, 22),
                         c = sorted_neighbours(bright_phase, before, 21, 17);
    ASSERT_EQ(a.size(), 14u);
    std::string out = run_fix(f);
    EXPECT_EQ(out, "Looking for hot/cold pixels...\nCold pixels     : 3\n");
    EXPECT_EQ(f.at(20, 22), a[7]);
    EXPECT_EQ(f.at(22, 22), b[b.size() / 2]);
    EXPECT_EQ(f.at(21, 17), c[c.size() / 2]);
}

TEST_F(BadPixels, AggressiveTestUsesTheNeighboursScannedBeforeTheEarlyStop) {
    // Red site (20, 22) at 1600 over a 1000 background. Its first
    // same-exposure row (18) holds one neighbour at 1600, so the scan stops
    // there (not above the brightest so far); the third largest so far is
    // 1000, 0.68 EV below: hot in aggressive mode. The rows the scan never
    // reaches (22, 26) are all at 1600; counted, they would make it normal.
    const int32_t bg = black20 + 1000 * 64, v = black20 + 1600 * 64;
    frame f = make_frame(40, 40, bg);
    f.at(20, 22) = v;
    f.at(16, 18) = v;
    for (int x = 16; x <= 24; x += 2) {
        if (x != 20) f.at(x, 22) = v;
        f.at(x, 26) = v;
    }
    frame g = f;
    st.options.fix_bad_pixels = 2;
    run_fix(f);
    EXPECT_EQ(f.at(20, 22), bg);
    // Normal mode: never hot after an early stop.
    st.options.fix_bad_pixels = 1;
    EXPECT_EQ(run_fix(g), "Looking for hot/cold pixels...\n");
    EXPECT_EQ(g.at(20, 22), v);
}

TEST_F(BadPixels, BrightPointInBlackAreaNormalVersusAggressive) {
    frame f = make_frame(40, 40, black20 + 64);  // neighbours within 8n of black
    f.at(20, 22) = black20 + 500 * 64;
    frame g = f;
    std::string out = run_fix(f);
    EXPECT_EQ(out, "Looking for hot/cold pixels...\n");
    EXPECT_EQ(f.at(20, 22), black20 + 500 * 64);

    st.options.fix_bad_pixels = 2;
    out = run_fix(g);
    EXPECT_EQ(out, "Looking for hot/cold pixels...\nHot pixels      : 1\n");
    EXPECT_EQ(g.at(20, 22), black20 + 64);
}

TEST_F(BadPixels, DebugMarksBlackAndSmallFramesAreLeftAlone) {
    frame f = make_frame(40, 40, black20 + 1000 * 64);
    f.at(20, 22) = black20 + 14000 * 64;
    f.at(11, 14) = 5;
    st.options.debug_bad_pixels = 1;
    run_fix(f);
    EXPECT_EQ(f.at(20, 22), black20);
    EXPECT_EQ(f.at(11, 14), black20);

    st.options.debug_bad_pixels = 0;
    frame s = make_frame(12, 40, black20 + 1000 * 64);
    s.at(6, 22) = 0;
    std::vector<int32_t> copy = s.px;
    EXPECT_EQ(run_fix(s), "Looking for hot/cold pixels...\n");
    EXPECT_EQ(s.px, copy);
}

// The scan covers rows and columns 6 .. h - 7 and 6 .. w - 7 exactly: hot
// and cold pixels on the first and last of them are fixed, those one step
// outside are left as they are. 40 x 41, BBdd: rows 6, 10, 14 and 34 are
// dark, row 5 and 35 bright.
TEST_F(BadPixels, ScanCoversExactlyTheRangeInsideTheSixPixelMargin) {
    struct spot {
        int x, y;
        bool hot;
        bool fixed;
    } spots[] = {
        {6, 10, true, true},    // first column
        {33, 14, true, true},   // last column
        {20, 6, true, true},    // first row
        {12, 34, true, true},   // last row
        {6, 24, false, true},   // first column
        {33, 28, false, true},  // last column
        {28, 6, false, true},   // first row
        {26, 34, false, true},  // last row
        {5, 18, true, false},   // one column before
        {34, 22, true, false},  // one column after
        {14, 5, false, false},  // one row before
        {30, 35, false, false}, // one row after
    };
    for (int mode : {1, 2}) {
        st.options.fix_bad_pixels = mode;
        const int32_t grey = black20 + 500 * 64;
        frame f = make_frame(40, 41, grey);
        for (const spot& s : spots) f.at(s.x, s.y) = s.hot ? black20 + 16 * 500 * 64 : 5;
        frame injected = f;
        std::string out = run_fix(f);
        EXPECT_EQ(out, "Looking for hot/cold pixels...\nHot pixels      : 4\nCold pixels     : 4\n") << mode;
        for (const spot& s : spots)
            EXPECT_EQ(f.at(s.x, s.y), s.fixed ? grey : injected.at(s.x, s.y)) << mode << " " << s.x << "," << s.y;
    }
}

// Stripe fix.
struct stripe_case {
    const char* name;
    int width;
    int32_t dark_value;
    int32_t offset;     // bright - dark on row 5
    int32_t expect_dark_row5;
};

// The record the stripe fix reads: a w x h 20-bit frame whose active area
// starts at column left.
static raw_info_record stripe_record(int w, int h, int left) {
    raw_info_record raw;
    raw_info_reset(&raw);
    raw.width = w;
    raw.height = h;
    raw.black_level = black20;
    raw.active_area = {0, left, h, w};
    return raw;
}

TEST(StripeFix, RowsShiftedOnlyWithinLimits) {
    const int32_t shadow = black20 + 200 * 64;
    const stripe_case cases[] = {
        {"small offset corrected", 600, shadow, -40, shadow - 40},
        {"positive offset corrected", 600, shadow, 3200, shadow + 3200},
        {"offset beyond 3200 left alone", 600, shadow, 4000, shadow},
        {"fewer than 500 shadow pixels", 499, shadow, -40, shadow},
        {"clamped at 0", 600, 10, -40, 0},
        {"too bright for the shadow test", 600, black20 + 40000, -40, black20 + 40000},
    };
    for (const stripe_case& c : cases) {
        int w = c.width, h = 8;
        raw_info_record raw = stripe_record(w, h, 0);
        std::vector<int32_t> dark_img((size_t)w * h, c.dark_value), bright_img((size_t)w * h, c.dark_value);
        for (int x = 0; x < w; x++) bright_img[5 * w + x] = c.dark_value + c.offset;
        testing::internal::CaptureStdout();
        horizontal_stripe_fix(&raw, dark_img.data(), bright_img.data());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Horizontal stripe fix...\n");
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int32_t expect = y == 5 ? c.expect_dark_row5 : c.dark_value;
                ASSERT_EQ(dark_img[(size_t)y * w + x], expect) << c.name << " " << x << "," << y;
            }
    }
}

TEST(StripeFix, MedianIgnoresOutliersAndBorders) {
    // 1000 columns; the left 100 are border (outside the active area) and
    // hold a wild difference; 30% of the active pixels differ by +900, the
    // rest by -40: the median is -40.
    int w = 1000, h = 4;
    raw_info_record raw = stripe_record(w, h, 100);
    const int32_t shadow = black20 + 100 * 64;
    std::vector<int32_t> d((size_t)w * h, shadow), b((size_t)w * h, shadow);
    for (int x = 0; x < w; x++) b[2 * w + x] = shadow + (x < 100 ? 3000 : (x % 10 < 3 ? 900 : -40));
    testing::internal::CaptureStdout();
    horizontal_stripe_fix(&raw, d.data(), b.data());
    testing::internal::GetCapturedStdout();
    for (int x = 0; x < w; x++) ASSERT_EQ(d[2 * w + x], shadow - 40) << x;
    for (int x = 0; x < w; x++) ASSERT_EQ(d[1 * w + x], shadow);
}

TEST(StripeFix, EvenCountTakesTheLowerMiddleValue) {
    // 600 shadow pixels, half differing by -40 and half by +24: the median of
    // an even count is the lower of the two middle values.
    int w = 600, h = 2;
    raw_info_record raw = stripe_record(w, h, 0);
    const int32_t shadow = black20 + 100 * 64;
    std::vector<int32_t> d((size_t)w * h, shadow), b((size_t)w * h, shadow);
    for (int x = 0; x < w; x++) b[w + x] = shadow + (x & 1 ? 24 : -40);
    testing::internal::CaptureStdout();
    horizontal_stripe_fix(&raw, d.data(), b.data());
    testing::internal::GetCapturedStdout();
    for (int x = 0; x < w; x++) ASSERT_EQ(d[w + x], shadow - 40) << x;
    for (int x = 0; x < w; x++) ASSERT_EQ(d[x], shadow) << x;
}
