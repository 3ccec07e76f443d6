// The synthetic frame generator: determinism, and rendered statistics that
// match the physics and the truth it reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framegen.h"
#include "support/frames.h"
#include "support/test_support.h"

namespace {

// Leaves a picture of 360 x 256. The top border is a multiple of 4 and the left one of 8, so the
// row pattern and the 8-column pattern have the same phase in the picture as in the frame; several
// tests below count on that.
framegen_params small_params() {
    framegen_params p = framegen_default_params();
    p.width = 400;
    p.height = 280;
    p.left = 40;
    p.top = 24;
    return p;
}

std::vector<uint16_t> render(const framegen_params& p, framegen_truth* t = nullptr) {
    std::vector<uint16_t> v((size_t)p.width * p.height);
    // A caller's buffer must come back as the return value; a null return here means that the
    // parameters were refused.
    EXPECT_EQ(framegen_render(&p, v.data(), t), v.data());
    return v;
}

struct stats {
    double mean = 0, sd = 0;
    long n = 0;
};

// The callback pushes the samples it wants into the vector, and the result holds their mean and
// the sample deviation (divided by n - 1). With no samples all fields stay 0, and a single sample
// has deviation 0.
template <class F>
stats collect(F&& sample_or_skip) {
    std::vector<double> vals;
    sample_or_skip(vals);
    stats s;
    s.n = (long)vals.size();
    for (double v : vals) s.mean += v;
    if (s.n) s.mean /= s.n;
    for (double v : vals) s.sd += (v - s.mean) * (v - s.mean);
    if (s.n > 1) s.sd = sqrt(s.sd / (s.n - 1));
    return s;
}

// Gives 0 for red, 1 for green, 2 for blue, the index order of the rgb and neutral arrays. GBRG is
// RGGB moved by one row: at x = 1, y = 0 it looks up index 3, blue, where RGGB finds green at
// index 1.
int color_at(int gbrg, int x, int y) {
    static const int rggb[4] = {0, 1, 1, 2};
    return rggb[(((y + (gbrg ? 1 : 0)) & 1) * 2) + (x & 1)];
}

}  // namespace

TEST(Framegen, SameSeedSameFrameOtherSeedOtherNoise) {
    framegen_params p = small_params();
    std::vector<uint16_t> a = render(p), b = render(p);
    EXPECT_EQ(a, b);
    // A null buffer makes the generator allocate the frame, which the caller then releases with
    // free.
    uint16_t* c = framegen_render(&p, nullptr, nullptr);  // allocated by the generator
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(0, memcmp(c, a.data(), a.size() * 2));
    free(c);

    p.seed = 2;
    std::vector<uint16_t> d = render(p);
    long differ = 0;
    for (size_t i = 0; i < a.size(); i++) differ += a[i] != d[i];
    // Noise can round to the same value at some sites by chance, so more than half of the samples
    // must differ, not all.
    EXPECT_GT(differ, (long)a.size() / 2);  // noise everywhere
}

TEST(Framegen, NoiselessFrameIsBlackPlusScaledSceneClipped) {
    framegen_params p = small_params();
    // With noise, drift and column pattern at zero each sample follows from the scene alone and
    // can be compared exactly.
    p.read_noise_dark = p.read_noise_bright = 0;
    p.photon_gain = 0;
    p.black_drift = 0;
    p.column_pattern = 0;
    p.ev = 2;
    framegen_truth t;
    std::vector<uint16_t> f = render(p, &t);
    std::vector<float> scene((size_t)p.width * p.height);
    ASSERT_EQ(framegen_render_scene(&p, scene.data()), scene.data());
    for (int y = 0; y < p.height; y++) {
        int bright = (y & 3) < 2;  // BBdd, RGGB: frame rows 0 and 1 of every 4
        // The bright black is the dark one plus the default offset of 6, and the gain is 2^2 = 4.
        // A scene value of 100 gives 2148 in a dark row and 2454 in a bright one; 3300 gives 5348
        // and, clipped from 15254, 15000.
        double black = bright ? 2054 : 2048, gain = bright ? 4 : 1;
        int clip = bright ? 15000 : 15800;
        for (int x = 0; x < p.width; x++) {
            double s = scene[(size_t)y * p.width + x];
            // Masked sites see no light, so the expected value below comes down to the black of
            // the row.
            if (x < p.left || y < p.top) {
                ASSERT_EQ(s, 0) << x << "," << y;
            }
            // Rounds to the nearest integer first and clips afterwards, the order the generator's
            // samples must match.
            double want = floor(black + s * gain + 0.5);
            if (want > clip) want = clip;
            ASSERT_EQ(f[(size_t)y * p.width + x], want) << x << "," << y;
        }
    }
    // The single-sample scene function agrees with the whole-frame one.
    for (int y = p.top; y < p.height; y += 37)
        for (int x = p.left; x < p.width; x += 41)
            EXPECT_FLOAT_EQ((float)framegen_scene_value(&p, x, y), scene[(size_t)y * p.width + x]);
}

