// Exposure matching on hand-built 20-bit frames with an exactly known ratio.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "raw/raw.h"
#include "support/frames.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

const int black14 = 2048;
const int black20 = black14 * 64;

// A 20-bit working frame as the conversion leaves it, with the frame state
// and context the stage runs on (default options, recording sink).
struct frame20 {
    std::vector<int32_t> data;
    int w, h;
    stage_fixture st;
    iso_levels_record& levels = st.frame.levels;
    int32_t* bright_phase = st.frame.is_bright;
    frame20(int w_, int h_, int left, int top) : data((size_t)w_ * h_, 0), w(w_), h(h_) {
        describe_raw_frame(&st.frame.raw, data.data(), w, h, left, top);
        st.frame.raw.black_level = black20;
        st.frame.raw.white_level = 15000 * 64;
        levels.white_dark = 15000;
        levels.white_bright = 13500;
        double noise[4] = {4, 4, 8, 8};
        memcpy(levels.noise, noise, sizeof noise);
        levels.noise_min = 4 * 64;
        levels.noise_min_ev = 8;
        levels.noise_max_ev = 9;
    }
    // scene: 14-bit units above black seen by the dark exposure.
    void fill(const char* pattern, double ratio, const std::function<double(int, int)>& scene) {
        for (int p = 0; p < 4; p++) bright_phase[p] = pattern[p] == 'B';
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                double s = scene(x, y) * (bright_phase[y & 3] ? ratio : 1);
                double v = black14 + s;
                if (v > 16383) v = 16383;
                data[(size_t)y * w + x] = (int32_t)std::lround(v * 64);
            }
    }
    int32_t at(int x, int y) const { return data[(size_t)y * w + x]; }
    int match() { return match_exposures(&st.ctx); }
};

// Smooth scene, linear along the rows so that the mean of the rows two above
// and two below is the scene of the row itself.
double ramp(int x, int y) { return 30 + 0.9 * x + 1.3 * y; }

double parse_after(const std::string& out, const char* label) {
    size_t at = out.find(label);
    if (at == std::string::npos) return NAN;
    return atof(out.c_str() + at + strlen(label));
}

// -------------------------------------------------------------------------
// Noise-free frames with an exact ratio. Three fifths of the columns are a
// flat field at 100 units (which holds both medians), the rest a ramp from
// there up to a bright level of 10000 units, rising slowly down each column
// (linear, so the mean of the rows two above and below is exact) and from
// column to column.
//
// Every candidate line passes through the medians, and a pair counts when
// its dark value is within 49 (16-bit units) of the line. Without noise all
// pairs fit over a small range of slopes, a little steeper than the true
// one; of equal scores the smaller ISO difference wins. The result thus lies
// at or below the truth, by at most the slope change that moves the fit
// pairs (at least 90 % of the dark span above the flat field) by 49 units.

struct ratio_case {
    const char* pattern;
    double ev;
};

double flat_and_ramp(int x, int y, int w, int h, double ratio) {
    const int x0 = w * 3 / 5;
    const double low = 100, top = 10000 / ratio;
    if (x < x0) return low;
    return low + (top - low) * ((double)(x - x0) * h + y) / ((double)(w - x0) * h);
}

double plateau_bound(double ratio) {
    const double span16 = 4 * 0.9 * (10000 / ratio - 100);
    return std::log2(1 + 49 / span16) + 0.002;
}

class MatchRatio : public ::testing::TestWithParam<ratio_case> {};

