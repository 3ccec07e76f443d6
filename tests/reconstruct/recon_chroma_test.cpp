// Median networks and chroma smoothing on small hand-built Bayer frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "reconstruct/recon_fixture.h"
#include "support/default_tables.h"

static int32_t run_median(int n, int32_t* p) {
    return n == 5 ? opt_med5(p) : n == 9 ? opt_med9(p) : opt_med25(p);
}

TEST(ReconMedian, EveryZeroOneInputOfFiveAndNine) {
    // A comparator network selects the middle element of every input exactly
    // when it does so for every 0/1 input.
    for (int n : {5, 9}) {
        for (int bits = 0; bits < (1 << n); bits++) {
            int32_t v[9];
            int ones = 0;
            for (int i = 0; i < n; i++) ones += v[i] = (bits >> i) & 1;
            int32_t expected = ones > n / 2 ? 1 : 0;
            ASSERT_EQ(run_median(n, v), expected) << n << " " << bits;
        }
    }
}

TEST(ReconMedian, MatchesSortOnRandomArrays) {
    std::mt19937 rng(12345);
    for (int n : {5, 9, 25}) {
        for (int t = 0; t < 100000; t++) {
            int32_t v[25], s[25];
            int mode = t % 4;
            for (int i = 0; i < n; i++) {
                uint32_t r = rng();
                // Wide values, heavy ties, 0/1 values and negative EV-like values.
                v[i] = mode == 0 ? (int32_t)r : mode == 1 ? (int32_t)(r % 5) : mode == 2 ? (int32_t)(r & 1)
                                                                                          : (int32_t)(r % 200000) - 100000;
                s[i] = v[i];
            }
            std::sort(s, s + n);
            ASSERT_EQ(run_median(n, v), s[n / 2]) << "n " << n << " trial " << t;
        }
    }
}

class ReconChroma : public testing::Test {
  protected:
    recon_frame f;
    std::vector<int32_t> in, out;
    static constexpr int32_t sentinel = 7;
    void SetUp() override {
        setup_frame(f, 24, 24);
        in.assign((size_t)f.w * f.h, 0);
        out.assign((size_t)f.w * f.h, sentinel);
    }
    // Colour field: red, green, blue levels (units above black) everywhere.
    void paint(double r, double g, double b) {
        for (int y = 0; y < f.h; y++)
            for (int x = 0; x < f.w; x++) {
                bool ry = (y & 1) == 0, rx = (x & 1) == 0;
                in[f.at(x, y)] = above(ry && rx ? r : !ry && !rx ? b : g);
            }
    }
    void paint_block(int cx, int cy, double r) { in[f.at(cx, cy)] = above(r); }
    bool processed_block(int x, int y) const {
        return x >= 4 && y >= 4 && y < f.h - 5 && x < f.w - 4 && (x % 2 == 0) && (y % 2 == 0);
    }
};

TEST_F(ReconChroma, ConstantColourIsKeptAndOnlyInteriorRedBlueAreWritten) {
    for (int method : {2, 3, 5}) {
        f.options.chroma_smooth_method = method;
        paint(2000, 1000, 500);
        out.assign(out.size(), sentinel);
        chroma_smooth(f.options.chroma_smooth_method, in.data(), out.data(), f.frame.raw.width, f.frame.raw.height);
        for (int y = 0; y < f.h; y++)
            for (int x = 0; x < f.w; x++) {
                int32_t v = out[f.at(x, y)];
                bool red = (x % 2 == 0) && (y % 2 == 0), blue = (x % 2 == 1) && (y % 2 == 1);
                bool written = (red && processed_block(x, y)) || (blue && processed_block(x - 1, y - 1));
                if (!written) {
                    EXPECT_EQ(v, sentinel) << method << " (" << x << "," << y << ")";
                } else {
                    // Green plus the common difference: the same colour up to the
                    // EV rounding of the tables.
                    EXPECT_NEAR(v, in[f.at(x, y)], 6) << method << " (" << x << "," << y << ")";
                }
            }
    }
}

