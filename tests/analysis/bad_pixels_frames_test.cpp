// Hot/cold pixel fix and horizontal stripe fix on generated frames taken
// through the analysis in the driver's order, and the options that switch
// the two stages in the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/bad_pixels.h"
#include "driver/convert.h"
#include "framegen.h"
#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/interpolate.h"
#include "reconstruct/stage_images.h"
#include "support/frames.h"
#include "support/recording_sink.h"
#include "support/test_support.h"

namespace {

// One frame on its way through the per-file sequence, with a frame state,
// options and a recording sink of its own.
struct frame_run {
    options_record options;
    frame_state state{};
    recorded_diagnostics record;
    diagnostics_sink sink = recording_sink(&record);
    stage_context ctx = make_context(&options, &sink, &state);
    framegen_truth truth;
    uint16_t* frame = nullptr;   // decoded-frame stand-in, owned here
    int32_t* working = nullptr;  // 20-bit working buffer, owned here
    int w = 0, h = 0;
    std::string log;

    ~frame_run() {
        free_stage_images(&state.images);
        free(working);
        free(frame);
    }
    int32_t* px() const { return working; }
    int32_t& at(int x, int y) { return working[(size_t)y * w + x]; }
};

// Decoding stand-in, an optional edit of the 14-bit frame, then the analysis
// up to exposure matching exactly as the driver runs it.
bool run_to_matching(const framegen_params& p, frame_run& r,
                     const std::function<void(uint16_t*, const framegen_truth&)>& edit14 = nullptr) {
    r.frame = framegen_fill_raw_info(&p, &r.truth, &r.state.raw);
    if (!r.frame) return false;
    if (edit14) edit14(r.frame, r.truth);
    testing::internal::CaptureStdout();
    analysis_state a;
    bool ok = analyse_frame(&r.ctx, &a);
    r.working = a.working;
    r.log = testing::internal::GetCapturedStdout();
    r.w = r.ctx.frame->raw.width;
    r.h = r.ctx.frame->raw.height;
    return ok;
}

int color_class(int x, int y) {
    if (!(x & 1) && !(y & 1)) return 0;
    if ((x & 1) && (y & 1)) return 2;
    return 1;
}

// Same-colour, same-exposure values of the 9 x 9 window around (x, y),
// centre excluded: the neighbourhood the stage compares a pixel with.
std::vector<int32_t> neighbours(const int32_t* is_bright, const std::vector<int32_t>& img, int w, int x, int y) {
    std::vector<int32_t> out;
    for (int dy = -4; dy <= 4; dy++) {
        if (is_bright[(y + dy) & 3] != is_bright[y & 3]) continue;
        for (int dx = -4; dx <= 4; dx++) {
            if (dx == 0 && dy == 0) continue;
            if (color_class(x + dx, y + dy) != color_class(x, y)) continue;
            out.push_back(img[(size_t)(y + dy) * w + x + dx] & 0xFFFFF);
        }
    }
    return out;
}

int32_t third_largest(std::vector<int32_t> v) {
    std::sort(v.begin(), v.end(), std::greater<int32_t>());
    return v[2];
}

int32_t upper_median(std::vector<int32_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int32_t max_of(const std::vector<int32_t>& v) { return *std::max_element(v.begin(), v.end()); }
int32_t min_of(const std::vector<int32_t>& v) { return *std::min_element(v.begin(), v.end()); }

// First patch (in truth order) whose green level lies in [lo, hi) dark DN.
const framegen_patch* patch_with_green(const framegen_truth& t, double lo, double hi, int skip = 0) {
    for (int i = 0; i < t.patch_count; i++)
        if (t.patches[i].rgb[1] >= lo && t.patches[i].rgb[1] < hi && skip-- == 0) return &t.patches[i];
    return nullptr;
}

// A site of the wanted colour on a row of the wanted exposure, at or just
// below/right of (x, y).
struct site {
    int x, y;
};
site site_near(const int32_t* is_bright, int x, int y, bool bright_row, int color) {
    while (is_bright[y & 3] != (int)bright_row || (color == 0 && (y & 1)) || (color == 2 && !(y & 1))) y++;
    while (color_class(x, y) != color) x++;
    return {x, y};
}

struct injection {
    const char* what;
    site s;
    int32_t value;
    enum { hot, cold, bright_row_hot, near_black_point } kind;
};

class BadPixelFrame : public testing::Test {
  protected:
    frame_run r;
    std::vector<injection> inj;
    std::vector<int32_t> injected;  // working buffer after the injection
    int32_t black = 0, n = 0;

    void SetUp() override {
        framegen_params p = framegen_default_params();
        p.width = 480;
        p.height = 320;
        p.scene = framegen_scene_patches;
        p.seed = 11;
        ASSERT_TRUE(run_to_matching(p, r)) << r.log;
        black = r.ctx.frame->raw.black_level;
        n = (int32_t)r.ctx.frame->levels.noise_min;

        // Mid-grey patches for the hot and cold pixels; a near-black one for
        // the isolated bright point. Spots sit 9 or more pixels inside the
        // patches and 10 or more apart, so every window is uniform.
        const framegen_patch* a = patch_with_green(r.truth, 400, 1000);
        const framegen_patch* b = patch_with_green(r.truth, 400, 1000, 1);
        const framegen_patch* c = patch_with_green(r.truth, 0, 5);
        ASSERT_TRUE(a && b && c);
        const int32_t cold_value = black - 8 * n - 300 * 64;
        ASSERT_GT(cold_value, 0);
        auto hot_value = [&](site s) {
            std::vector<int32_t> nb = neighbours(r.state.is_bright,
                                                 std::vector<int32_t>(r.px(), r.px() + (size_t)r.w * r.h), r.w, s.x, s.y);
            return black + 16 * (upper_median(nb) - black);  // 4 EV above the neighbourhood
        };
        auto add = [&](const char* what, const framegen_patch* pt, int dx, int dy, bool bright_row, int color,
                       int kind) {
            site s = site_near(r.state.is_bright, pt->x0 + dx, pt->y0 + dy, bright_row, color);
            ASSERT_LE(s.x + 9, pt->x1);
            ASSERT_LE(s.y + 9, pt->y1);
            int32_t v = kind == injection::cold ? cold_value
                        : kind == injection::near_black_point ? black + 400 * 64
                                                              : hot_value(s);
            inj.push_back({what, s, v, (decltype(injection::kind))kind});
        };
        add("hot, dark row, red", a, 9, 9, false, 0, injection::hot);
        add("hot, dark row, green", a, 22, 24, false, 1, injection::hot);
        add("cold, bright row, blue", a, 9, 40, true, 2, injection::cold);
        add("hot, dark row, blue", b, 9, 9, false, 2, injection::hot);
        add("cold, dark row, green", b, 22, 24, false, 1, injection::cold);
        add("cold, bright row, red", b, 9, 40, true, 0, injection::cold);
        add("bright-row pixel 4 EV up", b, 24, 44, true, 1, injection::bright_row_hot);
        add("bright point near black", c, 12, 12, false, 1, injection::near_black_point);
        add("cold, dark row, near black", c, 12, 36, false, 0, injection::cold);
        for (const injection& i : inj) r.at(i.s.x, i.s.y) = i.value;
        injected.assign(r.px(), r.px() + (size_t)r.w * r.h);

        // The near-black spot really is near black: its brightest neighbour
        // is within 8 noise units of black.
        for (const injection& i : inj)
            if (i.kind == injection::near_black_point) {
                ASSERT_LE(max_of(neighbours(r.state.is_bright, injected, r.w, i.s.x, i.s.y)), black + 8 * n);
            }
    }

    std::string run_stage() {
        std::copy(injected.begin(), injected.end(), r.px());
        r.ctx.frame->raw.buffer = r.px();
        testing::internal::CaptureStdout();
        find_and_fix_bad_pixels(&r.ctx);
        return testing::internal::GetCapturedStdout();
    }

    bool is_injected(int x, int y) const {
        for (const injection& i : inj)
            if (i.s.x == x && i.s.y == y) return true;
        return false;
    }
};

TEST_F(BadPixelFrame, NormalModeFindsExactlyTheInjectedPixels) {
    std::string out = run_stage();
    EXPECT_EQ(out, "Looking for hot/cold pixels...\nHot pixels      : 3\nCold pixels     : 4\n");
    for (const injection& i : inj) {
        std::vector<int32_t> nb = neighbours(r.state.is_bright, injected, r.w, i.s.x, i.s.y);
        int32_t got = r.at(i.s.x, i.s.y);
        switch (i.kind) {
        case injection::hot:
            EXPECT_EQ(got, third_largest(nb)) << i.what;
            break;
        case injection::cold:
            EXPECT_EQ(got, upper_median(nb)) << i.what;
            EXPECT_GE(got, min_of(nb)) << i.what;
            break;
        case injection::bright_row_hot:
        case injection::near_black_point:
            EXPECT_EQ(got, i.value) << i.what << " must be left alone";
            break;
        }
    }
    for (int y = 0; y < r.h; y++)
        for (int x = 0; x < r.w; x++)
            if (!is_injected(x, y)) {
                ASSERT_EQ(r.at(x, y), injected[(size_t)y * r.w + x]) << x << "," << y;
            }
}

TEST_F(BadPixelFrame, AggressiveModeAlsoTakesTheNearBlackPoint) {
    r.options.fix_bad_pixels = 2;
    std::string out = run_stage();
    // Noise in the near-black patches is caught too, so only the lower bound
    // on the count is known.
    int hot = 0, cold = 0;
    ASSERT_EQ(sscanf(out.c_str(), "Looking for hot/cold pixels...\nHot pixels      : %d\nCold pixels     : %d", &hot,
                     &cold),
              2)
        << out;
    EXPECT_GE(hot, 4);
    EXPECT_EQ(cold, 4);
    for (const injection& i : inj) {
        std::vector<int32_t> nb = neighbours(r.state.is_bright, injected, r.w, i.s.x, i.s.y);
        int32_t got = r.at(i.s.x, i.s.y);
        if (i.kind == injection::bright_row_hot)
            EXPECT_EQ(got, i.value) << i.what;
        else if (i.kind == injection::cold)
            // Taken from the neighbours as they were, although some of them
            // are replaced as well in this mode.
            EXPECT_EQ(got, upper_median(nb)) << i.what;
        else
            EXPECT_EQ(got, third_largest(nb)) << i.what;
    }
}

TEST_F(BadPixelFrame, BlackBadPixMarksExactlyTheDetectedPixels) {
    r.options.debug_bad_pixels = 1;
    std::string out = run_stage();
    EXPECT_EQ(out, "Looking for hot/cold pixels...\nHot pixels      : 3\nCold pixels     : 4\n");
    for (const injection& i : inj) {
        bool found = i.kind == injection::hot || i.kind == injection::cold;
        EXPECT_EQ(r.at(i.s.x, i.s.y), found ? black : i.value) << i.what;
    }
    for (int y = 0; y < r.h; y++)
        for (int x = 0; x < r.w; x++)
            if (!is_injected(x, y)) {
                ASSERT_EQ(r.at(x, y), injected[(size_t)y * r.w + x]) << x << "," << y;
            }
}

// Stripes: the dark rows of the rendered frame get an offset per dark row
// pair inside the active area (the masked border keeps the true black, so
// the black-level stage cannot remove it).


// Per-row means of the green sites of a patch (less a 4-pixel margin) of an
// image, or of the difference of two images. Green only: red/green and
// green/blue rows differ in level on a grey patch, which would otherwise
// count as a stripe.
std::vector<double> row_means(const std::vector<int32_t>& image, const std::vector<int32_t>* minus, int w,
                              const framegen_patch& pt) {
    const int margin = 4;
    std::vector<double> means;
    for (int y = pt.y0 + margin; y < pt.y1 - margin; y++) {
        double sum = 0;
        int count = 0;
        for (int x = pt.x0 + margin; x < pt.x1 - margin; x++)
            if (color_class(x, y) == 1) {
                size_t i = (size_t)y * w + x;
                sum += image[i] - (minus ? (*minus)[i] : 0);
                count++;
            }
        means.push_back(sum / count);
    }
    return means;
}

// Standard deviation of the per-row means.
double row_spread(const std::vector<int32_t>& image, const std::vector<int32_t>* minus, int w,
                  const framegen_patch& pt) {
    std::vector<double> means = row_means(image, minus, w, pt);
    double mean = 0;
    for (double m : means) mean += m;
    mean /= means.size();
    double var = 0;
    for (double m : means) var += (m - mean) * (m - mean);
    return sqrt(var / (means.size() - 1));
}

struct stripe_run {
    int w = 0;
    framegen_patch patch{};
    std::vector<int32_t> before, after;  // dark image around the stripe fix
};

// The frame through mean23 interpolation and the stripe fix; stripe_dn = 0
// leaves it as rendered. Same seed either way, so the two frames differ only
// by the offsets.
void run_stripes(int stripe_dn, stripe_run& res) {
    framegen_params p = framegen_default_params();
    p.width = 1200;
    p.height = 400;
    p.scene = framegen_scene_patches;
    p.seed = 5;
    frame_run r;
    auto add_stripes = [&](uint16_t* f, const framegen_truth& t) {
        uint32_t rng = 12345;
        for (int y0 = 0; y0 < t.height; y0 += 4) {
            rng = rng * 1103515245u + 12345u;
            int offset = (int)((rng >> 16) % (2 * stripe_dn + 1)) - stripe_dn;
            for (int y = y0; y < y0 + 4 && y < t.height; y++) {
                if (y < t.top || t.frame_is_bright[y & 3]) continue;
                for (int x = t.left; x < t.width; x++) {
                    int v = f[(size_t)y * t.width + x] + offset;
                    f[(size_t)y * t.width + x] = (uint16_t)std::clamp(v, 0, 16383);
                }
            }
        }
    };
    ASSERT_TRUE(run_to_matching(p, r, add_stripes)) << r.log;
    // A patch of the third patch row: every row through it lies in the
    // shadows across the whole active width, so the fix can measure it.
    const framegen_patch* pt = patch_with_green(r.truth, 50, 100);
    ASSERT_NE(pt, nullptr);
    res.w = r.w;
    res.patch = *pt;
    testing::internal::CaptureStdout();
    interpolate_mean23(&r.state);
    testing::internal::GetCapturedStdout();
    const int32_t* dark_image = r.ctx.frame->images.dark;
    res.before.assign(dark_image, dark_image + (size_t)r.w * r.h);
    testing::internal::CaptureStdout();
    horizontal_stripe_fix(&r.ctx.frame->raw, r.ctx.frame->images.dark, r.ctx.frame->images.bright);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Horizontal stripe fix...\n");
    res.after.assign(dark_image, dark_image + (size_t)r.w * r.h);
}

TEST(StripeFrame, PerRowDarkOffsetsAreRemoved) {
    stripe_run striped, clean;
    run_stripes(6, striped);
    run_stripes(0, clean);
    const framegen_patch& pt = striped.patch;
    const int w = striped.w;
    double s_before = row_spread(striped.before, nullptr, w, pt);
    double s_after = row_spread(striped.after, nullptr, w, pt);
    double c_before = row_spread(clean.before, nullptr, w, pt);
    double c_after = row_spread(clean.after, nullptr, w, pt);
    // The stripes alone: the striped frame less the clean one, each at the
    // same point of the sequence (the fix also moves the clean rows by the
    // small median of their noise).
    double stripes_before = row_spread(striped.before, &clean.before, w, pt);
    double stripes_after = row_spread(striped.after, &clean.after, w, pt);
    printf("row-to-row spread of a flat dark patch (green sites), 20-bit units (64 per 14-bit DN):\n"
           "  striped frame:         %.1f before, %.1f after the fix\n"
           "  frame without stripes: %.1f before, %.1f after the fix\n"
           "  striped less clean:    %.1f before, %.1f after the fix\n",
           s_before, s_after, c_before, c_after, stripes_before, stripes_after);
    // Offsets uniform in -6..6 DN: about 3.7 DN = 240 units.
    EXPECT_GT(stripes_before, 150);
    EXPECT_GT(s_before, 2.5 * c_before);
    // Gone: down to the noise of a frame without stripes.
    EXPECT_LT(s_after, 1.25 * c_before);
    EXPECT_LT(stripes_after, stripes_before / 5);
    // A frame without stripes is not made worse.
    EXPECT_LT(c_after, 1.25 * c_before);
}

// Options, through the built program on a generated frame.

struct option_case {
    std::vector<std::string> args;
    bool bad_pix;
    bool stripe_fix;
};

TEST(BadPixelOptions, StagesSwitchedByOptions) {
    if (!have_program("dcraw") || !have_program("exiftool")) GTEST_SKIP() << "dcraw or exiftool missing";
    std::string dir = make_temp_dir("badpix_opts");
    run_result made = run_program({LUMAWEAVE_SAMPLE_BIN, "--width", "480", "--height", "320", "--scene", "patches",
                                   "--seed", "3", "frame.dng"},
                                  dir);
    ASSERT_EQ(made.status, 0) << made.err;
    const option_case cases[] = {
        {{}, true, true},
        {{"--no-bad-pix"}, false, true},
        {{"--really-bad-pix"}, true, true},
        {{"--no-stripe-fix"}, true, false},
        {{"--fast"}, false, false},
        {{"--really-bad-pix", "--fast"}, false, false},
        {{"--fast", "--really-bad-pix", "--stripe-fix"}, true, true},
        {{"--no-bad-pix", "--bad-pix"}, true, true},
        {{"--no-stripe-fix", "--stripe-fix"}, true, true},
    };
    const std::string bad_line = "\nLooking for hot/cold pixels...\n";
    const std::string stripe_line = "\nHorizontal stripe fix...\n";
    for (const option_case& c : cases) {
        std::string name;
        for (const std::string& a : c.args) name += a + " ";
        std::vector<std::string> args = c.args;
        args.push_back("frame.dng");
        run_result res = run_lumaweave(args, dir);
        ASSERT_EQ(res.status, 0) << name << res.err;
        ASSERT_NE(res.out.find("Output file     : frame.DNG"), std::string::npos) << name << res.out;
        size_t bad = res.out.find(bad_line), stripe = res.out.find(stripe_line);
        EXPECT_EQ(bad != std::string::npos, c.bad_pix) << name << res.out;
        EXPECT_EQ(stripe != std::string::npos, c.stripe_fix) << name << res.out;
        // Where they run: the bad pixel stage after exposure matching and
        // before the interpolation, the stripe fix after the interpolation
        // and before the blending.
        size_t matched = res.out.find("\nDynamic range   : ");
        size_t interp = res.out.find("\nInterpolation   : mean23\n");
        if (interp == std::string::npos) interp = res.out.find("\nEdge-directed interpolation...\n");
        size_t blend = res.out.find("\nHalf-res blending...\n");
        ASSERT_NE(matched, std::string::npos) << name << res.out;
        ASSERT_NE(interp, std::string::npos) << name << res.out;
        ASSERT_NE(blend, std::string::npos) << name << res.out;
        if (c.bad_pix) {
            EXPECT_LT(matched, bad) << name;
            EXPECT_LT(bad, interp) << name;
        }
        if (c.stripe_fix) {
            EXPECT_LT(interp, stripe) << name;
            EXPECT_LT(stripe, blend) << name;
        }
        // This clean frame has no bad pixel for the normal test, while the
        // aggressive one also takes noise peaks in the deep shadows: that is
        // how "--really-bad-pix" shows it reached the stage.
        bool aggressive =
            c.bad_pix && std::find(c.args.begin(), c.args.end(), "--really-bad-pix") != c.args.end();
        bool hot_line = res.out.find("\nHot pixels      : ") != std::string::npos;
        EXPECT_EQ(hot_line, aggressive) << name << res.out;
    }
}

}  // namespace
