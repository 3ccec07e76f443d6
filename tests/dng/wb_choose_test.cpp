// Choosing the white balance: the method, the neutral handed to the DNG
// writer, the returned normalised multipliers, the report line, and the check of
// user-given multipliers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "dng/dng.h"
#include "dng/color_matrix.h"
#include "dng/kelvin.h"
#include "dng/white_balance.h"
#include "raw/raw.h"
#include "support/frames.h"
#include "support/recording_sink.h"
#include "support/test_support.h"

namespace {

// make_frame passes a pointer to this storage to describe_raw_frame, so the storage must outlive
// that call. Each make_frame call overwrites the previous frame.
std::vector<uint16_t> pixels;

// A 256 x 128 output frame: green 4000 above black, red and blue darker by
// the given EV.
void make_frame(raw_info_record* raw, double red_ev, double blue_ev) {
    int w = 256, h = 128;
    pixels.assign((size_t)w * h, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double v = 4000;
            // Red sits on even rows and columns, blue on odd ones, and the other two sites of each
            // 2 x 2 cell stay green. With red_ev 1 a red pixel is 4000 * 0.5 = 2000 above black
            // and is stored as 4048.
            if (y % 2 == 0 && x % 2 == 0) v *= pow(2, -red_ev);
            if (y % 2 == 1 && x % 2 == 1) v *= pow(2, -blue_ev);
            pixels[(size_t)y * w + x] = (uint16_t)(2048 + lround(v));
        }
    describe_raw_frame(raw, pixels.data(), w, h, 0, 0);
    raw->black_level = 2048;
    raw->white_level = 60000;
}

// AsShotNeutral as a DNG reader sees it: writes the frame and asks exiftool.
std::vector<double> neutral_in_dng(raw_info_record* raw) {
    std::string dir = make_temp_dir("wbneutral");
    std::string path = dir + "/n.dng";
    reverse_bytes_order(raw->buffer, raw->frame_size);
    EXPECT_EQ(save_dng(path.c_str(), raw), 1);
    // With -n and -s3 exiftool prints bare numbers without tag name or formatting, which is what
    // the sscanf below expects.
    run_result r = run_program({"exiftool", "-n", "-s3", "-AsShotNeutral", path});
    // Neutrals are positive, so a component that fails to parse stays at -1 and also fails the
    // caller's comparison.
    std::vector<double> v(3, -1);
    EXPECT_EQ(sscanf(r.out.c_str(), "%lf %lf %lf", &v[0], &v[1], &v[2]), 3) << r.out << r.err;
    unlink(path.c_str());
    rmdir(dir.c_str());
    return v;
}

std::string line_for(double red, double blue, double T, double g, const char* label) {
    char buf[200];
    // The line shows neutrals, not gains: gains 2 and 4 print as 0.50 1 0.25. The temperature is
    // cut to whole kelvin, not rounded.
    snprintf(buf, sizeof buf, "AsShotNeutral   : %.2f 1 %.2f, %dK/g=%.2f (%s)\n", 1 / red, 1 / blue, (int)T, g,
             label);
    return buf;
}

class ChooseWb : public testing::Test {
protected:
    void SetUp() override {
        // Capturing keeps whatever adobe_coeff prints out of the test output. The colour data has
        // to be loaded before any conversion between gains and temperature.
        testing::internal::CaptureStdout();
        adobe_coeff("Canon", "EOS 5D Mark III", &t.frame.color);
        testing::internal::GetCapturedStdout();
        make_frame(raw, 1.0, 0.5);
    }
    stage_fixture t;
    // opt and raw refer into t, so t must stay declared before them: members are initialised in
    // declaration order.
    options_record& opt = t.options;
    raw_info_record* raw = &t.frame.raw;
    wb_multipliers chosen{0, 0, 0};
    // Returns the text printed by choose_white_balance and leaves its multipliers in chosen, so
    // check chosen only after this call.
    std::string choose() {
        testing::internal::CaptureStdout();
        chosen = choose_white_balance(&t.ctx);
        return testing::internal::GetCapturedStdout();
    }
};

} // namespace