TEST_P(MatchRatio, FindsTheRatioAndMatchesTheExposures) {
    const ratio_case c = GetParam();
    const double ratio = std::pow(2.0, c.ev);
    frame20 f(300, 240, 20, 12);
    f.fill(c.pattern, ratio, [&](int x, int y) { return flat_and_ramp(x, y, 300, 240, ratio); });
    std::vector<int32_t> before = f.data;
    int ok = -1;
    std::string out = capture_stdout([&] { ok = f.match(); });
    ASSERT_EQ(ok, 1) << out;

    const double ev = f.levels.ev_difference;
    EXPECT_LE(ev, c.ev + 1e-9) << out;
    EXPECT_GE(ev, c.ev - plateau_bound(ratio)) << out;
    EXPECT_DOUBLE_EQ(f.levels.slope, std::pow(2.0, -ev));
    EXPECT_NEAR(parse_after(out, "ISO difference  : "), ev, 0.0051);
    char line[100];
    snprintf(line, sizeof line, "ISO difference  : %.2f EV (%d)\n", ev, (int)std::lround(ratio * 100 * std::pow(2.0, ev - c.ev)));
    EXPECT_EQ(out.rfind(line, 0), 0u) << out;

    // The line runs through the flat field: b = 400 - a * 400 * ratio.
    const double slope_error = f.levels.slope * ratio - 1;
    EXPECT_NEAR(f.levels.black_delta, 400 * -slope_error, 4.0);

    // From here on both exposures share the dark scale: a bright sample holds
    // the value a dark sample would have at the same point, up to the slope
    // error, and dark samples only move by the offset correction.
    const double b20 = f.levels.black_delta * 16;
    for (int y = 0; y < f.h; y++)
        for (int x = 0; x < f.w; x++) {
            const double dark_scene = flat_and_ramp(x, y, 300, 240, ratio) * 64;
            const size_t i = (size_t)y * f.w + x;
            if (f.bright_phase[y & 3]) {
                double expected = black20 + dark_scene + b20 * f.levels.slope;
                ASSERT_NEAR(f.at(x, y), expected, std::abs(slope_error) * dark_scene + 2) << x << " " << y;
            } else {
                ASSERT_NEAR(f.at(x, y), before[i] - b20 + b20 * f.levels.slope, 1.0) << x << " " << y;
            }
        }

    EXPECT_EQ(f.levels.white_min, 13500 * 64);
    EXPECT_NEAR(f.levels.bright_clip, ((13500 * 64 - black20) + b20) * f.levels.slope + black20, 1.0);
    EXPECT_NEAR(f.levels.bright_clip, (13500 * 64 - black20) / ratio + black20,
                (13500 * 64 - black20) / ratio * (std::abs(slope_error) + 0.01));
}

INSTANTIATE_TEST_SUITE_P(Ratios, MatchRatio,
                         ::testing::Values(ratio_case{"BBdd", 3}, ratio_case{"dBBd", 1}, ratio_case{"ddBB", 2},
                                           ratio_case{"BddB", 4}, ratio_case{"BBdd", 0.5},
                                           ratio_case{"ddBB", 5.5}));

TEST(MatchReport, ExactLines) {
    frame20 f(300, 240, 20, 12);
    f.fill("BBdd", 8, [](int x, int y) { return flat_and_ramp(x, y, 300, 240, 8); });
    std::string out = capture_stdout([&] { EXPECT_EQ(f.match(), 1); });
    const double ev = f.levels.ev_difference;
    ASSERT_NEAR(ev, 3, plateau_bound(8));
    // White 15000 and 13500 on black 2048 (20-bit: 960000, 864000, 131072),
    // noise 4 .. 8 (log2 + 6 = 8 and 9): 19.661 - 8 and 19.483 - 9.
    char expected[400];
    snprintf(expected, sizeof expected,
             "ISO difference  : %.2f EV (%d)\nBlack delta     : %.2f\n"
             "Dynamic range   : 11.66 (+) 10.48 => %.02f EV (in theory)\n",
             ev, (int)std::lround(std::pow(2.0, ev) * 100), f.levels.black_delta * 0.25,
             ev + std::log2(864000.0 - 131072) - 9);
    EXPECT_EQ(out, expected);
    EXPECT_NEAR(f.levels.dr_dark, std::log2(960000.0 - 131072) - 8, 1e-12);
}

