// Final blend weights, overexposure map, noise report, black adjustment and
// the dithered conversion, on an 80 x 80 frame with a 40-column left and a
// 12-row top border (noise region: columns 8 .. 31, rows 32 .. 59; black
// adjustment region: columns 16 .. 23, rows 32 .. 59).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "reconstruct/recon_fixture.h"

class ReconFinal : public testing::Test {
  protected:
    recon_frame f;
    static void SetUpTestSuite() { fast_randn_init(); }
    void SetUp() override {
        setup_frame(f, 80, 80, 40, 12);
        f.frame.levels.noise_min = 16;  // 4 x noise = 64: q counts 14-bit units above black
        size_t bytes = (size_t)f.w * f.h * sizeof(int32_t);
        f.images.fullres_smooth = (int32_t*)malloc(bytes);
        f.images.halfres_smooth = (int32_t*)malloc(bytes);
        fill(f.images.bright, f, black20);
        fill(f.images.dark, f, black20);
        fill(f.images.fullres, f, above(300));
        fill(f.images.fullres_smooth, f, above(400));
        fill(f.images.halfres_smooth, f, above(500));
        fill(f.working.data(), f, 1048575);  // overwritten everywhere
    }
    std::string blend() {
        testing::internal::CaptureStdout();
        final_blend(&f.ctx);
        return testing::internal::GetCapturedStdout();
    }
    double out_ev(int x, int y) const { return ev_above(f.working[f.at(x, y)]); }
};

static const double ev_fr = log2(301.0), ev_fs = log2(401.0), ev_hs = log2(501.0);

TEST_F(ReconFinal, BlendWeightsAtChosenValues) {
    struct weight_case {
        const char* what;
        double b, d;  // units above black
        int alias;
        double expected_ev;
    } cases[] = {
        {"deep shadow: half-res", 8, 8, 0, ev_hs},
        {"bright: unsmoothed full-res", 1000, 1000, 0, ev_fr},
        {"alias 15000 in shadow: smoothed full-res", 8, 8, 15000, ev_fs},
        {"alias above the cap", 8, 8, 20000, ev_fs},
        {"alias 7500: half weight", 8, 8, 7500, 0.5 * ev_fs + 0.5 * ev_hs},
        {"noise limit q = 0.25", 0.25, 0.25, 15000, 0.25 * ev_fs + 0.75 * ev_hs},
        {"mean at black: no full-res", 0, 0, 15000, ev_hs},
        {"mean below black", -10, 5, 15000, ev_hs},
        {"curve 0.5 at 64 units", 64, 64, 0, 0.5 * (0.5 * ev_fr + 0.5 * ev_fs) + 0.5 * ev_hs},
    };
    int n = sizeof cases / sizeof cases[0];
    for (int k = 0; k < n; k++) {
        size_t i = f.at(10 + 4 * k, 40);
        f.images.bright[i] = above(cases[k].b);
        f.images.dark[i] = above(cases[k].d);
        f.images.alias_map[i] = (uint16_t)cases[k].alias;
    }
    std::string out = blend();
    EXPECT_EQ(out.rfind("Final blending...\nNoise level     : ", 0), 0u) << out;
    for (int k = 0; k < n; k++) EXPECT_NEAR(out_ev(10 + 4 * k, 40), cases[k].expected_ev, 2e-4) << cases[k].what;
    // Background (bright and dark at black): half-res everywhere else.
    EXPECT_NEAR(out_ev(0, 0), ev_hs, 2e-4);
    EXPECT_NEAR(out_ev(79, 79), ev_hs, 2e-4);

    // Without the alias map its values are ignored.
    f.options.use_alias_map = 0;
    blend();
    EXPECT_NEAR(out_ev(10 + 4 * 2, 40), ev_hs, 2e-4);
    EXPECT_NEAR(out_ev(10 + 4 * 1, 40), ev_fr, 2e-4);
}

TEST_F(ReconFinal, ZeroNoiseStillGivesNoFullresWeightAtOrBelowBlack) {
    // A noiseless border: q is 0 / 0 where the mean sits exactly at black.
    f.frame.levels.noise_min = 0;
    struct zero_noise_case {
        const char* what;
        double b, d;
        double expected_ev;
    } cases[] = {
        {"mean exactly at black", 0, 0, ev_hs},
        {"mean below black", -6, 2, ev_hs},
        {"mean above black: no noise limit", 8, 8, ev_fs},
    };
    for (int k = 0; k < 3; k++) {
        size_t i = f.at(10 + 4 * k, 40);
        f.images.bright[i] = above(cases[k].b);
        f.images.dark[i] = above(cases[k].d);
        f.images.alias_map[i] = 15000;  // the maps alone would give full weight
    }
    blend();
    for (int k = 0; k < 3; k++) EXPECT_NEAR(out_ev(10 + 4 * k, 40), cases[k].expected_ev, 2e-4) << cases[k].what;
}

