// Both interpolation methods on generated frames with a known noiseless
// scene: the estimate of the missing exposure lies within the noise of the
// truth wherever the source exposure is unclipped, and on fine bars and
// slanted edges the edge-directed method is closer to the truth than mean23.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framegen.h"
#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/interpolate.h"
#include "reconstruct/stage_images.h"
#include "support/frames.h"
#include "support/recording_sink.h"

namespace {

// A generated frame on the 20-bit working scale, with the bright rows
// matched onto the dark rows by the known exposure ratio (what exposure
// matching would find), and the truth of both exposures at every pixel.
struct matched_frame : stage_fixture {
    int w = 0, h = 0;
    double ratio = 0, black14 = 0;
    double read_dark = 0, read_bright = 0, photon_gain = 0;
    double dark_clip_scene = 0, bright_clip_scene = 0;  // scene levels (dark DN) where each clips
    std::vector<int32_t> working;
    std::vector<float> scene;  // dark DN above black
};

framegen_params frame_params(framegen_scene scene, int w, int h, double noise_scale) {
    framegen_params p = framegen_default_params();
    p.width = w;
    p.height = h;
    p.left = 0;
    p.top = 0;
    p.pattern = "BBdd";
    p.black_offset = 0;
    p.black_drift = 0;
    p.column_pattern = 0;
    p.read_noise_dark *= noise_scale;
    p.read_noise_bright *= noise_scale;
    if (noise_scale == 0) p.photon_gain = 0;
    p.scene = scene;
    p.seed = 7;
    return p;
}

// Points the frame's record at the working buffer; sets the line pattern,
// the clip levels, the EV tables and fresh stage images.
void describe_frame(matched_frame& f, const int pattern[4], int clip_dark, int clip_bright) {
    const int32_t black20 = (int32_t)(f.black14 * 64);
    raw_info_record& raw = f.frame.raw;
    raw = raw_info_initial_values();
    set_frame_geometry(&raw, f.working.data(), f.w, f.h, 0, 0);
    raw.crop = raw_info_initial_values().crop;
    raw.active_area = raw_info_initial_values().active_area;
    raw.black_level = black20;
    raw.white_level = clip_dark * 64;
    for (int k = 0; k < 4; k++) f.frame.is_bright[k] = pattern[k];
    memset(&f.frame.levels, 0, sizeof f.frame.levels);
    f.frame.levels.bright_clip = (int32_t)(black20 + (clip_bright * 64 - black20) / f.ratio);
    build_ev_tables(raw.black_level, raw.white_level);
    build_fullres_curve(&f.ctx, f.black14);
    free_stage_images(&f.frame.images);
    alloc_stage_images(&f.frame.images, f.w, f.h);
}

// 14-bit sample of a row of the given exposure onto the working scale, the
// bright rows matched onto the dark rows.
int32_t to_working(const matched_frame& f, int sample14, bool bright_row) {
    const int32_t black20 = (int32_t)(f.black14 * 64);
    int32_t v = (int32_t)sample14 << 6;
    return bright_row ? (int32_t)lround(black20 + (v - black20) / f.ratio) : v;
}

void build_frame(const framegen_params& p, matched_frame& f) {
    framegen_truth truth;
    uint16_t* raw = framegen_render(&p, nullptr, &truth);
    ASSERT_NE(raw, nullptr);
    float* scene = framegen_render_scene(&p, nullptr);
    ASSERT_NE(scene, nullptr);
    f.w = p.width;
    f.h = p.height;
    f.ratio = truth.ratio;
    f.black14 = truth.black_dark;
    f.read_dark = truth.read_noise_dark;
    f.read_bright = truth.read_noise_bright;
    f.photon_gain = truth.photon_gain;
    f.dark_clip_scene = truth.dark_clip_scene;
    f.bright_clip_scene = truth.bright_clip_scene;
    f.scene.assign(scene, scene + (size_t)f.w * f.h);
    f.working.resize((size_t)f.w * f.h);
    for (int y = 0; y < f.h; y++)
        for (int x = 0; x < f.w; x++) {
            size_t i = (size_t)y * f.w + x;
            f.working[i] = to_working(f, raw[i], truth.is_bright[y & 3]);
        }
    free(raw);
    free(scene);
    describe_frame(f, truth.is_bright, p.clip_dark, p.clip_bright);
}

// Slanted bars and edges steeper than the generator's (which lean 5 degrees):
// four bands of rows whose structures run 0.5, 1, 1.5 and 2 columns per row,
// bars of 12 columns period on the left, single wide edges on the right.
// Grey at 3000 DN (bright rows clip) on 40 DN (dark rows in deep shadow),
// area-sampled at 4 x 4 points per pixel; the same sensor model as the
// generator (read noise 6 / 9 DN, 4 e-/DN, 3 EV, clips 15800 / 15000).
void build_slanted_frame(matched_frame& f, double noise_scale) {
    const int w = 480, h = 320;
    const int pattern[4] = {1, 1, 0, 0};
    const double neutral[3] = {0.5, 1.0, 0.67};
    const double slopes[4] = {0.5, 1.0, 1.5, 2.0};
    const int clip_dark = 15800, clip_bright = 15000;
    f.w = w;
    f.h = h;
    f.ratio = 8;
    f.black14 = 2048;
    f.read_dark = 6 * noise_scale;
    f.read_bright = 9 * noise_scale;
    f.photon_gain = noise_scale > 0 ? 4 : 0;
    f.dark_clip_scene = clip_dark - f.black14;
    f.bright_clip_scene = (clip_bright - f.black14) / f.ratio;
    f.scene.assign((size_t)w * h, 0.0f);
    f.working.assign((size_t)w * h, 0);
    uint64_t rng = 0x9E3779B97F4A7C15ull;
    auto uniform = [&]() {
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        return ((rng >> 11) + 0.5) / 9007199254740992.0;
    };
    auto gauss = [&]() { return sqrt(-2 * log(uniform())) * cos(2 * M_PI * uniform()); };
    for (int y = 0; y < h; y++) {
        double slope = slopes[y * 4 / h];
        for (int x = 0; x < w; x++) {
            double cover = 0;
            for (int sy = 0; sy < 4; sy++)
                for (int sx = 0; sx < 4; sx++) {
                    double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
                    double u = px - slope * py;
                    bool on = x < w / 2 ? fmod(u + 4000, 12.0) < 6.0 : fmod(u + 4000, 96.0) < 48.0;
                    cover += on ? 1 : 0;
                }
            cover /= 16;
            int c = (y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0);
            double s = neutral[c] * (40 + cover * (3000 - 40));
            size_t i = (size_t)y * w + x;
            f.scene[i] = (float)s;
            bool bright_row = pattern[y & 3];
            double gain = bright_row ? f.ratio : 1;
            double read = bright_row ? f.read_bright : f.read_dark;
            double var = read * read + (f.photon_gain > 0 ? s * gain * gain / f.photon_gain : 0);
            double v = f.black14 + s * gain + sqrt(var) * gauss();
            int clip = bright_row ? clip_bright : clip_dark;
            int sample = (int)lround(v < 0 ? 0 : (v > clip ? clip : v));
            f.working[i] = to_working(f, sample, bright_row);
        }
    }
    describe_frame(f, pattern, clip_dark, clip_bright);
}

void run_method(matched_frame& f, int method) {
    testing::internal::CaptureStdout();
    if (method == 0)
        interpolate_edge_directed(&f.ctx);
    else
        interpolate_mean23(&f.frame);
    testing::internal::GetCapturedStdout();
}

// Standard deviation (20-bit units, matched scale) of one sample of the
// exposure `bright_rows` at scene level s.
double noise_sigma(const matched_frame& f, bool bright_rows, double s) {
    double photons = f.photon_gain > 0 ? (s > 0 ? s : 0) / f.photon_gain : 0;
    if (bright_rows) {
        double var = f.read_bright * f.read_bright + photons * f.ratio * f.ratio;
        return 64 * sqrt(var) / f.ratio;
    }
    return 64 * sqrt(f.read_dark * f.read_dark + photons);
}

// The estimate of the other exposure at (x, y) and its truth.
struct estimate {
    bool from_bright;  // the estimate was made from bright rows
    double value, truth;
};

estimate other_at(const matched_frame& f, int x, int y) {
    size_t i = (size_t)y * f.w + x;
    bool own_bright = f.frame.is_bright[y & 3];
    double s = f.scene[i];
    double clip = own_bright ? f.dark_clip_scene : f.bright_clip_scene;
    estimate e;
    e.from_bright = !own_bright;
    e.value = own_bright ? f.frame.images.dark[i] : f.frame.images.bright[i];
    e.truth = f.frame.raw.black_level + 64 * (s < clip ? s : clip);
    return e;
}

// True when no truth of the source exposure within the interpolation's
// reach around (x, y) is clipped.
bool source_unclipped(const matched_frame& f, int x, int y, double margin) {
    bool from_bright = !f.frame.is_bright[y & 3];
    double clip = from_bright ? f.bright_clip_scene : f.dark_clip_scene;
    for (int dy = -4; dy <= 4; dy++)
        for (int dx = -8; dx <= 8; dx++)
            if (f.scene[(size_t)(y + dy) * f.w + x + dx] > clip * margin) return false;
    return true;
}

struct noise_stats {
    long n = 0, beyond4 = 0;
    double sum_z = 0, sum_z2 = 0;
    double rms() const { return sqrt(sum_z2 / n); }
    double mean() const { return sum_z / n; }
};

// Normalised errors (estimate - truth) / sigma of one source sample over the
// unclipped inner part of the frame. The gradient scene changes from its log
// ramp to its linear ramp at half height: rows near that step are no smooth
// area.
noise_stats noise_errors(const matched_frame& f) {
    noise_stats st;
    for (int y = 8; y < f.h - 8; y++)
        for (int x = 10; x < f.w - 10; x++) {
            if (abs(y - f.h / 2) <= 6) continue;
            if (!source_unclipped(f, x, y, 0.95)) continue;
            estimate e = other_at(f, x, y);
            double sigma = noise_sigma(f, e.from_bright, f.scene[(size_t)y * f.w + x]);
            double z = (e.value - e.truth) / sigma;
            st.n++;
            st.sum_z += z;
            st.sum_z2 += z * z;
            if (fabs(z) > 4) st.beyond4++;
        }
    return st;
}

TEST(InterpolationOnGeneratedFrames, EstimateIsWithinTheNoiseOfTheTruth) {
    // Smooth scenes (log and linear ramps; one grey level) where the
    // interpolation itself adds next to nothing: what remains is the noise
    // of the 2 or 3 source samples.
    const framegen_scene scenes[] = {framegen_scene_gradient, framegen_scene_flat};
    for (framegen_scene scene : scenes)
        for (int method : {0, 1}) {
            SCOPED_TRACE(testing::Message() << framegen_scene_name(scene) << (method ? " mean23" : " edge-directed"));
            matched_frame f;
            build_frame(frame_params(scene, 480, 320, 1.0), f);
            run_method(f, method);
            noise_stats st = noise_errors(f);
            printf("%-8s %-13s: %ld pixels, error / sigma: mean %+.3f, rms %.3f, beyond 4 sigma %ld\n",
                   framegen_scene_name(scene), method ? "mean23" : "edge-directed", st.n, st.mean(), st.rms(),
                   st.beyond4);
            ASSERT_GT(st.n, 50000);
            EXPECT_LT(st.rms(), 1.0);
            EXPECT_LT(fabs(st.mean()), 0.25);
            EXPECT_LE(st.beyond4, st.n / 2000);
        }
}

// EV of a value x units (14-bit scale) above black, mirrored below black as
// the working EV scale is.
double sym_ev(double x) { return x >= 0 ? log2(1 + x) : -log2(1 - x); }

// RMS error in EV of the estimate in one band of the edges scene, over the
// pixels whose source is unclipped.
struct band_error {
    double sum = 0;
    long n = 0;
    double rms() const { return n ? sqrt(sum / n) : 0; }
};

// Squared EV errors of the estimates whose source is unclipped around them,
// for one method, added into err[band(x, y)] (band -1: not counted).
template <typename band_of>
void add_ev_errors(const matched_frame& f, band_error* err, band_of band) {
    const double black20 = f.frame.raw.black_level;
    for (int y = 8; y < f.h - 8; y++)
        for (int x = 10; x < f.w - 10; x++) {
            int b = band(x, y);
            if (b < 0 || !source_unclipped(f, x, y, 1.0)) continue;
            estimate e = other_at(f, x, y);
            double d = sym_ev((e.value - black20) / 64.0) - sym_ev((e.truth - black20) / 64.0);
            err[b].sum += d * d;
            err[b].n++;
        }
}

TEST(InterpolationOnGeneratedFrames, EdgeDirectedBeatsMean23OnBarsAndSlantedEdges) {
    // The generator's edges scene: vertical bars (top third), horizontal bars
    // (middle) and slanted edges 5 degrees off vertical (left) and off
    // horizontal (right) (bottom third), bar periods 2 to 16 pixels. Bright
    // rows clip on the bright bars, dark rows are in deep shadow on the dark
    // ones: where the direction search runs.
    const int w = 640, h = 480;
    const char* names[3] = {"vertical bars", "horizontal bars", "slanted edges"};
    for (double noise : {0.0, 1.0}) {
        band_error err[2][3];
        for (int method : {0, 1}) {
            matched_frame f;
            build_frame(frame_params(framegen_scene_edges, w, h, noise), f);
            run_method(f, method);
            add_ev_errors(f, err[method], [&](int, int y) {
                int third = h / 3;
                if (y % third < 6 || y % third > third - 6) return -1;  // band boundaries
                return y / third;
            });
        }
        for (int band = 0; band < 3; band++) {
            SCOPED_TRACE(testing::Message() << names[band] << (noise ? ", with noise" : ", noiseless"));
            printf("generator %-15s %-9s: RMS error edge-directed %.4f EV, mean23 %.4f EV (%ld pixels)\n",
                   names[band], noise ? "noise" : "noiseless", err[0][band].rms(), err[1][band].rms(),
                   err[0][band].n);
            ASSERT_GT(err[0][band].n, 10000);
            // Horizontal bars finer than the 4-row cycle of each exposure
            // cannot be recovered from rows two apart by either method; the
            // numbers are printed only.
            if (band != 1) {
                EXPECT_LT(err[0][band].rms(), err[1][band].rms());
            }
        }
    }

    // Steeper slants, where following the edge matters.
    const char* slant_names[4] = {"0.5 px/row", "1 px/row", "1.5 px/row", "2 px/row"};
    for (double noise : {0.0, 1.0}) {
        band_error err[2][4];
        for (int method : {0, 1}) {
            matched_frame f;
            build_slanted_frame(f, noise);
            run_method(f, method);
            add_ev_errors(f, err[method], [&](int, int y) {
                int band_h = f.h / 4;
                if (y % band_h < 6 || y % band_h > band_h - 6) return -1;
                return y / band_h;
            });
        }
        band_error total[2];
        for (int m = 0; m < 2; m++)
            for (int b = 0; b < 4; b++) {
                total[m].sum += err[m][b].sum;
                total[m].n += err[m][b].n;
            }
        for (int band = 0; band < 4; band++)
            printf("slanted   %-15s %-9s: RMS error edge-directed %.4f EV, mean23 %.4f EV (%ld pixels)\n",
                   slant_names[band], noise ? "noise" : "noiseless", err[0][band].rms(), err[1][band].rms(),
                   err[0][band].n);
        printf("slanted   %-15s %-9s: RMS error edge-directed %.4f EV, mean23 %.4f EV\n", "all",
               noise ? "noise" : "noiseless", total[0].rms(), total[1].rms());
        SCOPED_TRACE(noise ? "with noise" : "noiseless");
        ASSERT_GT(total[0].n, 50000);
        EXPECT_LT(total[0].rms(), 0.9 * total[1].rms());
        // From one column per row on, following the direction wins. At half
        // a column per row vertical same-colour samples two rows away are
        // still closer than the demosaiced planes; that band is printed only.
        for (int band = 1; band < 4; band++) EXPECT_LT(err[0][band].rms(), err[1][band].rms()) << slant_names[band];
    }
}

}  // namespace