TEST_F(ReconChroma, GreenBelowTwoEvOrNewColourBelowOneEvLeavesTheBlock) {
    f.options.chroma_smooth_method = 2;
    // Greens 3 units above black are exactly 2 EV: processed. 2 units: not.
    paint(10, 3, 10);
    chroma_smooth(f.options.chroma_smooth_method, in.data(), out.data(), f.frame.raw.width, f.frame.raw.height);
    EXPECT_NEAR(out[f.at(10, 10)], above(10), 6);
    paint(10, 2.99, 10);
    out.assign(out.size(), sentinel);
    chroma_smooth(f.options.chroma_smooth_method, in.data(), out.data(), f.frame.raw.width, f.frame.raw.height);
    EXPECT_EQ(out[f.at(10, 10)], sentinel);
    EXPECT_EQ(out[f.at(11, 11)], sentinel);
    // Blue at black (EV 0, not above 1 EV): neither red nor blue is written.
    paint(1000, 1000, 0);
    out.assign(out.size(), sentinel);
    chroma_smooth(f.options.chroma_smooth_method, in.data(), out.data(), f.frame.raw.width, f.frame.raw.height);
    EXPECT_EQ(out[f.at(10, 10)], sentinel);
    EXPECT_EQ(out[f.at(11, 11)], sentinel);
    // Blue at exactly 1 EV (one unit above black) is not above 1 EV either.
    paint(1000, 1000, 1);
    out.assign(out.size(), sentinel);
    chroma_smooth(f.options.chroma_smooth_method, in.data(), out.data(), f.frame.raw.width, f.frame.raw.height);
    EXPECT_EQ(out[f.at(10, 10)], sentinel);
    paint(1000, 1000, 1.2);
    chroma_smooth(f.options.chroma_smooth_method, in.data(), out.data(), f.frame.raw.width, f.frame.raw.height);
    EXPECT_NE(out[f.at(10, 10)], sentinel);
    EXPECT_NE(out[f.at(11, 11)], sentinel);
}

// The gates at their exact values, found in the EV table: a block whose green
// EV (the truncated mean of its two greens) is 131071 is left alone, 131072
// is smoothed; a new red or blue at exactly 65536 (one EV) is not written.
TEST_F(ReconChroma, GatesAtTheirExactThresholds) {
    // Two green values whose EVs have the wanted truncated mean.
    auto greens_for = [](int32_t mean_ev, int32_t* g1, int32_t* g2) {
        for (int32_t v1 = above(2.5); v1 <= above(3.5); v1++)
            for (int32_t v2 = v1; v2 <= above(3.5); v2++)
                if ((raw2ev[v1] + raw2ev[v2]) / 2 == mean_ev) {
                    *g1 = v1;
                    *g2 = v2;
                    return true;
                }
        return false;
    };
    const int32_t one_ev = above(1);
    ASSERT_EQ(raw2ev[one_ev], 65536);
    struct gate_case {
        int32_t green_ev;
        int32_t red, blue;
        bool written;
    } cases[] = {
        {131071, above(1000), above(1000), false},
        {131072, above(1000), above(1000), true},
        {131072, one_ev, above(1000), false},
        {131072, above(1000), one_ev, false},
        {131072, one_ev + 1, one_ev + 1, true},
    };
    for (int method : {2, 3, 5}) {
        f.options.chroma_smooth_method = method;
        for (const gate_case& c : cases) {
            int32_t g1 = 0, g2 = 0;
            ASSERT_TRUE(greens_for(c.green_ev, &g1, &g2)) << c.green_ev;
            for (int y = 0; y < f.h; y++)
                for (int x = 0; x < f.w; x++) {
                    bool ry = (y & 1) == 0, rx = (x & 1) == 0;
                    in[f.at(x, y)] = ry && rx ? c.red : !ry && !rx ? c.blue : ry ? g1 : g2;
                }
            out.assign(out.size(), sentinel);
            chroma_smooth(f.options.chroma_smooth_method, in.data(), out.data(), f.frame.raw.width, f.frame.raw.height);
            // Uniform colour: the new red and blue are the old ones again.
            EXPECT_EQ(out[f.at(10, 10)], c.written ? ev2raw[raw2ev[c.red]] : sentinel) << method << " " << c.green_ev;
            EXPECT_EQ(out[f.at(11, 11)], c.written ? ev2raw[raw2ev[c.blue]] : sentinel) << method << " " << c.green_ev;
        }
    }
}