TEST_F(ReconFinal, WithoutFullresTheOutputIsTheSmoothedHalfres) {
    f.options.use_fullres = 0;
    f.options.use_alias_map = 0;
    for (int y = 0; y < f.h; y++)
        for (int x = 0; x < f.w; x++) {
            f.images.halfres_smooth[f.at(x, y)] = above(5 + x * 37 + y * 11);
            f.images.bright[f.at(x, y)] = above(1000);  // would select full-res otherwise
        }
    blend();
    for (int y = 0; y < f.h; y++)
        for (int x = 0; x < f.w; x++)
            ASSERT_NEAR(f.working[f.at(x, y)], f.images.halfres_smooth[f.at(x, y)], 6) << x << "," << y;
}

TEST_F(ReconFinal, OverexposureMapAndItsWeights) {
    int32_t clip = f.frame.levels.bright_clip;  // 1875 units above black
    // Isolated clipped high-ISO pixel with bright neighbours (u = 1).
    for (int y = 20; y <= 24; y++)
        for (int x = 50; x <= 54; x++) f.images.bright[f.at(x, y)] = above(1000);
    f.images.bright[f.at(52, 22)] = clip;
    // A clipped 5 x 5 area, and one where the low-ISO exposure reaches white.
    for (int y = 40; y <= 44; y++)
        for (int x = 50; x <= 54; x++) {
            f.images.bright[f.at(x, y)] = clip + 1000;
            f.images.bright[f.at(x, y + 20)] = above(1000);
            f.images.dark[f.at(x, y + 20)] = white20;
        }
    // Outside the smoothing window (rows and columns 3 .. 76) a mark stays 100.
    f.images.bright[f.at(2, 2)] = clip;
    blend();
    EXPECT_EQ(f.images.overexposed[f.at(52, 22)], 100);
    EXPECT_EQ(f.images.overexposed[f.at(53, 22)], 80);   // 100 x 820 >> 10
    EXPECT_EQ(f.images.overexposed[f.at(53, 23)], 64);   // 100 x 657 >> 10
    EXPECT_EQ(f.images.overexposed[f.at(52, 42)], 676);  // 100 + 320 + 256
    EXPECT_EQ(f.images.overexposed[f.at(52, 62)], 676);
    EXPECT_EQ(f.images.overexposed[f.at(2, 2)], 100);
    EXPECT_EQ(f.images.overexposed[f.at(3, 3)], 64);
    EXPECT_EQ(f.images.overexposed[f.at(1, 1)], 0);
    // o = 0.5, 0.4, 0.32 on bright pixels: that share of smoothed full-res.
    EXPECT_NEAR(out_ev(52, 22), 0.5 * ev_fr + 0.5 * ev_fs, 2e-4);
    EXPECT_NEAR(out_ev(53, 22), 0.6 * ev_fr + 0.4 * ev_fs, 2e-4);
    EXPECT_NEAR(out_ev(53, 23), 0.68 * ev_fr + 0.32 * ev_fs, 2e-4);
    EXPECT_NEAR(out_ev(54, 24), ev_fr, 2e-4);
    // Inside clipped areas: the smoothed full-res image alone.
    EXPECT_NEAR(out_ev(52, 42), ev_fs, 2e-4);
    EXPECT_NEAR(out_ev(52, 62), ev_fs, 2e-4);
}

TEST_F(ReconFinal, NoiseAndDynamicRangeReport) {
    // Border: high-ISO exposure +-64 by column, half-res +-32, both around black.
    for (int y = 0; y < f.h; y++)
        for (int x = 0; x < 40; x++) {
            int s = (x & 1) ? 1 : -1;
            f.images.bright[f.at(x, y)] = black20 + 64 * s;
            f.images.halfres_smooth[f.at(x, y)] = black20 + 32 * s;
        }
    std::string out = blend();
    double n = 24 * 28;  // samples of the region
    double noise = 32 * sqrt(n / (n - 1)), ideal = 64 * sqrt(n / (n - 1));
    char expected[256];
    snprintf(expected, sizeof expected,
             "Final blending...\nNoise level     : %.02f (20-bit), ideally %.02f\nDynamic range   : %.02f EV (cooked)\n",
             noise, ideal, log2(white20 - black20) - log2(noise));
    EXPECT_EQ(out, expected);
    EXPECT_NE(out.find("ideally 64.05\n"), std::string::npos);
}