// Rejections: a ratio below 1.2, equal exposures, and a frame without any
// unclipped bright sample.
TEST(MatchReject, RatioBelowThresholdAndNoFit) {
    struct {
        const char* name;
        double ratio;
        bool clipped;
    } cases[] = {{"ratio 1.1", 1.1, false}, {"ratio 1", 1.0, false}, {"clipped", 8, true}};
    for (auto c : cases) {
        frame20 f(120, 100, 20, 12);
        f.fill("BBdd", c.ratio, [&](int x, int y) { return c.clipped ? 20000.0 : ramp(x, y); });
        int ok = -1;
        std::string out = capture_stdout([&] { ok = f.match(); });
        EXPECT_EQ(ok, 0) << c.name;
        EXPECT_EQ(out, "Doesn't look like interlaced ISO\n") << c.name;
    }
    // A ratio of 1.5 is accepted.
    frame20 f(120, 100, 20, 12);
    f.fill("BBdd", 1.5, [](int x, int y) { return flat_and_ramp(x, y, 120, 100, 1.5); });
    std::string out = capture_stdout([&] { EXPECT_EQ(f.match(), 1); });
    EXPECT_EQ(out.rfind("ISO difference  : 0.5", 0), 0u) << out;
}

TEST(MatchApply, ZeroSamplesStayZero) {
    frame20 f(200, 160, 20, 12);
    f.fill("ddBB", 4, [](int x, int y) { return ramp(x, y); });
    // Zeros on both kinds of rows, away from the sampling grid's partners.
    for (int x = 1; x < 200; x += 3) {
        f.data[(size_t)1 * 200 + x] = 0;    // phase 1, dark
        f.data[(size_t)158 * 200 + x] = 0;  // phase 2, bright
    }
    std::string out = capture_stdout([&] { EXPECT_EQ(f.match(), 1); });
    for (int x = 1; x < 200; x += 3) {
        EXPECT_EQ(f.at(x, 1), 0);
        EXPECT_EQ(f.at(x, 158), 0);
    }
    EXPECT_NE(f.at(2, 158), 0);
}

// Every sample of the frame, with the fit the stage recorded: bright rows
// scaled by a around black, both kinds shifted by b, the result truncated
// toward zero (never rounded) and clamped. The frame's samples are chosen so
// that many land on fractional values of both signs of the fraction.
TEST(MatchApply, RescaleTruncatesEverySample) {
    for (const char* pattern : {"BBdd", "dBBd"}) {
        frame20 f(300, 240, 20, 12);
        f.fill(pattern, 8, [](int x, int y) { return flat_and_ramp(x, y, 300, 240, 8); });
        // Odd 20-bit offsets so that the scaled values are not multiples of
        // the 64 of the 14-bit grid; a clipped and a zero sample.
        for (size_t i = 0; i < f.data.size(); i++) f.data[i] += (int32_t)(i % 37);
        f.data[5 * 300 + 7] = 1048575;
        f.data[6 * 300 + 7] = 0;
        const std::vector<int32_t> before = f.data;
        capture_stdout([&] { EXPECT_EQ(f.match(), 1); });
        const double a = f.levels.slope, b16 = f.levels.black_delta * 16;
        ASSERT_GT(a, 0.1);
        ASSERT_LT(a, 0.2);
        int fractional = 0;
        for (int y = 0; y < f.h; y++)
            for (int x = 0; x < f.w; x++) {
                const int32_t v = before[(size_t)y * f.w + x];
                int64_t want = 0;
                if (v != 0) {
                    const double t = f.bright_phase[y & 3] ? (v - black20) * a + black20 : v - b16;
                    const double nv = t + b16 * a;
                    if (nv - std::floor(nv) > 0.5) fractional++;
                    want = nv < 0 ? 0 : (int64_t)std::floor(nv);
                    if (want > 1048575) want = 1048575;
                }
                ASSERT_EQ(f.at(x, y), want) << pattern << " " << x << " " << y;
            }
        // Rounding would have moved every one of these up by one.
        EXPECT_GT(fractional, 1000);
    }
}