// Border statistics per frame row phase: black of the row's ISO and its read
// noise, for every pattern and both Bayer phases.
struct border_case {
    const char* pattern;
    int gbrg;
    // Indexed by frame row & 3, whereas the pattern letters are indexed from the aligned row. For
    // BBdd in GBRG the bright phases 0 and 1 fall on frame rows 1 and 2, which gives {0, 1, 1, 0}.
    int frame_bright[4];  // worked out by hand from the aligned pattern
};

class FramegenBorder : public ::testing::TestWithParam<border_case> {};

TEST_P(FramegenBorder, BlackAndReadNoiseFollowTheRowsIso) {
    const border_case& c = GetParam();
    framegen_params p = small_params();
    p.pattern = c.pattern;
    p.gbrg = c.gbrg;
    p.black_offset = 12;
    // Drift and column pattern would widen the measured deviation and shift the means, so just the
    // ISO's black and read noise are left in the border.
    p.black_drift = 0;
    p.column_pattern = 0;
    p.read_noise_dark = 5;
    p.read_noise_bright = 11;
    framegen_truth t;
    std::vector<uint16_t> f = render(p, &t);
    for (int k = 0; k < 4; k++) EXPECT_EQ(t.frame_is_bright[k], c.frame_bright[k]) << k;
    EXPECT_STREQ(t.pattern, c.pattern);
    // is_bright follows the letters of the pattern in both Bayer phases; frame_is_bright above is
    // the one that moves with GBRG.
    for (int k = 0; k < 4; k++) EXPECT_EQ(t.is_bright[k], c.pattern[k] == 'B');
    EXPECT_DOUBLE_EQ(t.black_bright - t.black_dark, 12);
    for (int phase = 0; phase < 4; phase++) {
        // Each phase has 70 rows of 40 masked columns, 2800 samples. At a noise of 11 the mean
        // then has a standard error of about 0.21, and the fixed seed makes the result the same on
        // each run.
        stats s = collect([&](std::vector<double>& v) {
            for (int y = phase; y < p.height; y += 4)
                for (int x = 0; x < p.left; x++) v.push_back(f[(size_t)y * p.width + x]);
        });
        int bright = c.frame_bright[phase];
        EXPECT_NEAR(s.mean, bright ? 2060 : 2048, 0.3) << "phase " << phase;
        EXPECT_NEAR(s.sd, bright ? 11 : 5, 0.3) << "phase " << phase;
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, FramegenBorder,
                         ::testing::Values(border_case{"BBdd", 0, {1, 1, 0, 0}}, border_case{"dBBd", 0, {0, 1, 1, 0}},
                                           border_case{"ddBB", 0, {0, 0, 1, 1}}, border_case{"BddB", 0, {1, 0, 0, 1}},
                                           border_case{"BdBd", 0, {1, 0, 1, 0}},
                                           // GBRG: aligned phase p is frame row p + 1.
                                           border_case{"BBdd", 1, {0, 1, 1, 0}}, border_case{"dBBd", 1, {0, 0, 1, 1}},
                                           border_case{"ddBB", 1, {1, 0, 0, 1}}, border_case{"BddB", 1, {1, 1, 0, 0}}));

TEST(Framegen, NonInterlacedFrameHasOneIsoEverywhere) {
    framegen_params p = small_params();
    p.pattern = "none";
    // The truth must report an ev of 0 and a ratio of 1 in spite of this value, since without a
    // pattern there are no bright rows to apply it to.
    p.ev = 3;  // ignored
    p.scene = framegen_scene_flat;
    framegen_truth t;
    std::vector<uint16_t> f = render(p, &t);
    EXPECT_EQ(t.interlaced, 0);
    EXPECT_EQ(t.ev, 0);
    EXPECT_EQ(t.ratio, 1);
    EXPECT_STREQ(t.pattern, "none");
    for (int k = 0; k < 4; k++) EXPECT_EQ(t.frame_is_bright[k], 0);
    double means[4];
    for (int phase = 0; phase < 4; phase++) {
        // Green sites only: a flat scene still has a different level per colour, while each row
        // holds green in every second column, so the four phases compare like with like.
        means[phase] = collect([&](std::vector<double>& v) {
                           for (int y = p.top + phase; y < p.height; y += 4)
                               for (int x = p.left; x < p.width; x++)
                                   if (color_at(0, x, y) == 1) v.push_back(f[(size_t)y * p.width + x]);
                       }).mean;
    }
    for (int phase = 1; phase < 4; phase++) EXPECT_NEAR(means[phase], means[0], 2.0);
}

TEST(Framegen, BlackDriftAndColumnPatternAreInTheBorders) {
    framegen_params p = small_params();
    // Four whole drift periods of 200 rows, so the sine fitted below is not skewed by a partial
    // one.
    p.height = 800;
    p.scene = framegen_scene_black;
    p.black_offset = 0;
    p.black_drift = 5;
    p.black_drift_period = 200;
    p.column_pattern = 8;
    // Equal noise and no black offset make bright and dark rows alike in the borders, so rows can
    // be averaged without regard to their ISO.
    p.read_noise_dark = p.read_noise_bright = 4;
    framegen_truth t;
    std::vector<uint16_t> f = render(p, &t);
    // Column pattern: the top border's column means, minus their average,
    // repeat every 8 columns with zero mean over the even and the odd columns.
    double colmean[8] = {0};
    int cols[8] = {0};
    for (int x = 0; x < p.width; x++) {
        double s = 0;
        for (int y = 0; y < p.top; y++) s += f[(size_t)y * p.width + x];
        // Adds the mean of one column; the sum is divided by the number of columns further down.
        // Each of the 8 classes gets 50 columns of 24 rows, 1200 samples, which brings the noise
        // of 4 down to about 0.12.
        colmean[x & 7] += s / p.top;
        cols[x & 7]++;
    }
    double avg = 0;
    // Turns each sum into a mean and adds it to the average in one step. Subtracting that average
    // removes the black and the drift of the top rows, which are the same for all columns.
    for (int j = 0; j < 8; j++) avg += (colmean[j] /= cols[j]) / 8;
    // Fractions of the column_pattern amplitude: 8 x 1.0 = 8 for the first column, 8 x -0.5 = -4
    // for the second. The even entries sum to 0, and so do the odd ones.
    static const double shape[8] = {1.0, -0.5, -0.25, 0.75, -0.5, 0.25, -0.25, -0.5};
    for (int j = 0; j < 8; j++) {
        EXPECT_NEAR(colmean[j] - avg, 8 * shape[j], 0.35) << j;
        EXPECT_NEAR(t.column_offsets[j], 8 * shape[j], 1e-9);
    }
    // Drift: the least-squares amplitude of the row means of the left border
    // against sin(2 pi y / 200).
    double num = 0, den = 0;
    for (int y = 0; y < p.height; y++) {
        double s = 0;
        // The offsets known from the truth are taken out first, so the row mean holds just black,
        // drift and noise.
        for (int x = 0; x < p.left; x++) s += f[(size_t)y * p.width + x] - t.column_offsets[x & 7];
        double m = s / p.left - 2048, w = sin(2 * M_PI * y / 200);
        // Projects the row means on the sine: the amplitude is the sum of m * w over the sum of w
        // * w, which is 400 for four whole periods. Noise that does not follow the sine largely
        // cancels.
        num += m * w;
        den += w * w;
    }
    EXPECT_NEAR(num / den, 5, 0.1);
}

TEST(Framegen, BlackMeanIsWhatTheBorderRowsAverageTo) {
    // The black-level stage averages the even and odd left-border means of
    // the rows from (top - 11) & ~3 down; with an ISO offset k it lies k/2
    // above the dark black for every two-and-two pattern.
    for (const char* pattern : {"BBdd", "dBBd"}) {
        framegen_params p = small_params();
        p.pattern = pattern;
        p.black_offset = 10;
        p.read_noise_dark = p.read_noise_bright = 0;
        p.photon_gain = 0;
        framegen_truth t;
        std::vector<uint16_t> f = render(p, &t);
        // (24 - 11) & ~3 = 13 & ~3 = 12. From there to row 279 are 268 rows, 67 whole groups of
        // four, so bright and dark rows weigh the same.
        EXPECT_EQ(t.analysed_row0, 12);
        double sum = 0;
        int rows = 0;
        for (int y = 12; y < p.height; y++, rows++) {
            double e = 0, o = 0;
            int ne = 0, no = 0;
            // Columns 2 to 31 leave out both ends of the border: 15 even and 15 odd ones, averaged
            // apart and then together as the stage does.
            for (int x = 2; x < p.left - 8; x++) {
                if (x & 1) o += f[(size_t)y * p.width + x], no++;
                else e += f[(size_t)y * p.width + x], ne++;
            }
            sum += (e / ne + o / no) / 2;
        }
        EXPECT_NEAR(t.black_mean, sum / rows, 0.5) << pattern;
        // Half of the rows lie 10 above 2048, hence 2048 + 10 / 2 = 2053.
        EXPECT_NEAR(t.black_mean, 2048 + 5, 1.0) << pattern;  // drift and pattern are small
    }
}

// Ratio of bright to dark means in an unclipped flat patch is 2^ev.
class FramegenRatio : public ::testing::TestWithParam<double> {};

TEST_P(FramegenRatio, UnclippedPatchRatioIsTwoToTheEv) {
    framegen_params p = framegen_default_params();
    p.width = 640;
    p.height = 400;
    p.scene = framegen_scene_patches;
    p.ev = GetParam();
    p.black_drift = 0;
    p.column_pattern = 0;
    framegen_truth t;
    std::vector<uint16_t> f = render(p, &t);
    EXPECT_DOUBLE_EQ(t.ratio, pow(2.0, p.ev));
    int tested = 0;
    for (int i = 0; i < t.patch_count; i++) {
        const framegen_patch& pt = t.patches[i];
        double g = pt.rgb[1];
        // Skips patches too dim for a steady ratio and those whose bright rows come near the clip,
        // where cut-off noise would pull the mean down. At 3 EV a level of 1000 reaches 8000 +
        // 2054 = 10054, below 15000 - 759 - 200 = 14041, and is kept.
        if (g < 150 || g * t.ratio + t.black_bright > t.clip_bright - 6 * sqrt(g * t.ratio * t.ratio / 4) - 200)
            continue;
        double sum[2] = {0, 0};
        long n[2] = {0, 0};
        // Stays two samples inside the patch, so its edges do not enter the means.
        for (int y = pt.y0 + 2; y < pt.y1 - 2; y++)
            for (int x = pt.x0 + 2; x < pt.x1 - 2; x++) {
                if (color_at(0, x, y) != 1) continue;
                int b = t.frame_is_bright[y & 3];
                sum[b] += f[(size_t)y * p.width + x] - (b ? t.black_bright : t.black_dark);
                n[b]++;
            }
        // Each sum already has the black of its own ISO removed; without that the offset would
        // bend the ratio, most of all in dim patches.
        double ratio = (sum[1] / n[1]) / (sum[0] / n[0]);
        // Photon and read noise over a few thousand samples: well under 2 %.
        EXPECT_NEAR(log2(ratio), p.ev, 0.02) << "patch " << i << " level " << g;
        tested++;
    }
    // Without this the test would pass even if the condition above had skipped all patches.
    EXPECT_GE(tested, 2);
}

INSTANTIATE_TEST_SUITE_P(Evs, FramegenRatio, ::testing::Values(1.0, 2.0, 3.0, 4.0));

TEST(Framegen, BrightRowsClipWhereDarkRowsStillHold) {
    framegen_params p = framegen_default_params();
    p.width = 640;
    p.height = 400;
    p.scene = framegen_scene_patches;
    p.ev = 3;
    framegen_truth t;
    std::vector<uint16_t> f = render(p, &t);
    // The scene level at which a row clips is its clip minus its black, divided by its gain: 12946
    // / 8 = 1618.25 for bright rows at 3 EV, and 13752 / 1 for dark ones.
    EXPECT_NEAR(t.bright_clip_scene, (15000 - 2054) / 8.0, 1e-9);
    EXPECT_NEAR(t.dark_clip_scene, 15800 - 2048, 1e-9);
    int held = 0, both = 0;
    for (int i = 0; i < t.patch_count; i++) {
        const framegen_patch& pt = t.patches[i];
        double g = pt.rgb[1];
        long bright_clipped = 0, bright_n = 0, dark_clipped = 0, dark_n = 0;
        double dark_sum = 0;
        for (int y = pt.y0 + 2; y < pt.y1 - 2; y++)
            for (int x = pt.x0 + 2; x < pt.x1 - 2; x++) {
                if (color_at(0, x, y) != 1) continue;
                uint16_t v = f[(size_t)y * p.width + x];
                // Holds at any scene level: noise may not carry a sample past the clip of its row.
                EXPECT_LE(v, t.frame_is_bright[y & 3] ? 15000 : 15800);
                if (t.frame_is_bright[y & 3]) bright_clipped += v == 15000, bright_n++;
                else dark_clipped += v == 15800, dark_n++, dark_sum += v;
            }
        // The margins of 20 % keep noise from deciding the outcome. Between about 1942 and 11002
        // all bright samples must be clipped and no dark one, and the dark mean must still give
        // the level within 1 %.
        if (g > t.bright_clip_scene * 1.2 && g < t.dark_clip_scene * 0.8) {
            EXPECT_EQ(bright_clipped, bright_n) << "patch " << i;
            EXPECT_EQ(dark_clipped, 0) << "patch " << i;
            EXPECT_NEAR(dark_sum / dark_n - 2048, g, g * 0.01);
            held++;
        }
        if (g > t.dark_clip_scene * 1.2) {
            EXPECT_EQ(dark_clipped, dark_n);
            both++;
        }
    }
    // Makes sure that both kinds of patch occurred, as the checks in the loop say nothing when
    // their conditions are not met.
    EXPECT_GE(held, 4);
    EXPECT_GE(both, 1);
}

TEST(Framegen, PatchesSpanAboutSixteenEv) {
    for (framegen_scene s : {framegen_scene_patches, framegen_scene_mixed}) {
        framegen_params p = framegen_default_params();
        p.scene = s;
        framegen_truth t;
        ASSERT_TRUE(framegen_compute_truth(&p, &t));
        double lo = 1e30, hi = 0;
        for (int i = 0; i < t.patch_count; i++) {
            const framegen_patch& pt = t.patches[i];
            // Grey patches have red at exactly half of green, as the neutral colour does; coloured
            // ones would blur the range measured here.
            if (pt.rgb[0] != pt.rgb[1] * 0.5) continue;  // grey ones only
            lo = fmin(lo, pt.rgb[1]);
            hi = fmax(hi, pt.rgb[1]);
            // Each patch lies in the image area and reads back its level.
            EXPECT_GE(pt.x0, p.left);
            EXPECT_GE(pt.y0, p.top);
            EXPECT_LE(pt.x1, p.width);
            EXPECT_LE(pt.y1, p.height);
            // Division binds tighter than | and &, so the middle is found first and then moved to
            // an odd column and an even row, green in RGGB. Edges 40 and 61 give 50 and then x =
            // 51.
            int x = (pt.x0 + pt.x1) / 2 | 1, y = (pt.y0 + pt.y1) / 2 & ~1;  // green on an even row
            EXPECT_DOUBLE_EQ(framegen_scene_value(&p, x, y), pt.rgb[1]);
        }
        // 14.5 EV is a ratio of about 23170 between the brightest and the darkest grey patch.
        EXPECT_GE(log2(hi / lo), 14.5) << framegen_scene_name(s);
        EXPECT_GT(hi, t.dark_clip_scene);  // the top patch clips both exposures
    }
}

// The shadow scene's last patch is its flat dark level: it fills the lower
// third of the picture to the frame's right and bottom edges, every site in
// it reads that level, and the grey patches stay above it.
TEST(Framegen, ShadowSceneListsItsFlatLevelLast) {
    for (int gbrg : {0, 1}) {
        framegen_params p = small_params();
        p.scene = framegen_scene_shadow;
        p.flat_level = 3.5;
        p.gbrg = gbrg;
        framegen_truth t;
        ASSERT_TRUE(framegen_compute_truth(&p, &t));
        // The 16 grey patches and the flat area, which counts as a patch of its own.
        ASSERT_EQ(t.patch_count, 17);
        const framegen_patch& flat = t.patches[t.patch_count - 1];
        // 256 picture rows: the upper 168 (two thirds, whole line-pattern
        // periods) hold the grey patches.
        EXPECT_EQ(flat.x0, p.left);
        EXPECT_EQ(flat.x1, p.width);
        EXPECT_EQ(flat.y0, p.top + 168);
        EXPECT_EQ(flat.y1, p.height);
        // The level is that of green; the other colours are scaled by the neutral, so red reads
        // 3.5 x 0.5 = 1.75.
        for (int c = 0; c < 3; c++) EXPECT_DOUBLE_EQ(flat.rgb[c], 3.5 * p.neutral[c]);
        // Odd steps alternate between even and odd rows and columns, so all four Bayer sites are
        // visited without testing each sample.
        for (int y = flat.y0; y < flat.y1; y += 5)
            for (int x = flat.x0; x < flat.x1; x += 7)
                ASSERT_DOUBLE_EQ(framegen_scene_value(&p, x, y), flat.rgb[color_at(gbrg, x, y)]) << x << "," << y;
        // The row above the flat area is the brighter background.
        int gx = p.left + 1, gy = flat.y0 - 1;
        // Dividing by the neutral takes out the colour of the site, which differs between the two
        // Bayer phases. What is left is (15800 - 2048) / 64 = 214.875.
        EXPECT_DOUBLE_EQ(framegen_scene_value(&p, gx, gy) / p.neutral[color_at(gbrg, gx, gy)],
                         (p.clip_dark - p.black_dark) / 64);
        for (int i = 0; i < t.patch_count - 1; i++) {
            const framegen_patch& pt = t.patches[i];
            EXPECT_GE(pt.y0, p.top);
            EXPECT_LE(pt.y1, flat.y0);
            // Patch 0 lies half an EV above the dark clip, at 13752 x 1.414 = about 19448, and
            // patch 1 at half of that, about 9724.
            EXPECT_DOUBLE_EQ(pt.rgb[1], (p.clip_dark - p.black_dark) * pow(2.0, 0.5 - i));  // 1 EV apart
        }
    }
}

TEST(Framegen, BayerPhaseDecidesTheColourOfEachSite) {
    for (int gbrg = 0; gbrg < 2; gbrg++) {
        framegen_params p = small_params();
        p.scene = framegen_scene_flat;
        // Far from black and without any pattern, so a site's value identifies its colour: 600 for
        // red, 1200 for green, 804 for blue.
        p.flat_level = 1200;
        p.gbrg = gbrg;
        framegen_truth t;
        ASSERT_TRUE(framegen_compute_truth(&p, &t));
        const double neutral[3] = {0.5, 1.0, 0.67};
        // top = 24 and left = 40 are even: frame parity is buffer parity.
        for (int dy = 0; dy < 2; dy++)
            for (int dx = 0; dx < 2; dx++) {
                int c = color_at(gbrg, p.left + dx, p.top + dy);
                // cfa_at_origin lists the 2 x 2 sites at the picture's corner row by row, not
                // those at the corner of the buffer.
                EXPECT_EQ(t.cfa_at_origin[dy * 2 + dx], c);
                EXPECT_DOUBLE_EQ(framegen_scene_value(&p, p.left + dx, p.top + dy), 1200 * neutral[c]);
            }
        EXPECT_EQ(t.cfa_at_origin[0], gbrg ? 1 : 0);
        EXPECT_EQ(t.cfa_at_origin[1], gbrg ? 2 : 1);
    }
    // An odd top border puts the other row first at the image corner.
    framegen_params p = small_params();
    // Still RGGB in the buffer, but the picture now begins on a row of green and blue, so its
    // corner reads as GBRG does with an even border.
    p.top = 25;
    framegen_truth t;
    ASSERT_TRUE(framegen_compute_truth(&p, &t));
    EXPECT_EQ(t.cfa_at_origin[0], 1);
    EXPECT_EQ(t.cfa_at_origin[1], 2);
}

TEST(Framegen, FillRawInfoSetsTheRecordLikeDecoding) {
    framegen_params p = small_params();
    p.gbrg = 1;
    framegen_truth t;
    raw_info_record raw{};
    // Values that a reset must wipe out; if the record were just filled in over them, the checks
    // below would see them.
    raw.black_level = 1;  // replaced: the record starts from its reset state
    raw.cfa_pattern[0] = 2;
    uint16_t* buf = framegen_fill_raw_info(&p, &t, &raw);
    ASSERT_NE(buf, nullptr);
    expect_decoded_record(raw, buf, 400, 280, 40, 24);
    EXPECT_EQ(raw.cfa_pattern[0], 0);
    EXPECT_EQ(raw.bits_per_pixel, 16);
    std::vector<uint16_t> f = render(p);
    EXPECT_EQ(0, memcmp(buf, f.data(), f.size() * 2));
    // The record's frame ends before this row, so its first sample sits at height * width; the
    // vector from render has no such row.
    for (int x = 0; x < p.width; x++) EXPECT_EQ(buf[(size_t)p.height * p.width + x], 0);  // spare row
    free(buf);
}

TEST(Framegen, RejectsParametersItCannotRender) {
    struct bad_case {
        const char* what;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*apply)(framegen_params*);
    };
    const bad_case cases[] = {
        {"odd width", [](framegen_params* p) { p->width = 401; }},
        {"zero height", [](framegen_params* p) { p->height = 0; }},
        {"border as wide as frame", [](framegen_params* p) { p->left = p->width; }},
        {"negative border", [](framegen_params* p) { p->top = -1; }},
        {"bad letter", [](framegen_params* p) { p->pattern = "BBxd"; }},
        {"short pattern", [](framegen_params* p) { p->pattern = "BBd"; }},
        {"null pattern", [](framegen_params* p) { p->pattern = nullptr; }},
        {"negative ev", [](framegen_params* p) { p->ev = -1; }},
        {"nan ev", [](framegen_params* p) { p->ev = NAN; }},
        {"clip above 14 bits", [](framegen_params* p) { p->clip_dark = 16384; }},
        {"negative noise", [](framegen_params* p) { p->read_noise_bright = -1; }},
    };
    for (const bad_case& c : cases) {
        // Starts from valid parameters for each case, so a refusal can come from the one changed
        // value alone.
        framegen_params p = small_params();
        c.apply(&p);
        char why[64] = "";
        // The check, the renderer and the truth must all refuse the same parameters, and the check
        // must also leave a reason in the buffer.
        EXPECT_EQ(framegen_check_params(&p, why, sizeof(why)), 0) << c.what;
        EXPECT_NE(why[0], 0) << c.what;
        EXPECT_EQ(framegen_render(&p, nullptr, nullptr), nullptr) << c.what;
        framegen_truth t;
        EXPECT_EQ(framegen_compute_truth(&p, &t), 0) << c.what;
    }
    framegen_params p = small_params();
    // A caller that wants no reason may pass a null buffer of size 0.
    EXPECT_EQ(framegen_check_params(&p, nullptr, 0), 1);
    // Accepted as a whole word, although its letters would be refused in a row pattern.
    p.pattern = "none";
    EXPECT_EQ(framegen_check_params(&p, nullptr, 0), 1);
}

