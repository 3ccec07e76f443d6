// End to end on generated flat-patch frames with known truth: the built
// program converts the frame, the real dcraw reads the output's raw samples
// back, and the patches are measured against the noiseless scene: linearity,
// highlights recovered from the low-ISO rows, shadow noise and dynamic range
// gain against what the frame's noise model allows, geometry and levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "driver/e2e_support.h"

namespace {

struct quality_case {
    const char* name;
    double ev;
    double read_noise_dark, read_noise_bright;  // DN of each ISO
    double photon_gain;                         // e-/DN, 0: no shot noise
    double max_linearity_error;                 // EV
};

// Both ISOs with the same read noise in DN and no shot noise: the high-ISO
// rows gain the full ISO difference. The last case reads the high-ISO rows
// with three times the read noise (and shot noise on), so the gain is
// log2(3) smaller. At a ratio of 2 the two exposures are blended from the
// deep shadows on, so any black offset between them shows in the shadow
// patches: that case is held to 0.03 EV.
const quality_case quality_cases[] = {
    {"Ev1SameReadNoise", 1, 6, 6, 0, 0.03},
    {"Ev2SameReadNoise", 2, 6, 6, 0, 0.05},
    {"Ev3SameReadNoise", 3, 6, 6, 0, 0.05},
    {"Ev4SameReadNoise", 4, 6, 6, 0, 0.05},
    {"Ev3NoisierHighIso", 3, 6, 18, 4, 0.05},
};

void PrintTo(const quality_case& c, std::ostream* os) { *os << c.name; }

class E2eQuality : public ::testing::TestWithParam<quality_case> {};

// Samples this close to a patch edge are left out: interpolation, chroma
// smoothing and the alias map reach a few pixels across an edge.
const int patch_margin = 10;

// Noise (DN of the dark exposure) of a dark-row sample and of a bright-row
// sample scaled down to the dark exposure, at scene level s, per the
// generator's model.
double model_noise_dark(const framegen_truth& t, double s) {
    double shot = t.photon_gain > 0 ? s / t.photon_gain : 0;
    return sqrt(t.read_noise_dark * t.read_noise_dark + shot);
}

double model_noise_bright(const framegen_truth& t, double s) {
    double shot = t.photon_gain > 0 ? s / t.photon_gain : 0;
    return sqrt(t.read_noise_bright * t.read_noise_bright / (t.ratio * t.ratio) + shot);
}

}  // namespace