// The fit's grid covers every third row from two below the active area's
// top up to the last one that has two rows below it. Here only the last
// grid row is unclipped (all other rows saturated), so the fit exists only
// if that row is sampled, and then finds the scene's ratio. Tops of 41, 42
// and 44 rows and three heights give every remainder of the grid's span.
TEST(MatchGrid, LastGridRowIsSampledForEveryTop) {
    const double ratio = 4;
    for (int top : {41, 42, 44}) {
        for (int h : {120, 121, 122}) {
            SCOPED_TRACE("top " + std::to_string(top) + ", height " + std::to_string(h));
            // The grid as a plain loop: y = top + 2, top + 5, ... while y < h - 2.
            int last = -1;
            for (int y = top + 2; y < h - 2; y += 3) last = y;
            ASSERT_GT(last, 0);
            // A wide frame: the one row's grid points give the fit enough
            // pairs between the 98th and the 99.9th percentile.
            frame20 f(3000, h, 0, top);
            f.fill("BBdd", ratio, [&](int x, int y) {
                bool open = y == last || y == last - 2 || y == last + 2;
                return open ? 40.0 + 0.8 * x : 20000.0;
            });
            int ok = 0;
            capture_stdout([&] { ok = f.match(); });
            EXPECT_EQ(ok, 1);
            if (ok) {
                EXPECT_NEAR(1 / f.levels.slope, ratio, 0.05);
            }
        }
    }
}

// The sample grid, the percentiles and the plot never reach outside the
// frame, whatever its size (run under the sanitizer build).
TEST(MatchApply, SmallAndOddFrames) {
    for (int plot = 0; plot < 2; plot++) {
        scoped_temp_cwd cwd("match-small");
        for (int h : {1, 2, 3, 4, 5, 6, 7, 9, 11, 12, 13, 14, 17, 24})
            for (int w : {1, 2, 3, 5, 8, 13}) {
                for (int top : {0, h / 2, h - 1}) {
                    frame20 f(w, h, w / 2, top);
                    f.fill("BddB", 8, [](int x, int y) { return ramp(x, y); });
                    f.st.options.plot_iso_curve = plot;
                    std::string out = capture_stdout([&] { f.match(); });
                    EXPECT_FALSE(out.empty());
                }
            }
    }
}

// -------------------------------------------------------------------------
// iso-curve.m: the "Linear fit" line, the script's text, an Octave run that
// leaves the PNG, and a converted frame identical to the one without plot,
// the shared dither sequence included.