TEST(Framegen, SceneNamesRoundTrip) {
    // Walks the enumerators from 0 to natural, so a scene added after natural needs a new upper
    // bound here.
    for (int i = 0; i <= (int)framegen_scene_natural; i++) {
        framegen_scene s;
        ASSERT_TRUE(framegen_parse_scene(framegen_scene_name((framegen_scene)i), &s));
        EXPECT_EQ((int)s, i);
    }
    framegen_scene s;
    // Names are matched by case, and an empty name is no scene.
    EXPECT_FALSE(framegen_parse_scene("Mixed", &s));
    EXPECT_FALSE(framegen_parse_scene("", &s));
}

TEST(Framegen, TruthFileHoldsTheKeyFacts) {
    std::string dir = make_temp_dir("fgtruth");
    framegen_params p = small_params();
    // With GBRG the letters dBBd give is_bright 0 1 1 0 but, moved by one row, frame_is_bright 0 0
    // 1 1. The ratio is 2^2.5 = 5.656854.
    p.pattern = "dBBd";
    p.gbrg = 1;
    p.ev = 2.5;
    framegen_truth t;
    ASSERT_TRUE(framegen_compute_truth(&p, &t));
    std::string path = dir + "/f.truth";
    ASSERT_TRUE(framegen_write_truth(path.c_str(), &t));
    std::string s = read_file(path);
    for (const char* line :
         {"width = 400\n", "height = 280\n", "left = 40\n", "top = 24\n", "bayer = GBRG\n", "pattern = dBBd\n",
          "is_bright = 0 1 1 0\n", "frame_is_bright = 0 0 1 1\n", "ev = 2.500000\n", "ratio = 5.656854\n",
          "black_dark = 2048.0000\n", "black_bright = 2054.0000\n", "clip_dark = 15800\n", "clip_bright = 15000\n",
          "read_noise_dark = 6.0000\n", "read_noise_bright = 9.0000\n", "scene = mixed\n", "seed = 1\n",
          "cfa_at_origin = GBRG\n", "interlaced = 1\n"})
        EXPECT_NE(s.find(line), std::string::npos) << line;
    // Half of the offset of 6 puts the mean near 2051, but drift and column pattern move it a
    // little, so just the leading digits are compared.
    EXPECT_NE(s.find("black_mean = 205"), std::string::npos);
    EXPECT_NE(s.find("patch_count = " + std::to_string(t.patch_count) + "\n"), std::string::npos);
    EXPECT_NE(s.find("patch_0 = "), std::string::npos);
    // The folder does not exist, and the failed open must come back as false.
    EXPECT_FALSE(framegen_write_truth((dir + "/missing/f.truth").c_str(), &t));
}