TEST_F(ChooseWb, CustomMultipliersAreNormalisedReportedAndWritten) {
    // The skip comes first, so without exiftool even the checks that need no DNG are not run.
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool not installed";
    // Gains of a known temperature and tint, with green scaled to 3: the
    // report must find that temperature and tint again.
    double mul[3];
    // The half kelvin guards the truncated printout: the search back from gains is only good to
    // about 0.1 K, so an exact 6500 could return as 6499.95 and print 6499.
    kelvin_green_to_multipliers(&t.frame.color, 6500.5, 1.2, mul);
    opt.gray_wb = 0;
    opt.custom_wb[0] = (float)(3 * mul[0]);
    opt.custom_wb[1] = 3;
    opt.custom_wb[2] = (float)(3 * mul[2]);
    float red = opt.custom_wb[0] / opt.custom_wb[1], blue = opt.custom_wb[2] / opt.custom_wb[1];

    EXPECT_EQ(choose(), line_for(red, blue, 6500, 1.2, "custom"));
    EXPECT_FLOAT_EQ(chosen.red, red);
    EXPECT_EQ(chosen.green, 1.0f);
    EXPECT_FLOAT_EQ(chosen.blue, blue);
    // The option itself is only read.
    EXPECT_EQ(opt.custom_wb[1], 3.0f);

    std::vector<double> n = neutral_in_dng(raw);
    // The expectation repeats the writer's truncation to whole millionths, because a plain 1 / red
    // could miss the 1e-9 tolerance.
    EXPECT_NEAR(n[0], 1000000.0 / (int)(red * 1000000.0f), 1e-9);
    EXPECT_NEAR(n[1], 1.0, 1e-12);
    EXPECT_NEAR(n[2], 1000000.0 / (int)(blue * 1000000.0f), 1e-9);
}

TEST_F(ChooseWb, GrayMethodsSetNeutralAndCustomWb) {
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool not installed";
    struct Case {
        int mode;
        const char* label;
    } cases[] = {{1, "gray med"}, {2, "gray max"}};
    for (const Case& c : cases) {
        // Equal sevens would normalise to gains of 1, far from the measured red gain near 2, so
        // using them by mistake would show. They must also still be 7 afterwards.
        opt.custom_wb[0] = 7;
        opt.custom_wb[1] = 7;
        opt.custom_wb[2] = 7;
        opt.gray_wb = c.mode;
        float red, blue;
        // This direct call supplies the reference gains. choose() has to reproduce them bit for
        // bit, hence the exact comparisons below.
        white_balance_gray(&t.ctx, &red, &blue, c.mode);
        // Close to the cast of 1 EV red, 0.5 EV blue.
        EXPECT_NEAR(log2(red), 1.0, 0.06);
        EXPECT_NEAR(log2(blue), 0.5, 0.06);

        double mul[3] = {red, 1, blue}, T, g;
        multipliers_to_kelvin_green(&t.frame.color, mul, &T, &g);
        EXPECT_EQ(choose(), line_for(red, blue, T, g, c.label));
        EXPECT_EQ(chosen.red, red);
        EXPECT_EQ(chosen.green, 1.0f);
        EXPECT_EQ(chosen.blue, blue);
        EXPECT_EQ(opt.custom_wb[0], 7.0f);

        std::vector<double> n = neutral_in_dng(raw);
        EXPECT_NEAR(n[0], 1000000.0 / (int)(red * 1000000.0f), 1e-9);
        EXPECT_NEAR(n[2], 1000000.0 / (int)(blue * 1000000.0f), 1e-9);
    }
}

TEST_F(ChooseWb, ExifMethodLeavesTheNeutralForLater) {
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool not installed";
    // These gains differ from the custom ones in red only. If choose() wrote its own neutral, red
    // would read 1 / 2 = 0.5 instead of 1 / 1.25 = 0.8, while blue is 0.25 either way.
    wb_set_neutral(1.25f, 4.0f);
    opt.gray_wb = 0;
    opt.exif_wb = 1;
    opt.custom_wb[0] = 3;
    opt.custom_wb[1] = 1.5;
    opt.custom_wb[2] = 6;
    // The custom values 3, 1.5, 6 divided by their green.
    double mul[3] = {2, 1, 4}, T, g;
    multipliers_to_kelvin_green(&t.frame.color, mul, &T, &g);
    EXPECT_EQ(choose(), line_for(2, 4, T, g, "fixme"));
    EXPECT_EQ(chosen.red, 2.0f);
    EXPECT_EQ(chosen.green, 1.0f);
    EXPECT_EQ(chosen.blue, 4.0f);
    std::vector<double> n = neutral_in_dng(raw);
    EXPECT_NEAR(n[0], 0.8, 1e-9);
    EXPECT_NEAR(n[2], 0.25, 1e-9);
}

