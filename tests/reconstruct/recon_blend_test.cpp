// Full-resolution reconstruction, ISO overlap, mix curve and half-resolution
// blend on tiny frames with values chosen so the results follow by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reconstruct/recon_fixture.h"
#include "support/temp_folder.h"
#include "support/default_tables.h"

class ReconBlend : public testing::Test {
  protected:
    recon_frame f;
    void SetUp() override {
        setup_frame(f, 8, 8);
    }
};

TEST_F(ReconBlend, FullresKeepsRecordedSamplesAndFallsBackOnlyWhenClipped) {
    const int32_t clip = f.frame.levels.bright_clip;
    struct row_case {
        int y;           // rows 0, 1 bright (BBdd), 2, 3 dark
        int32_t b, d, expected;
    } cases[] = {
        {0, clip - 1, clip + 5000, clip - 1},    // below clip: own value even if dark is larger
        {0, clip, clip + 5000, clip + 5000},     // exactly at clip counts as clipped
        {1, clip + 100, clip + 5000, clip + 5000},
        {1, clip + 100, clip - 5000, clip + 100}, // clipped, but dark lower: never darkened
        {2, clip + 900, above(3), above(3)},      // dark rows copied whatever their level
        {3, above(10), white20 + 7, white20 + 7},
    };
    // Each case in its own column; the rest of the frame stays zero.
    int n = sizeof cases / sizeof cases[0];
    for (int x = 0; x < n; x++) {
        f.images.bright[f.at(x, cases[x].y)] = cases[x].b;
        f.images.dark[f.at(x, cases[x].y)] = cases[x].d;
    }
    testing::internal::CaptureStdout();
    reconstruct_fullres(&f.frame);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Full-res reconstruction...\n");
    for (int x = 0; x < n; x++) EXPECT_EQ(f.images.fullres[f.at(x, cases[x].y)], cases[x].expected) << "case " << x;
}

TEST_F(ReconBlend, OverlapReportIsNeverBelowThreeEv) {
    struct overlap_case {
        double dr_dark, ev_difference, overlap;
        const char* line;
    } cases[] = {
        {13, 3, 7, "ISO overlap     : 7.0 EV (approx)\n"},
        {9, 3, 3, "ISO overlap     : 3.0 EV (approx)\n"},  // raw 6 EV: exactly 3
        {8, 3, 3, "ISO overlap     : 3.0 EV (approx)\n"},
        {9.5, 3, 3.5, "ISO overlap     : 3.5 EV (approx)\n"},
        {2, 4, 3, "ISO overlap     : 3.0 EV (approx)\n"},  // negative raw overlap
    };
    for (const overlap_case& c : cases) {
        f.frame.levels.dr_dark = c.dr_dark;
        f.frame.levels.ev_difference = c.ev_difference;
        testing::internal::CaptureStdout();
        double overlap = report_iso_overlap(&f.frame.levels);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.line) + "Half-res blending...\n");
        EXPECT_DOUBLE_EQ(overlap, c.overlap);
    }
}

// White 10240 puts the white level exactly 13 EV above black (8192 units);
// with a 3 EV difference and 3 EV overlap the curve rises from 128 to 1024
// units above black on the dark scale.
TEST_F(ReconBlend, MixCurveAtChosenPoints) {
    f.frame.levels.white_dark = 10240;
    f.frame.levels.ev_difference = 3;
    build_mix_curve(&f.ctx, 3);
    struct point {
        double x;  // units above black
        double k;
    } points[] = {
        {-500, 0}, {0, 0}, {0.5, 0}, {1, 0}, {100, 0}, {128, 0},
        {256, 0.25},  // one EV into the overlap: (1 - cos(pi / 3)) / 2
        {512, 0.75},  // two EV in: (1 - cos(2 pi / 3)) / 2
        {1024, 1}, {4000, 1}, {16383 - 2048, 1},
    };
    for (const point& p : points) EXPECT_NEAR(mix_curve[above(p.x)], p.k, 1e-9) << p.x;
    // Rising and smooth in between.
    for (int x = 129; x < 1024; x += 7) {
        EXPECT_GT(mix_curve[above(x)], mix_curve[above(x - 1)]);
        EXPECT_LT(mix_curve[above(x)], 1);
    }
    EXPECT_EQ(mix_curve[0], 0);
    EXPECT_EQ(mix_curve[1048575], 1);
}