class ReconConvert : public ReconFinal {};

TEST_F(ReconConvert, BlackAdjustmentCases) {
    struct adjust_case {
        int left, top;
        int32_t region_value;  // working value inside the adjustment region
        const char* line;      // empty: no adjustment
        int32_t adjust;
    } cases[] = {
        {40, 12, black20 + 160, "Black adjust    : -160\n", -160},
        {40, 12, black20 - 170, "Black adjust    : 170\n", 170},
        {33, 12, black20 + 170, "Black adjust    : -170\n", -170},  // one column: 16
        {9, 12, black20 + 160, "", 0},    // border too narrow
        {40, 9, black20 + 160, "", 0},    // top border too small
        {10, 10, black20 + 160, "", 0},   // empty column range
        {40, 12, 0, "", 0},               // zeros are not counted
    };
    for (const adjust_case& c : cases) {
        setup_frame(f, 80, 80, c.left, c.top);
        fill(f.working.data(), f, black20 + 5000);  // outside the region: ignored
        for (int y = c.top + 20; y <= f.h - 21; y++)
            for (int x = 16; x <= c.left - 17; x++) f.working[f.at(x, y)] = c.region_value;
        // Some zeros inside the region do not count.
        if (c.left >= 40) f.working[f.at(20, 40)] = f.working[f.at(21, 41)] = 0;
        int32_t* working = f.working.data();
        testing::internal::CaptureStdout();
        final_output_record final_output = black_adjust_and_convert(&f.frame.raw, f.out16.data());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.left << " " << c.top;
        EXPECT_EQ(final_output.adjust, c.adjust);
        EXPECT_EQ(final_output.working20, working);
        EXPECT_EQ(final_output.black20, black20 - c.adjust);
        EXPECT_EQ(final_output.white20, white20 - c.adjust);
        EXPECT_EQ(f.frame.raw.buffer, (void*)f.out16.data());
        EXPECT_EQ(f.frame.raw.black_level, (black20 - c.adjust) / 16);
        EXPECT_EQ(f.frame.raw.white_level, (white20 - c.adjust) / 16);
    }
    // -160: 131232 / 16 = 8202, 960160 / 16 = 60010; 170: 130902 / 16 = 8181.
    EXPECT_EQ((black20 + 160) / 16, 8202);
    EXPECT_EQ((black20 - 170) / 16, 8181);
}

TEST_F(ReconConvert, DitheredConversionInRowOrder) {
    // The next 1024 dither values; reading all 1024 brings the shared
    // position back to where it was.
    float r[1024];
    for (int i = 0; i < 1024; i++) r[i] = fast_randn05();
    // A non-finite dither value would turn its pixels into garbage (0 here).
    for (int i = 0; i < 1024; i++)
        ASSERT_TRUE(std::isfinite(r[i]) && fabs(r[i]) < 4) << "dither table entry " << i << " is " << r[i];
    int n = f.w * f.h;
    for (int i = 0; i < n; i++) f.working[i] = 16 * (i % 997) + 3 * (i % 5);
    f.working[17] = 0;
    f.working[18] = 1048575;
    testing::internal::CaptureStdout();
    final_output_record final_output = black_adjust_and_convert(&f.frame.raw, f.out16.data());
    testing::internal::GetCapturedStdout();
    // The samples move down by the part of the measured black (the adjusted
    // 20-bit black) below the whole 16-bit step written as the black level.
    const int32_t below = final_output.black20 % 16;
    EXPECT_EQ((int32_t)f.frame.raw.black_level * 16, final_output.black20 - below);
    for (int i = 0; i < n; i++) {
        double t = (f.working[i] - below) / 16.0 + r[i % 1024] + 0.5;
        long v = (long)t;
        v = v < 0 ? 0 : v > 65535 ? 65535 : v;
        ASSERT_EQ(f.out16[i], v) << "pixel " << i;
    }
    EXPECT_LE(f.out16[17], 2);
    EXPECT_GE(f.out16[18], 65534);
    // The working image is kept for the soft-film curve.
    EXPECT_EQ(final_output.working20, f.working.data());
    EXPECT_EQ(f.working[5], 16 * 5 + 0);
}