TEST_F(ChooseWb, NeutralIsTheReciprocalOfTruncatedMicroGains) {
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool not installed";
    // 1.0000009 x 10^6 truncates to 1000000, 1/3 x 10^6 to 333333: the
    // neutral is 1000000/1000000 and 1000000/333333.
    wb_set_neutral(1.0000009f, 1.0f / 3);
    std::vector<double> n = neutral_in_dng(raw);
    // Rounding instead of truncating would give 1000000/1000001, about 0.999999, and fail this
    // tolerance.
    EXPECT_NEAR(n[0], 1.0, 1e-12);
    EXPECT_NEAR(n[2], 3.000003, 1e-9);
}

TEST(CustomWbCheck, RejectsWhatWouldDivideByZeroOrOverflow) {
    // Limits apply to the ratios to green, not to the raw values: 0.5, 3, 900 passes with about
    // 0.167 and 300, while 1, 1e-9, 1 fails because its ratios reach 1e9.
    struct Case {
        float r, g, b;
        int bad;
    } cases[] = {
        {2, 1, 2, 0},           {1, 1, 1, 0},         {0.5f, 3, 900, 0},    {0, 1, 2, 1},
        {2, 0, 2, 1},           {2, 1, 0, 1},         {-2, 1, 2, 1},        {2, -1, 2, 1},
        {NAN, 1, 2, 1},         {2, INFINITY, 2, 1},  {2, 1, -INFINITY, 1}, {1, 1e-9f, 1, 1},
        {1e-7f, 1, 1, 1},       {5000, 1, 1, 1},
    };
    for (const Case& c : cases) {
        options_record opt;
        opt.custom_wb[0] = c.r;
        opt.custom_wb[1] = c.g;
        opt.custom_wb[2] = c.b;
        testing::internal::CaptureStdout();
        int bad = validate_custom_wb(&opt);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(bad, c.bad) << c.r << "," << c.g << "," << c.b;
        if (c.bad) {
            // A rejection prints exactly one line, and accepted values print nothing.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
    // Only green is changed here, so the 2s in the expected message are the option defaults for
    // red and blue.
    options_record opt;
    opt.custom_wb[1] = 0;
    testing::internal::CaptureStdout();
    validate_custom_wb(&opt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid white balance multipliers 2,0,2: they must be positive and finite, "
              "with red/green and blue/green between 0.000001 and 2000\n");
}

TEST_F(ChooseWb, UncheckedBadMultipliersFallBackToTheDefaults) {
    // Should the option-time check be skipped, nothing is divided by zero:
    // the defaults 2, 1, 2 stand in.
    opt.gray_wb = 0;
    opt.custom_wb[0] = 2;
    opt.custom_wb[1] = 0;
    opt.custom_wb[2] = 2;
    double mul[3] = {2, 1, 2}, T, g;
    multipliers_to_kelvin_green(&t.frame.color, mul, &T, &g);
    // The substituted gains are still reported under the custom label.
    EXPECT_EQ(choose(), line_for(2, 2, T, g, "custom"));
    EXPECT_EQ(chosen.red, 2.0f);
    EXPECT_EQ(chosen.green, 1.0f);
    EXPECT_EQ(chosen.blue, 2.0f);
}

TEST_F(ChooseWb, ExifStepDoesNothingWithoutExifWb) {
    opt.exif_wb = 0;
    testing::internal::CaptureStdout();
    // The reader is passed in as a callback, so the test can prove that it is never called when
    // exif_wb is 0.
    white_balance_from_exif(&opt, "/nonexistent/file.CR2",
                            [](const char*, float*, float*) { ADD_FAILURE() << "the reader must not run"; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
