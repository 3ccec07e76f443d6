// Soft-film curve: black and white keep their places, shadows are lifted,
// highlights compressed, the balance is undone afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dng/color_matrix.h"
#include "dng/kelvin.h"
#include "dng/soft_film.h"
#include "dng/white_balance.h"
#include "raw/raw.h"
#include "support/recording_sink.h"

namespace {

// 20-bit levels after the black adjustment and their 16-bit counterparts.
constexpr int32_t B20 = 2048 * 64 + 40, W20 = 15000 * 64 + 40;
constexpr int32_t B16 = B20 / 16, W16 = W20 / 16;

struct images {
    std::vector<int32_t> working;
    std::vector<uint16_t> out;
    int w, h;
};

// A w x h frame whose every sample is v20; the 16-bit buffer holds a marker.
images flat(int w, int h, int32_t v20) {
    images im{std::vector<int32_t>((size_t)w * h, v20), std::vector<uint16_t>((size_t)w * h, 12345), w, h};
    return im;
}

double site_multiplier(int x, int y, double r, double b) {
    if (y % 2 == 0 && x % 2 == 0) return r;
    if (y % 2 == 1 && x % 2 == 1) return b;
    return 1;
}

// The curve for one sample, from the definition: balance, curve, unbalance.
double expected(double v, double m, double r, double b, double ev) {
    double E = pow(2, ev), mx = std::max(r, b), k = std::max(E * mx - 1, 1e-5);
    double D20 = W20 - B20, D16 = W16 - B16;
    double t = (v - B20) * m / mx + B20, o;
    if (t > B20)
        o = B16 + D16 * (1 - 1 / (k * (t - B20) / D20 + 1)) / (1 - 1 / (k + 1));
    else
        o = std::min(std::max(B16 + D16 * (t - B20) * E * mx / D20, 0.0), (double)W16);
    return (o - B16) / m + B16;
}

// Difference of every output sample from the noiseless value: each within
// the dither's reach; away from the clamps the mean is near 0 and the spread
// that of the 0.5-sigma dither plus rounding.
void expect_dithered(const images& im, const std::vector<double>& want, const char* what) {
    double sum = 0, sum2 = 0;
    int n = 0;
    for (size_t i = 0; i < want.size(); i++) {
        double target = std::min(std::max(want[i], 0.0), 65535.0);
        double d = im.out[i] - target;
        ASSERT_LE(std::fabs(d), 3.0) << what << " sample " << i << " want " << target;
        if (target < 4 || target > 65531) continue;
        sum += d;
        sum2 += d * d;
        n++;
    }
    if (n < 100) return;
    double mean = sum / n, sd = sqrt(sum2 / n - mean * mean);
    EXPECT_NEAR(mean, 0, 0.05) << what;
    EXPECT_GT(sd, 0.35) << what;
    EXPECT_LT(sd, 0.8) << what;
}

class SoftFilm : public testing::Test {
protected:
    void SetUp() override { fast_randn_init(); }
    stage_fixture t;
    options_record& opt = t.options;
    raw_info_record* raw = &t.frame.raw;

    // The frame's record over im's 16-bit output.
    void use(images& im) {
        raw_info_reset(raw);
        raw->buffer = im.out.data();
        raw->width = im.w;
        raw->height = im.h;
        raw->black_level = B16;
        raw->white_level = W16;
    }
    std::string run(images& im, wb_multipliers wb) {
        use(im);
        testing::internal::CaptureStdout();
        soft_film_curve(&t.ctx, im.working.data(), B20, W20, wb);
        return testing::internal::GetCapturedStdout();
    }
    // Runs the curve with the multipliers in custom_wb, as a custom white
    // balance returns them.
    std::string run(images& im) { return run(im, {opt.custom_wb[0], opt.custom_wb[1], opt.custom_wb[2]}); }
};

} // namespace

// The curve adds the shared dither; every other check here assumes it is a
// finite N(0, 0.5) value.
TEST_F(SoftFilm, DitherSourceIsUsable) {
    for (int i = 0; i < 1024; i++) {
        float n = fast_randn05();
        ASSERT_TRUE(std::isfinite(n)) << "fast_randn05 entry " << i << " is not finite";
        ASSERT_LT(std::fabs(n), 3.0f) << "fast_randn05 entry " << i;
    }
}