// Red outliers in some blocks around the centre block (12, 12): the median
// replaces the centre's red when fewer than half of its neighbourhood are
// outliers, and keeps it otherwise. The neighbourhood's shape decides.
TEST_F(ReconChroma, MedianNeighbourhoodOfEachMethod) {
    struct outlier_case {
        int method;
        std::vector<std::pair<int, int>> blocks;  // offsets of outlier blocks in pixels
        bool replaced;
    };
    std::vector<std::pair<int, int>> diag = {{0, 0}, {-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
    std::vector<std::pair<int, int>> plus3 = {{0, 0}, {-2, 0}, {2, 0}};
    std::vector<std::pair<int, int>> ring12, ring13;
    for (int dy = -4; dy <= 4; dy += 2)
        for (int dx = -4; dx <= 4; dx += 2)
            if (ring13.size() < 13) ring13.push_back({dx, dy});
    ring12.assign(ring13.begin(), ring13.begin() + 12);
    if (std::find(ring12.begin(), ring12.end(), std::make_pair(0, 0)) == ring12.end()) ring12.back() = {0, 0};
    std::vector<outlier_case> cases = {
        {2, {{0, 0}}, true},
        {2, plus3, false},  // 3 of 5
        {2, diag, true},    // diagonals are outside the 2x2 method's neighbourhood
        {3, diag, false},   // 5 of 9
        {3, {{0, 0}, {-2, -2}, {2, -2}, {-2, 2}}, true},  // 4 of 9
        {5, ring12, true},  // 12 of 25
        {5, ring13, false}, // 13 of 25
        {3, {{0, 0}, {-4, 0}, {4, 0}, {0, 4}, {0, -4}}, true},  // only 1 within 3x3
    };
    for (const outlier_case& c : cases) {
        f.options.chroma_smooth_method = c.method;
        paint(1000, 1000, 1000);
        for (auto [dx, dy] : c.blocks) paint_block(12 + dx, 12 + dy, 8000);
        out.assign(out.size(), sentinel);
        chroma_smooth(f.options.chroma_smooth_method, in.data(), out.data(), f.frame.raw.width, f.frame.raw.height);
        if (c.replaced)
            EXPECT_NEAR(out[f.at(12, 12)], above(1000), 6) << "method " << c.method;
        else
            EXPECT_NEAR(out[f.at(12, 12)], above(8000), 6) << "method " << c.method;
        EXPECT_NEAR(out[f.at(13, 13)], above(1000), 6);  // blue unaffected
    }
}

TEST_F(ReconChroma, OtherMethodValuesChangeNothing) {
    paint(2000, 1000, 500);
    for (int method : {1, 4, 7}) {
        f.options.chroma_smooth_method = method;
        out.assign(out.size(), sentinel);
        chroma_smooth(f.options.chroma_smooth_method, in.data(), out.data(), f.frame.raw.width, f.frame.raw.height);
        for (int32_t v : out) ASSERT_EQ(v, sentinel) << method;
    }
}

TEST_F(ReconChroma, OddWidthStaysInsideTheImage) {
    // 25 columns: the last 5x5 neighbourhood that fits ends at column 24.
    // Buffers of exactly w x h, so that a sanitizer build sees any overrun.
    setup_frame(f, 25, 20);
    std::vector<int32_t> odd_in((size_t)f.w * f.h, above(1000));
    std::vector<int32_t> odd_out(odd_in);
    f.options.chroma_smooth_method = 5;
    chroma_smooth(f.options.chroma_smooth_method, odd_in.data(), odd_out.data(), f.frame.raw.width, f.frame.raw.height);
    for (int y = 4; y < f.h - 5; y += 2)
        for (int x = 4; x + 5 < f.w; x += 2) EXPECT_NEAR(odd_out[f.at(x, y)], above(1000), 6);
}

// Every block's own neighbourhood worked out afresh from the input, with a
// sort for the median: the output must be identical, byte for byte.
static void reference_chroma_smooth(int method, int w, int h, const int32_t* in, int32_t* out) {
    int radius = method == 5 ? 2 : 1;
    auto ev = [&](int x, int y) { return raw2ev[in[(size_t)y * w + x]]; };
    for (int y = 4; y < h - 5; y += 2)
        for (int x = 4; x < w - 4; x += 2) {
            if (x + 2 * radius + 1 >= w) continue;  // neighbourhood would leave the row
            int32_t g = (ev(x + 1, y) + ev(x, y + 1)) / 2;
            if (g <= 131071) continue;
            std::vector<int32_t> rd, bd;
            for (int dy = -radius; dy <= radius; dy++)
                for (int dx = -radius; dx <= radius; dx++) {
                    if (method == 2 && dx != 0 && dy != 0) continue;
                    int cx = x + 2 * dx, cy = y + 2 * dy;
                    int32_t gk = (ev(cx + 1, cy) + ev(cx, cy + 1)) / 2;
                    rd.push_back(ev(cx, cy) - gk);
                    bd.push_back(ev(cx + 1, cy + 1) - gk);
                }
            std::sort(rd.begin(), rd.end());
            std::sort(bd.begin(), bd.end());
            int32_t r = rd[rd.size() / 2] + g, b = bd[bd.size() / 2] + g;
            if (r > 65536 && b > 65536) {
                out[(size_t)y * w + x] = ev2raw[r > 917503 ? 917503 : r];
                out[(size_t)(y + 1) * w + x + 1] = ev2raw[b > 917503 ? 917503 : b];
            }
        }
}

TEST_F(ReconChroma, SameResultAsTheBlockByBlockFormulas) {
    std::mt19937 rng(4242);
    for (auto [w, h] : {std::pair{24, 24}, {25, 21}, {31, 30}, {14, 15}}) {
        setup_frame(f, w, h);
        std::vector<int32_t> input((size_t)w * h);
        for (int32_t& v : input) {
            // Around and below black (odd sums, negative EVs), in the
            // shadows, and near the top of the scale.
            uint32_t r = rng();
            int mode = r % 4;
            v = mode == 0 ? black20 - 64 * 40 + (int32_t)(rng() % (64 * 60))
                : mode == 3 ? 1048575 - (int32_t)(rng() % 40000)
                            : black20 + (int32_t)(rng() % (64 * 3000));
        }
        for (int method : {2, 3, 5}) {
            f.options.chroma_smooth_method = method;
            std::vector<int32_t> got((size_t)w * h, sentinel), expected((size_t)w * h, sentinel);
            chroma_smooth(f.options.chroma_smooth_method, input.data(), got.data(), f.frame.raw.width,
                          f.frame.raw.height);
            reference_chroma_smooth(method, w, h, input.data(), expected.data());
            int written = 0;
            for (size_t i = 0; i < got.size(); i++) {
                ASSERT_EQ(got[i], expected[i]) << w << "x" << h << " method " << method << " at " << i;
                written += got[i] != sentinel;
            }
            if (w >= 24) {
                EXPECT_GT(written, 0) << w << "x" << h << " method " << method;
            }
        }
    }
}

TEST_F(ReconChroma, StageMakesSmoothedCopiesOnlyWhenAsked) {
    // Constant colour with one red outlier: the copies lose it, the sources keep it.
    paint(2000, 1000, 500);
    paint_block(12, 12, 9000);
    std::copy(in.begin(), in.end(), f.images.fullres);
    std::copy(in.begin(), in.end(), f.images.halfres);
    f.images.halfres[f.at(0, 0)] = above(321);  // tells the two sources apart

    f.options.chroma_smooth_method = 2;
    testing::internal::CaptureStdout();
    chroma_smooth_stage(&f.ctx);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Chroma smoothing...\n");
    ASSERT_NE(f.images.fullres_smooth, f.images.fullres);
    ASSERT_NE(f.images.halfres_smooth, f.images.halfres);
    EXPECT_NEAR(f.images.fullres_smooth[f.at(12, 12)], above(2000), 6);
    EXPECT_NEAR(f.images.halfres_smooth[f.at(12, 12)], above(2000), 6);
    EXPECT_EQ(f.images.fullres[f.at(12, 12)], above(9000));
    EXPECT_EQ(f.images.halfres[f.at(12, 12)], above(9000));
    EXPECT_EQ(f.images.halfres_smooth[f.at(0, 0)], above(321));  // copied outside the smoothed area
    EXPECT_EQ(f.images.fullres_smooth[f.at(0, 0)], above(2000));
    free_stage_images(&f.frame.images);

    // Without the full-resolution image only the half-resolution copy exists.
    setup_frame(f, 24, 24);
    std::copy(in.begin(), in.end(), f.images.halfres);
    f.options.use_fullres = 0;
    testing::internal::CaptureStdout();
    chroma_smooth_stage(&f.ctx);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.images.fullres_smooth, f.images.fullres);
    ASSERT_NE(f.images.halfres_smooth, f.images.halfres);
    EXPECT_NEAR(f.images.halfres_smooth[f.at(12, 12)], above(2000), 6);
    free_stage_images(&f.frame.images);

    // Smoothing off: both names denote the originals, nothing printed.
    setup_frame(f, 24, 24);
    f.options.use_fullres = 1;
    f.options.chroma_smooth_method = 0;
    testing::internal::CaptureStdout();
    chroma_smooth_stage(&f.ctx);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(f.images.fullres_smooth, f.images.fullres);
    EXPECT_EQ(f.images.halfres_smooth, f.images.halfres);
}

// Smoothing in place, as a conversion without the blending diagnostics does
// it, gives exactly the smoothed copies of the copying stage; the
// unsmoothed full-resolution image is then no longer held.
TEST_F(ReconChroma, InPlaceGivesTheCopiesResults) {
    std::mt19937 rng(77);
    // Without a known picture, and with a picture whose edges cut through
    // block neighbourhoods (those blocks read the image itself).
    struct shape {
        int w, h;
        raw_active_area picture;
    } shapes[] = {{24, 24, {0, 0, 0, 0}}, {31, 30, {0, 0, 0, 0}}, {40, 36, {7, 9, 30, 35}}, {41, 37, {4, 6, 37, 41}}};
    for (const shape& sh : shapes) {
        const int w = sh.w, h = sh.h;
        std::vector<int32_t> full((size_t)w * h), half((size_t)w * h);
        for (size_t i = 0; i < full.size(); i++) {
            full[i] = black20 + (int32_t)(rng() % (64 * 4000));
            half[i] = black20 + (int32_t)(rng() % (64 * 4000));
        }
        for (int method : {2, 3, 5, 4, 0})
            for (int use_fullres : {1, 0}) {
                SCOPED_TRACE(testing::Message() << w << "x" << h << " method " << method << " fullres " << use_fullres);
                recon_frame copies, in_place;
                for (recon_frame* r : {&copies, &in_place}) {
                    setup_frame(*r, w, h);
                    r->frame.picture = sh.picture;
                    r->options.chroma_smooth_method = method;
                    r->options.use_fullres = use_fullres;
                    std::copy(full.begin(), full.end(), r->images.fullres);
                    std::copy(half.begin(), half.end(), r->images.halfres);
                }
                testing::internal::CaptureStdout();
                chroma_smooth_stage(&copies.ctx);
                std::string said = testing::internal::GetCapturedStdout();
                int32_t* fullres_block = in_place.images.fullres;
                testing::internal::CaptureStdout();
                chroma_smooth_in_place(&in_place.ctx);
                EXPECT_EQ(testing::internal::GetCapturedStdout(), said);
                size_t n = (size_t)w * h;
                EXPECT_EQ(in_place.images.halfres_smooth, in_place.images.halfres);
                EXPECT_TRUE(std::equal(copies.images.halfres_smooth, copies.images.halfres_smooth + n,
                                       in_place.images.halfres_smooth));
                if (use_fullres) {
                    EXPECT_EQ(in_place.images.fullres_smooth, fullres_block);
                    EXPECT_TRUE(std::equal(copies.images.fullres_smooth, copies.images.fullres_smooth + n,
                                           in_place.images.fullres_smooth));
                    EXPECT_EQ(in_place.images.fullres, method ? nullptr : fullres_block);
                }
            }
    }
}