TEST_P(E2eQuality, PatchesAreLinearUnclippedAndLessNoisy) {
    const quality_case& c = GetParam();
    ASSERT_TRUE(have_program("dcraw") && have_program("exiftool")) << "dcraw and exiftool are needed";
    std::string dir = make_temp_dir("e2eq");
    framegen_params p = e2e_patch_params(c.ev);
    p.read_noise_dark = c.read_noise_dark;
    p.read_noise_bright = c.read_noise_bright;
    p.photon_gain = c.photon_gain;
    p.seed = 7;
    framegen_truth t;
    run_result r = e2e_convert(dir, p, &t);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string out_path = dir + "/frame.DNG";
    ASSERT_TRUE(file_exists(out_path)) << r.out;

    std::vector<uint16_t> input((size_t)p.width * p.height);
    ASSERT_NE(framegen_render(&p, input.data(), nullptr), nullptr);
    e2e_image out;
    e2e_read_raw_frame(out_path, &out);
    if (HasFatalFailure()) return;

    // Geometry: the whole frame, with the input's active area and crop.
    ASSERT_EQ(out.width, p.width);
    ASSERT_EQ(out.height, p.height);
    std::vector<std::string> names{"ActiveArea", "DefaultCropOrigin", "DefaultCropSize", "CFAPattern2",
                                   "BlackLevel", "WhiteLevel"};
    auto in_tags = e2e_tags(dir + "/frame.dng", names);
    auto tags = e2e_tags(out_path, names);
    char expect_area[64], expect_crop[64];
    snprintf(expect_area, sizeof expect_area, "%d %d %d %d", p.top, p.left, p.height, p.width);
    snprintf(expect_crop, sizeof expect_crop, "%d %d", p.width - p.left, p.height - p.top);
    EXPECT_EQ(tags["ActiveArea"], expect_area);
    EXPECT_EQ(tags["ActiveArea"], in_tags["ActiveArea"]);
    EXPECT_EQ(tags["DefaultCropOrigin"], "0 0");
    EXPECT_EQ(tags["DefaultCropOrigin"], in_tags["DefaultCropOrigin"]);
    EXPECT_EQ(tags["DefaultCropSize"], expect_crop);
    EXPECT_EQ(tags["DefaultCropSize"], in_tags["DefaultCropSize"]);
    EXPECT_EQ(tags["CFAPattern2"], "0 1 1 2");
    ASSERT_FALSE(tags["BlackLevel"].empty() || tags["WhiteLevel"].empty()) << "levels missing";
    const double black16 = atof(tags["BlackLevel"].c_str());
    const double white16 = atof(tags["WhiteLevel"].c_str());

    // The exposure fit finds the frame's ratio within a few of its 0.002 EV
    // steps.
    const double iso_difference = e2e_report_number(r.out, "ISO difference  ");
    const double black_delta = e2e_report_number(r.out, "Black delta     ");
    EXPECT_NEAR(iso_difference, t.ev, 0.02);

    // Levels. The black is the mean of the blended left border (columns 16
    // to left - 17, rows top + 20 to height - 21), cut to the 16-bit scale;
    // the dither is centred, so the written samples there average to it.
    double border_sum = 0;
    int border_n = 0;
    for (int y = p.top + 20; y < p.height - 20; y++)
        for (int x = 16; x < p.left - 16; x++) {
            border_sum += out.at(x, y);
            border_n++;
        }
    double border_mean = border_sum / border_n;
    EXPECT_NEAR(black16, border_mean - 0.5, 0.6) << "BlackLevel against the output's own border mean";
    // The white level moves with the black adjustment: it stays the dark
    // rows' white level (20-bit) above the 20-bit black, in 16-bit units.
    double black14 = e2e_report_number(r.out, "Black level     ");
    double white_dark = e2e_report_number(r.out, "White levels    ");
    EXPECT_EQ(white16 - black16, 4 * (white_dark - black14));
    // ...and that is where the dark rows clip (100 DN below it, give or take
    // the few DN the black flattening moves the clipped samples).
    EXPECT_NEAR((white16 - black16) / 4, t.dark_clip_scene - 100, 8);

    // Per patch and colour: mean of the output above its black level, and of
    // the input's dark rows' noise (deviation from the noiseless value).
    struct patch_measure {
        int patch, color;
        double truth;
        e2e_stats o;       // output, 16-bit units (mean above BlackLevel)
        double in_noise;   // dark rows of the input, DN
    };
    int dark_rows[4];
    for (int i = 0; i < 4; i++) dark_rows[i] = !t.frame_is_bright[i];
    std::vector<patch_measure> m;
    for (int i = 0; i < t.patch_count; i++) {
        const framegen_patch& pt = t.patches[i];
        int x0 = pt.x0 + patch_margin, y0 = pt.y0 + patch_margin;
        int x1 = pt.x1 - patch_margin, y1 = pt.y1 - patch_margin;
        ASSERT_LT(x0 + 8, x1);
        ASSERT_LT(y0 + 8, y1);
        for (int color = 0; color < 3; color++) {
            patch_measure pm;
            pm.patch = i;
            pm.color = color;
            pm.truth = pt.rgb[color];
            pm.o = e2e_site_stats(0, color, x0, y0, x1, y1, nullptr,
                                  [&](int x, int y) { return (double)out.at(x, y); });
            pm.o.mean -= black16;
            pm.in_noise = e2e_site_stats(0, color, x0, y0, x1, y1, dark_rows, [&](int x, int y) {
                              return input[(size_t)y * p.width + x] - framegen_expected_value(&p, x, y);
                          }).stdev;
            m.push_back(pm);
        }
    }

    // One scale factor from the mid tones, well inside both exposures.
    double log_sum = 0;
    int log_n = 0;
    for (auto& pm : m)
        if (pm.truth >= t.bright_clip_scene / 32 && pm.truth <= t.bright_clip_scene / 2) {
            log_sum += log2(pm.o.mean / pm.truth);
            log_n++;
        }
    ASSERT_GE(log_n, 6);
    double scale = exp2(log_sum / log_n);
    // The output keeps the low-ISO rows' scale (14-bit values times 4).
    EXPECT_NEAR(log2(scale), 2.0, 0.05) << "scale " << scale;

    // Linearity over the range both exposures cover: from where the high-ISO
    // rows (scaled to the dark exposure) record a patch with a signal eight
    // times their noise, up to the dark rows' clip less six noise deviations.
    // Nearer the noise floor the blends, which work on logarithms, move the
    // mean of a noisy patch by themselves; the error down to four times the
    // noise is only reported. The black level is a whole number on the
    // 16-bit scale, a quarter DN of the dark exposure, cut down from the
    // measured mean: below the level where a quarter DN is 0.05 EV the file
    // itself cannot hold the patch that exactly.
    const double black_step_level = 0.25 / (exp2(0.05) - 1);
    const double white_scene = t.dark_clip_scene - 100;
    double max_err = 0, max_err_snr4 = 0, lo_range = 1e9, hi_range = 0;
    int in_range = 0, recovered = 0;
    std::string nonlinear, clipped;
    for (auto& pm : m) {
        double floor = model_noise_bright(t, pm.truth);
        bool unclipped = pm.truth + 6 * model_noise_dark(t, pm.truth) < white_scene;
        if (pm.truth < 4 * floor || !unclipped) continue;
        double err = log2(pm.o.mean / (scale * pm.truth));
        max_err_snr4 = std::max(max_err_snr4, fabs(err));
        if (pm.truth < 8 * floor || pm.truth < black_step_level) continue;
        in_range++;
        lo_range = std::min(lo_range, pm.truth);
        hi_range = std::max(hi_range, pm.truth);
        max_err = std::max(max_err, fabs(err));
        char line[160];
        snprintf(line, sizeof line, "  patch %2d colour %d: truth %9.3f DN, output %9.3f DN, %+.3f EV\n", pm.patch,
                 pm.color, pm.truth, pm.o.mean / scale, err);
        if (fabs(err) > c.max_linearity_error) nonlinear += line;
        if (pm.truth > 1.05 * t.bright_clip_scene) {
            // The high-ISO rows are clipped here: only the low-ISO rows carry
            // the patch, and it must come out below the white level.
            recovered++;
            if (pm.o.max >= white16) clipped += line;
        }
    }
    EXPECT_TRUE(nonlinear.empty()) << "off by more than " << c.max_linearity_error << " EV (output divided by the mid-tone scale " << scale
                                   << "; exposure fit " << iso_difference << " EV, black delta " << black_delta
                                   << "):\n"
                                   << nonlinear;
    EXPECT_TRUE(clipped.empty()) << "reaching the white level " << white16 << " although below the dark clip:\n"
                                 << clipped;
    EXPECT_GE(recovered, 6) << "too few patches between the two clip levels";
    // The range reaches from the high-ISO rows' shadows, below what the dark
    // rows alone resolve, up to the low-ISO clip: past three times the
    // high-ISO clip, or, where the low-ISO rows clip sooner than that (a
    // ratio of 2), to within the patches' spacing of half an EV of their clip.
    EXPECT_LT(lo_range, 8 * model_noise_dark(t, lo_range));
    double hi_needed = 3 * t.bright_clip_scene < white_scene ? 3 * t.bright_clip_scene : white_scene / sqrt(2.0);
    EXPECT_GT(hi_range, hi_needed);

    // Shadow noise: the darkest patch, all three colours pooled by variance.
    double out_var = 0, in_var = 0, truth_mean = 0;
    int n_shadow = 0;
    for (auto& pm : m)
        if (pm.patch == t.patch_count - 1) {
            out_var += pm.o.stdev * pm.o.stdev;
            in_var += pm.in_noise * pm.in_noise;
            truth_mean += pm.truth;
            n_shadow++;
        }
    ASSERT_EQ(n_shadow, 3);
    double out_noise = sqrt(out_var / 3) / scale;  // dark DN
    double in_noise = sqrt(in_var / 3);
    truth_mean /= 3;
    EXPECT_LT(out_noise, in_noise);
    double gain = log2(in_noise / out_noise);
    double allowed = log2(model_noise_dark(t, truth_mean) / model_noise_bright(t, truth_mean));
    EXPECT_NEAR(gain, allowed, 0.5) << "shadow noise " << out_noise << " DN against " << in_noise
                                    << " DN of the dark rows alone";

    printf("[figures] %s: ratio %.0f EV (fit %.2f EV, black delta %.2f), scale %.4f (%.3f EV); linearity max "
           "error %.4f EV over %.2f .. %.0f DN (%d patch colours, %d above the bright clip %.0f DN), %.4f EV down "
           "to 4x the noise; shadow noise %.3f DN output vs %.3f DN dark rows; DR gain %.2f EV measured vs %.2f EV "
           "allowed; BlackLevel %.0f, border mean %.2f\n",
           c.name, c.ev, iso_difference, black_delta, scale, log2(scale), max_err, lo_range, hi_range, in_range,
           recovered, t.bright_clip_scene, max_err_snr4, out_noise, in_noise, gain, allowed, black16, border_mean);
    // A failing run keeps its files for a look.
    if (!HasFailure()) run_program({"rm", "-rf", dir});
}

INSTANTIATE_TEST_SUITE_P(Frames, E2eQuality, ::testing::ValuesIn(quality_cases),
                         [](const ::testing::TestParamInfo<quality_case>& info) { return info.param.name; });