TEST_F(SoftFilm, OffForZeroOrNegative) {
    for (float ev : {0.0f, -1.0f, -0.001f, NAN}) {
        opt.soft_film_ev = ev;
        images im = flat(32, 32, B20 + 5000);
        EXPECT_EQ(run(im), "") << ev;
        for (uint16_t v : im.out) ASSERT_EQ(v, 12345) << ev;
    }
}

TEST_F(SoftFilm, ReportLine) {
    opt.soft_film_ev = 1.5f;
    opt.custom_wb[0] = 2.25f;
    opt.custom_wb[1] = 1;
    opt.custom_wb[2] = 1.5f;
    images im = flat(8, 8, B20);
    EXPECT_EQ(run(im), "Soft-film curve : +1.50 EV baked at WB 2.25 1.00 1.50\n");
}

TEST_F(SoftFilm, BlackStaysAndWhiteOfTheStrongestChannelStays) {
    opt.soft_film_ev = 2;
    // Blue has the largest multiplier, 1 (red 0.5): its samples are not
    // rescaled, so its white lands on W16 in the file itself.
    opt.custom_wb[0] = 0.5f;
    opt.custom_wb[1] = 1;
    opt.custom_wb[2] = 1;
    images black = flat(64, 64, B20);
    run(black);
    expect_dithered(black, std::vector<double>(64 * 64, B16), "black");
    images white = flat(64, 64, W20);
    run(white);
    double sum = 0;
    int n = 0;
    for (int y = 1; y < 64; y += 2)
        for (int x = 1; x < 64; x += 2) {
            uint16_t v = white.out[(size_t)y * 64 + x];
            EXPECT_LE(std::abs((int)v - W16), 3);
            sum += v;
            n++;
        }
    EXPECT_NEAR(sum / n, W16, 0.1);

    // Red strongest with 2 (blue 1.5): the file holds the curve divided by
    // the multiplier, so black is still B16 everywhere and red's white is
    // B16 + D16 / 2, which the reader's red gain of 2 brings to W16.
    opt.custom_wb[0] = 2;
    opt.custom_wb[2] = 1.5f;
    images black2 = flat(64, 64, B20);
    run(black2);
    expect_dithered(black2, std::vector<double>(64 * 64, B16), "black, red 2");
    images white2 = flat(64, 64, W20);
    run(white2);
    sum = 0;
    n = 0;
    for (int y = 0; y < 64; y += 2)
        for (int x = 0; x < 64; x += 2) {
            double viewed = (white2.out[(size_t)y * 64 + x] - B16) * 2.0 + B16;
            EXPECT_LE(std::fabs(viewed - W16), 6);
            sum += viewed;
            n++;
        }
    EXPECT_NEAR(sum / n, W16, 0.2);
}

TEST_F(SoftFilm, CurveOverTheWholeRangeForEverySite) {
    struct Case {
        float ev, r, b;
    } cases[] = {{1.0f, 2.0f, 1.6f}, {3.0f, 1.3f, 2.4f}, {0.25f, 1.0f, 1.0f}, {1.0f, 0.6f, 0.8f}};
    for (const Case& c : cases) {
        opt.soft_film_ev = c.ev;
        opt.custom_wb[0] = c.r;
        opt.custom_wb[1] = 1;
        opt.custom_wb[2] = c.b;
        // Rows step through the range: from 0 (far below black) past black,
        // the midtones and white to above white.
        int w = 16, h = 256;
        images im = flat(w, h, 0);
        std::vector<double> want((size_t)w * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int32_t v = (int32_t)((int64_t)y * (W20 + 80000) / (h - 1));
                im.working[(size_t)y * w + x] = v;
                want[(size_t)y * w + x] = expected(v, site_multiplier(x, y, c.r, c.b), c.r, c.b, c.ev);
            }
        run(im);
        expect_dithered(im, want, "range");
        // Monotonic down each column (beyond the dither).
        for (int x = 0; x < w; x++)
            for (int y = 8; y < h; y++)
                EXPECT_GE(im.out[(size_t)y * w + x] + 6, im.out[(size_t)(y - 8) * w + x]) << x << "," << y;
    }
}