TEST_F(ReconBlend, MixCurveTruncatesTheWhiteLevelDivision) {
    // black 2048.5 (14-bit): black20 / 64 truncates to 2048, so the white
    // level 10240 still sits exactly 13 EV up; the curve itself measures from
    // the exact black.
    f.frame.raw.black_level = black20 + 32;
    f.frame.levels.white_dark = 10240;
    f.frame.levels.ev_difference = 3;
    build_mix_curve(&f.ctx, 3);
    EXPECT_NEAR(mix_curve[black20 + 32 + 64 * 256], 0.25, 1e-9);
    EXPECT_NEAR(mix_curve[black20 + 32 + 64 * 512], 0.75, 1e-9);
    f.frame.raw.black_level = black20;
}

TEST_F(ReconBlend, MixCurvePlotScript) {
    scoped_temp_cwd cwd("recon");
    f.options.plot_mix_curve = 1;
    f.frame.levels.white_dark = 10240;
    build_mix_curve(&f.ctx, 3);
    // The script is handed to Octave with --persist, once.
    EXPECT_EQ(f.record.scripts, std::vector<std::string>{"mix-curve.m"});
    EXPECT_EQ(f.record.persist, std::vector<int>{1});
    FILE* s = fopen("mix-curve.m", "r");
    ASSERT_NE(s, nullptr);
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, s)) > 0) text.append(buf, n);
    fclose(s);
    EXPECT_EQ(text.rfind("x = 0:65535; \nev = [0.000000 0.000000 ", 0), 0u);
    EXPECT_NE(text.find("];\nk = [0.000000 "), std::string::npos);
    // 16-bit value 4 * (2048 + 256) is 256 units up: log2 8 = 8 and k = 0.25.
    EXPECT_NE(text.find(" 8.000000 "), std::string::npos);
    EXPECT_NE(text.find(" 0.250000 "), std::string::npos);
    EXPECT_TRUE(text.size() > 20 && text.substr(text.size() - 43) ==
                                        " ];\nplot(ev, k);\nprint -dpng mix-curve.png\n");
}

TEST_F(ReconBlend, HalfresTakesBrightBelowTheOverlapDarkAboveAndMixesInEv) {
    f.frame.levels.white_dark = 10240;
    f.frame.levels.ev_difference = 3;
    build_mix_curve(&f.ctx, 3);
    struct px {
        int32_t b, d;
    } pixels[] = {
        {above(100), above(90)},      // k = 0: bright alone
        {above(-3), above(40)},       // below black: x treated as 1, k = 0
        {above(1024), above(1500)},   // k = 1: dark alone
        {above(3000), above(2000)},
        {above(256), above(100)},     // k = 0.25
        {above(512), above(2000)},    // k = 0.75
    };
    int n = sizeof pixels / sizeof pixels[0];
    for (int i = 0; i < n; i++) {
        f.images.bright[i] = pixels[i].b;
        f.images.dark[i] = pixels[i].d;
    }
    blend_halfres(&f.frame);
    // Pure cases go once through the EV tables: exact for these levels.
    EXPECT_EQ(f.images.halfres[0], pixels[0].b);
    EXPECT_EQ(f.images.halfres[1], pixels[1].b);
    EXPECT_EQ(f.images.halfres[2], pixels[2].d);
    EXPECT_EQ(f.images.halfres[3], pixels[3].d);
    // Mixed cases: EV = (1 - k) EV(b) + k EV(d), worked out with log2 directly.
    double e4 = 0.75 * log2(257.0) + 0.25 * log2(101.0);
    double e5 = 0.25 * log2(513.0) + 0.75 * log2(2001.0);
    EXPECT_NEAR(f.images.halfres[4], black20 + 64 * (pow(2, e4) - 1), 2);
    EXPECT_NEAR(f.images.halfres[5], black20 + 64 * (pow(2, e5) - 1), 8);
    // Never outside the two inputs.
    for (int i = 0; i < n; i++) {
        int32_t lo = std::min(pixels[i].b, pixels[i].d), hi = std::max(pixels[i].b, pixels[i].d);
        EXPECT_GE(f.images.halfres[i], lo - 6);
        EXPECT_LE(f.images.halfres[i], hi + 6);
    }
}