TEST(MatchPlot, ScriptTextOctaveRunAndUnchangedResult) {
    fast_randn_init();
    std::vector<float> table(1024);
    for (auto& v : table) v = fast_randn05();

    frame20 plain(300, 240, 20, 12);
    plain.fill("dBBd", 4, [](int x, int y) { return ramp(x, y) * 2; });
    std::string plain_out = capture_stdout([&] { EXPECT_EQ(plain.match(), 1); });
    iso_levels_record plain_levels = plain.levels;

    // The dither position as it is now: the next value is table[0].
    auto same_bits = [](float a, float b) { return memcmp(&a, &b, sizeof a) == 0; };
    EXPECT_TRUE(same_bits(fast_randn05(), table[0]));

    std::optional<scoped_temp_cwd> cwd(std::in_place, "iso-curve");
    std::string dir = cwd->dir;
    frame20 plotted(300, 240, 20, 12);
    plotted.fill("dBBd", 4, [](int x, int y) { return ramp(x, y) * 2; });
    plotted.st.options.plot_iso_curve = 1;
    std::string plot_out = capture_stdout([&] { EXPECT_EQ(plotted.match(), 1); });
    cwd.reset();

    // Same result, same dither position (next is table[1]).
    EXPECT_EQ(plotted.data, plain.data);
    EXPECT_EQ(0, memcmp(&plain_levels, &plotted.levels, sizeof plain_levels));
    EXPECT_EQ(plain_levels.slope, plotted.levels.slope);
    for (int i = 1; i <= 4; i++) EXPECT_TRUE(same_bits(fast_randn05(), table[i])) << i;

    char fit[120];
    snprintf(fit, sizeof fit, "Linear fit      : y = %f*x + %f\n", plain_levels.slope, plain_levels.black_delta);
    EXPECT_EQ(plot_out, fit + plain_out);
    EXPECT_EQ(plotted.st.record.scripts, std::vector<std::string>{"iso-curve.m"});
    EXPECT_TRUE(plain.st.record.scripts.empty());

    std::string text = read_file(dir + "/iso-curve.m");
    char head[200];
    // limit: clip16 = 13500 * 4 - 2048 * 4 = 45808, times 0.95.
    snprintf(head, sizeof head, "a = %g\nb = %g\nclip = %d\ndata = [\n", plain_levels.slope, plain_levels.black_delta,
             (int)(45808 * 0.95));
    ASSERT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 200);
    size_t data_end = text.find("];\n");
    ASSERT_NE(data_end, std::string::npos);
    std::string data = text.substr(strlen(head), data_end - strlen(head));
    int lines = 0;
    for (size_t pos = 0; pos < data.size();) {
        size_t nl = data.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        double bv = 0, dv = 0;
        ASSERT_EQ(sscanf(data.c_str() + pos, "    %lf %lf;", &bv, &dv), 2);
        ASSERT_EQ(data[nl - 1], ';');
        // Only unclipped points are drawn (plus a jitter below 3 units).
        if (std::isfinite(bv)) {
            ASSERT_LT(bv, 45808 + 3);
        }
        lines++;
        pos = nl + 1;
    }
    EXPECT_EQ(lines, 50000);

    std::string rest = text.substr(data_end);
    ASSERT_EQ(rest.rfind("];\nbps = [ ", 0), 0u);
    size_t dps = rest.find("];\ndps = [ ");
    ASSERT_NE(dps, std::string::npos);
    int count = 0;
    for (size_t i = 11; i < dps; i++) count += rest[i] == ' ';
    EXPECT_EQ(count, 200);
    size_t after_dps = rest.find("];\n", dps + 3);
    ASSERT_NE(after_dps, std::string::npos);
    std::string tail = rest.substr(after_dps);
    int p98 = 0, p999 = 0, mb = 0, md = 0;
    ASSERT_EQ(sscanf(strstr(tail.c_str(), "hi = "), "hi = bright > %d & bright < %d;", &p98, &p999), 2);
    ASSERT_EQ(sscanf(strstr(tail.c_str(), "plot(["), "plot([%d 0]*a+b, [%d 0]", &mb, &md), 2);
    EXPECT_LT(p98, p999);
    char expected_tail[2000];
    snprintf(expected_tail, sizeof expected_tail,
             "];\n"
             "bright = data(:,1);\n"
             "brightd = data(:,1)*a+b;\n"
             "dark = data(:,2);\n"
             "hi = bright > %d & bright < %d;\n"
             "plot(brightd, dark, 'o', 'markersize', 0.1, brightd(hi), dark(hi), 'og', 'markersize', 0.1, brightd, "
             "brightd, 'or', 'markersize', 1); hold on;\n"
             "axis auto; set(gca,'xscale','log'); set(gca,'yscale','log'); axis tight;\n"
             "plot(bps*a+b, dps, 'm', 'linewidth', 2, bps(round(1:9.99:end))*a+b, dps(round(1:9.99:end)), 'om', "
             "'markersize', 3, 'linewidth', 6);\n"
             "plot([%d %d]*a+b, [%d %d], 'or', 'markersize', 3, 'linewidth', 8);\n"
             "print -dpng iso-curve.png\n",
             p98, p999, mb, 0, md, 0);
    EXPECT_EQ(tail, expected_tail);
    // The medians lie on the fitted line.
    EXPECT_NEAR(md, mb * plain_levels.slope + plain_levels.black_delta, 1e-6);

    if (!have_program("octave")) GTEST_SKIP() << "octave not installed";
    run_result r = run_program({"octave", "--no-gui", "--no-window-system", "-q", "iso-curve.m"}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(file_exists(dir + "/iso-curve.png")) << r.out << r.err;
}

}  // namespace