TEST_F(SoftFilm, LinearBelowBlackWithTheLiftedSlope) {
    opt.soft_film_ev = 1;
    opt.custom_wb[0] = 2;
    opt.custom_wb[1] = 1;
    opt.custom_wb[2] = 2;
    // 1600 (20-bit) below black is 100 (16-bit) below: lifted by E = 2 to
    // 200 below B16 at every site (the balance cancels out; seen through the
    // reader's gains that is E * mx times the distance on red and blue).
    images im = flat(64, 64, B20 - 1600);
    run(im);
    expect_dithered(im, std::vector<double>(64 * 64, B16 - 200), "below black");
    // Far below black the curve value is clamped at 0 before the balance
    // is removed: green (m = 1) ends at 0, red and blue at B16 - B16 / 2.
    images deep = flat(16, 16, 0);
    run(deep);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            int v = deep.out[(size_t)y * 16 + x];
            if ((x + y) % 2)
                EXPECT_LE(v, 3);
            else
                EXPECT_LE(std::abs(v - (B16 - B16 / 2)), 3);
        }
}

TEST_F(SoftFilm, AboveWhiteContinuesUpTo65535) {
    opt.soft_film_ev = 1;
    opt.custom_wb[0] = 0.5f;
    opt.custom_wb[1] = 1;
    opt.custom_wb[2] = 1;
    // Above white: along the curve, above W16 on the strongest channel.
    images im = flat(32, 32, W20 + 64000);
    run(im);
    std::vector<double> want(32 * 32);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++)
            want[(size_t)y * 32 + x] = expected(W20 + 64000, site_multiplier(x, y, 0.5, 1), 0.5, 1, 1);
    expect_dithered(im, want, "above white");
    for (int y = 1; y < 32; y += 2)
        for (int x = 1; x < 32; x += 2) EXPECT_GT(im.out[(size_t)y * 32 + x], W16 + 5);
    // Multipliers of 0.25 on red and blue: divided by them again, red and
    // blue near the 20-bit top go past 65535 and are clamped there.
    opt.custom_wb[0] = 0.25f;
    opt.custom_wb[2] = 0.25f;
    images top = flat(16, 16, 0xFFFFF);
    run(top);
    EXPECT_GT(expected(0xFFFFF, 0.25, 0.25, 0.25, 1), 65535);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            if ((x + y) % 2 == 0) {
                EXPECT_EQ(top.out[(size_t)y * 16 + x], 65535);
            }
}

TEST_F(SoftFilm, PracticallyLinearWhenTheLiftCancelsTheMultiplier) {
    // E * mx = 1: k takes its floor and the curve is practically a straight
    // line: every site is the plain 20-to-16-bit scaling lifted by E.
    opt.soft_film_ev = 0.5f;
    float m = (float)pow(2, -0.5);
    opt.custom_wb[0] = m;
    opt.custom_wb[1] = 1;
    opt.custom_wb[2] = m;
    for (int32_t above : {16000, 160000, 560000}) {
        images im = flat(32, 32, B20 + above);
        run(im);
        std::vector<double> want(32 * 32);
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++) {
                double e = expected(B20 + above, site_multiplier(x, y, m, m), m, m, 0.5);
                EXPECT_NEAR(e, B16 + pow(2, 0.5) * above / 16.0, 0.3);
                want[(size_t)y * 32 + x] = e;
            }
        expect_dithered(im, want, "linear");
    }
}

TEST_F(SoftFilm, UsesTheMultipliersTheWhiteBalanceLeft) {
    testing::internal::CaptureStdout();
    adobe_coeff("Canon", "EOS 5D Mark III", &t.frame.color);
    testing::internal::GetCapturedStdout();
    opt.gray_wb = 0;
    opt.custom_wb[0] = 4;
    opt.custom_wb[1] = 2;
    opt.custom_wb[2] = 3;
    std::vector<uint16_t> frame(64 * 64, 3000);
    raw_info_reset(raw);
    raw->buffer = frame.data();
    raw->width = raw->height = 64;
    raw->black_level = B16;
    raw->white_level = W16;
    testing::internal::CaptureStdout();
    wb_multipliers wb = choose_white_balance(&t.ctx);
    testing::internal::GetCapturedStdout();
    opt.soft_film_ev = 1;
    images im = flat(8, 8, B20);
    EXPECT_EQ(run(im, wb), "Soft-film curve : +1.00 EV baked at WB 2.00 1.00 1.50\n");
}