// The blended EV indexes ev2raw truncated: pixels in the transition whose
// blended EV has a fraction of at least one half, and whose truncated and
// rounded indices map to different 20-bit values, get the truncated one.
TEST_F(ReconBlend, HalfresIndexesTheEvTableTruncated) {
    f.frame.levels.white_dark = 10240;
    f.frame.levels.ev_difference = 3;
    build_mix_curve(&f.ctx, 3);
    const int n = f.w * f.h;
    std::vector<int32_t> want;
    for (int32_t b = above(200); b < above(900) && (int)want.size() < n; b += 97) {
        const int32_t d = above((b - black20) / 64.0 * 7.7);
        const double k = mix_curve[b];
        ASSERT_GT(k, 0.01);
        ASSERT_LT(k, 0.99);
        const double e = (1 - k) * raw2ev[b] + k * raw2ev[d];
        const int32_t low = (int32_t)std::floor(e);
        if (e - low < 0.5 || ev2raw[low] == ev2raw[low + 1]) continue;
        f.images.bright[want.size()] = b;
        f.images.dark[want.size()] = d;
        want.push_back(ev2raw[low]);
    }
    ASSERT_GE(want.size(), 8u);
    blend_halfres(&f.frame);
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(f.images.halfres[i], want[i]) << i;
}

TEST_F(ReconBlend, HalfresIsMonotonicAcrossTheTransition) {
    f.frame.levels.white_dark = 10240;
    f.frame.levels.ev_difference = 3;
    build_mix_curve(&f.ctx, 3);
    // Dark is a fixed 10 % above bright everywhere: the blend walks from bright
    // to dark and stays between them.
    int n = f.w * f.h;
    for (int i = 0; i < n; i++) {
        double x = 64 + i * 20.0;  // spans 64 .. 1324 units
        f.images.bright[i] = above(x);
        f.images.dark[i] = above(x * 1.1);
    }
    blend_halfres(&f.frame);
    for (int i = 0; i < n; i++) {
        EXPECT_GE(f.images.halfres[i], f.images.bright[i] - 6);
        EXPECT_LE(f.images.halfres[i], f.images.dark[i] + 6);
        if (i) {
            EXPECT_GT(f.images.halfres[i], f.images.halfres[i - 1]);
        }
    }
}

TEST_F(ReconBlend, BlackLevelAtZeroStaysInsideTheEvTable) {
    // With black 0 the brightest 20-bit values map just past 14 EV, the end
    // of ev2raw; the blend has to stay inside the table.
    build_ev_tables(0, white20);
    f.frame.raw.black_level = 0;
    f.frame.levels.white_dark = 15000;
    build_mix_curve(&f.ctx, 3);
    fill(f.images.bright, f, 1048575);
    fill(f.images.dark, f, 1048575);
    blend_halfres(&f.frame);
    for (int i = 0; i < f.w * f.h; i++) EXPECT_GE(f.images.halfres[i], 1048000);
    f.frame.raw.black_level = black20;
    build_ev_tables(black20, white20);
}