TEST(Framegen, TruthPathReplacesTheExtension) {
    char out[64];
    // A dot counts as the start of an extension only in the last path component and not as its
    // first character, so "dir.x/frame" and ".hidden" get the suffix appended. Of several dots the
    // last one counts.
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"a/frame.DNG", "a/frame.truth"}, {"frame", "frame.truth"}, {"dir.x/frame", "dir.x/frame.truth"},
                 {".hidden", ".hidden.truth"}, {"a.b.dng", "a.b.truth"}};
    for (auto& c : cases) {
        ASSERT_TRUE(framegen_truth_path(c.in, out, sizeof(out)));
        EXPECT_STREQ(out, c.out);
    }
    // "frame.truth" needs 12 bytes with its terminating zero; 8 must be refused, not filled with a
    // shortened path.
    EXPECT_FALSE(framegen_truth_path("frame.DNG", out, 8));
}

// The natural scene is what the edge tests lean on, for any seed: a sky
// above the high-ISO clip (at 3 EV, in green) along the whole top edge, a spread of
// more than 12 EV between shadows and highlights, content above black
// along every edge, the masked borders at 0, and the same scene for the
// same seed.
TEST(Framegen, NaturalSceneReachesEveryEdge) {
    for (uint64_t seed : {1, 2, 7, 30}) {
        framegen_params p = small_params();
        p.scene = framegen_scene_natural;
        p.seed = seed;
        framegen_truth t;
        ASSERT_TRUE(framegen_compute_truth(&p, &t));
        EXPECT_EQ(t.patch_count, 0);
        // A null buffer makes the generator allocate the scene; this one and the repeat below are
        // freed at the end of each round.
        float* s = framegen_render_scene(&p, nullptr);
        ASSERT_NE(s, nullptr);
        auto at = [&](int x, int y) { return (double)s[(size_t)y * p.width + x]; };
        double lo = 1e30, hi = 0;
        for (int y = p.top; y < p.height; y++)
            for (int x = p.left; x < p.width; x++) {
                double v = at(x, y);
                // Runs over the picture without the borders, which are 0. It also guarantees that
                // lo is above 0, as the logarithm below needs.
                ASSERT_GT(v, 0) << x << "," << y;
                if (v < lo) lo = v;
                if (v > hi) hi = v;
            }
        // 12 EV means that the brightest sample is more than 4096 times the darkest.
        EXPECT_GT(log2(hi / lo), 12) << seed;
        for (int x = p.left; x < p.width; x++) {
            // The sky is judged in green alone, because red and blue are scaled down by the
            // neutral; the top row holds green in every second column.
            if (color_at(p.gbrg, x, p.top) == 1) {
                EXPECT_GT(at(x, p.top), 2 * t.bright_clip_scene) << x;
            }
        }
        // These edges need one sample above the limit, so the maximum along each is compared,
        // unlike the top edge, where each green site must pass.
        double right = 0, bottom = 0, left = 0;
        for (int y = p.top; y < p.height; y++) {
            right = std::max(right, at(p.width - 1, y));
            left = std::max(left, at(p.left, y));
        }
        for (int x = p.left; x < p.width; x++) bottom = std::max(bottom, at(x, p.height - 1));
        EXPECT_GT(right, t.bright_clip_scene) << "the sun-lit object on the right edge, seed " << seed;
        EXPECT_GT(left, 16) << seed;
        EXPECT_GT(bottom, 16) << seed;
        for (int y = 0; y < p.height; y++) {
            for (int x = 0; x < p.width; x++) {
                if (x < p.left || y < p.top) {
                    ASSERT_EQ(at(x, y), 0);
                }
            }
        }
        float* again = framegen_render_scene(&p, nullptr);
        // Compares the bytes of the whole scene, borders included, so the seed must settle each
        // value completely.
        EXPECT_EQ(memcmp(s, again, sizeof(float) * p.width * p.height), 0);
        free(again);
        free(s);
    }
}
