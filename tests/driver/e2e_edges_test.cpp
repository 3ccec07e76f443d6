// End to end at the picture's edges and at black: generated frames whose
// scene reaches every edge of the active area, converted by the built
// program and read back by the real dcraw. The edge rows and columns must
// match the middle of their patch, the masked border must stay black, a
// black scene must come out at the written black level, a flat dark level
// at its truth above it, and a landscape-like scene at its truth along every
// edge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "driver/e2e_support.h"

namespace {

struct edge_case {
    const char* name;
    const char* pattern;
    int gbrg;
    const char* option;  // "" for the defaults
};

const edge_case edge_cases[] = {
    {"BBdd", "BBdd", 0, ""},          {"BBddFast", "BBdd", 0, "--fast"},
    {"dBBd", "dBBd", 0, ""},          {"dBBdFast", "dBBd", 0, "--fast"},
    {"ddBB", "ddBB", 0, ""},          {"ddBBFast", "ddBB", 0, "--fast"},
    {"BddB", "BddB", 0, ""},          {"BddBFast", "BddB", 0, "--fast"},
    {"BBddGbrg", "BBdd", 1, ""},      {"BBddGbrgFast", "BBdd", 1, "--fast"},
    {"dBBdGbrg", "dBBd", 1, ""},      {"dBBdGbrgFast", "dBBd", 1, "--fast"},
    {"ddBBGbrg", "ddBB", 1, ""},      {"ddBBGbrgFast", "ddBB", 1, "--fast"},
    {"BddBGbrg", "BddB", 1, ""},      {"BddBGbrgFast", "BddB", 1, "--fast"},
    {"BBddCs5x5", "BBdd", 0, "--cs5x5"}, {"BddBGbrgCs5x5", "BddB", 1, "--cs5x5"},
};

void PrintTo(const edge_case& c, std::ostream* os) { *os << c.name; }

class E2eEdges : public ::testing::TestWithParam<edge_case> {};

// The frame p converted with one option ("" for the defaults) and read back
// whole, with its written black level.
struct converted_frame {
    framegen_truth truth;
    e2e_image out;
    double black16 = 0;
};

void convert_and_read(const std::string& dir, const framegen_params& p, const char* option, converted_frame* f) {
    ASSERT_TRUE(have_program("dcraw") && have_program("exiftool")) << "dcraw and exiftool are needed";
    std::vector<std::string> options;
    if (*option) options.push_back(option);
    run_result r = e2e_convert(dir, p, &f->truth, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    e2e_read_raw_frame(dir + "/frame.DNG", &f->out);
    if (::testing::Test::HasFatalFailure()) return;
    auto tags = e2e_tags(dir + "/frame.DNG", {"BlackLevel"});
    ASSERT_FALSE(tags["BlackLevel"].empty());
    f->black16 = atof(tags["BlackLevel"].c_str());
}

// The default frame at another size and scene.
framegen_params frame_params(int width, int height, framegen_scene scene) {
    framegen_params p = framegen_default_params();
    p.width = width;
    p.height = height;
    p.scene = scene;
    return p;
}

// Output above the written black level, per colour, over a rectangle.
double mean_above(const e2e_image& out, int gbrg, int color, int x0, int y0, int x1, int y1, double black16) {
    return e2e_site_stats(gbrg, color, x0, y0, x1, y1, nullptr, [&](int x, int y) { return (double)out.at(x, y); })
               .mean -
           black16;
}

}  // namespace

// Four quadrants, two far above the high-ISO rows' clip and two in the mid
// tones; the two of each level between them touch all four edges of the
// active area. Low noise, so that a band of two rows or columns measures to
// better than a per cent.
TEST_P(E2eEdges, EdgeBandsMatchTheMiddleOfTheirPatch) {
    const edge_case& c = GetParam();
    std::string dir = make_temp_dir("e2eedge");
    framegen_params p = frame_params(400, 300, framegen_scene_quadrants);
    p.pattern = c.pattern;
    p.gbrg = c.gbrg;
    p.read_noise_dark = 2;
    p.read_noise_bright = 2;
    p.photon_gain = 0;
    converted_frame f;
    convert_and_read(dir, p, c.option, &f);
    if (HasFatalFailure()) return;
    const framegen_truth& t = f.truth;
    const e2e_image& out = f.out;
    const double black16 = f.black16;
    ASSERT_EQ(t.patch_count, 4);
    // The bright quadrants lie above the high-ISO clip in every colour.
    EXPECT_GT(t.patches[0].rgb[0], 1.5 * t.bright_clip_scene);

    std::string bad;
    for (int q = 0; q < 4; q++) {
        const framegen_patch& pt = t.patches[q];
        int cx = (pt.x0 + pt.x1) / 2, cy = (pt.y0 + pt.y1) / 2;
        // Bands along the active area's edges, kept 12 pixels off the
        // quadrant's inner edges.
        int bx0 = pt.x0 > p.left ? pt.x0 + 12 : pt.x0, bx1 = pt.x1 < p.width ? pt.x1 - 12 : pt.x1;
        int by0 = pt.y0 > p.top ? pt.y0 + 12 : pt.y0, by1 = pt.y1 < p.height ? pt.y1 - 12 : pt.y1;
        struct band {
            const char* where;
            int x0, y0, x1, y1;
        };
        std::vector<band> bands;
        if (pt.y0 == p.top) bands.push_back({"first two rows", bx0, pt.y0, bx1, pt.y0 + 2});
        if (pt.y1 == p.height) bands.push_back({"last two rows", bx0, pt.y1 - 2, bx1, pt.y1});
        if (pt.x0 == p.left) bands.push_back({"first two columns", pt.x0, by0, pt.x0 + 2, by1});
        if (pt.x1 == p.width) bands.push_back({"last two columns", pt.x1 - 2, by0, pt.x1, by1});
        // A quadrant meets two edges; the two of each level meet all four.
        ASSERT_EQ(bands.size(), 2u) << "quadrant " << q;
        for (int color = 0; color < 3; color++) {
            double middle = mean_above(out, p.gbrg, color, cx - 16, cy - 16, cx + 16, cy + 16, black16);
            ASSERT_GT(middle, 0);
            for (const band& b : bands) {
                double v = mean_above(out, p.gbrg, color, b.x0, b.y0, b.x1, b.y1, black16);
                if (fabs(v / middle - 1) > 0.03) {
                    char line[160];
                    snprintf(line, sizeof line, "  quadrant %d colour %d, %s: %.3f of the middle\n", q, color,
                             b.where, v / middle);
                    bad += line;
                }
            }
        }
    }
    EXPECT_TRUE(bad.empty()) << "edge bands off by more than 3 %:\n" << bad;

    // The masked border stays black beside the bright picture: the region
    // the black adjustment measures, the last four border rows above the
    // picture and the last eight border columns beside it (16-bit units, four
    // to a DN of the 14-bit scale).
    for (int color = 0; color < 3; color++) {
        double reference = mean_above(out, p.gbrg, color, 16, p.top + 20, p.left - 16, p.height - 20, black16);
        double above = mean_above(out, p.gbrg, color, p.left, p.top - 4, p.width, p.top, black16);
        double beside = mean_above(out, p.gbrg, color, p.left - 8, p.top, p.left, p.height, black16);
        EXPECT_NEAR(reference / 4, 0, 0.25) << "black reference, colour " << color;
        EXPECT_NEAR(above / 4, 0, 0.5) << "border rows above the picture, colour " << color;
        EXPECT_NEAR(beside / 4, 0, 0.5) << "border columns beside the picture, colour " << color;
    }
    if (!HasFailure()) run_program({"rm", "-rf", dir});
}

INSTANTIATE_TEST_SUITE_P(Frames, E2eEdges, ::testing::ValuesIn(edge_cases),
                         [](const ::testing::TestParamInfo<edge_case>& info) { return info.param.name; });

struct black_case {
    const char* name;
    double ev;
    const char* option;
};

const black_case black_cases[] = {
    {"Ratio2", 1, ""}, {"Ratio2Fast", 1, "--fast"}, {"Ratio8", 3, ""}, {"Ratio8Fast", 3, "--fast"},
};

void PrintTo(const black_case& c, std::ostream* os) { *os << c.name; }

class E2eBlack : public ::testing::TestWithParam<black_case> {};

// A scene of nothing but black: the picture's mean is the written black
// level, to within 0.05 DN (0.2 units of the 16-bit scale).
TEST_P(E2eBlack, BlackSceneComesOutAtTheBlackLevel) {
    const black_case& c = GetParam();
    std::string dir = make_temp_dir("e2eblack");
    framegen_params p = frame_params(600, 400, framegen_scene_black);
    p.ev = c.ev;
    converted_frame f;
    convert_and_read(dir, p, c.option, &f);
    if (HasFatalFailure()) return;
    const e2e_image& out = f.out;
    const double black16 = f.black16;
    double sum = 0;
    long n = 0;
    for (int y = p.top + 8; y < p.height - 8; y++)
        for (int x = p.left + 8; x < p.width - 8; x++) {
            sum += out.at(x, y);
            n++;
        }
    double offset = (sum / n - black16) / 4;  // DN of the 14-bit scale
    EXPECT_NEAR(offset, 0, 0.05) << "picture mean above BlackLevel " << black16;
    printf("[figures] %s: black scene %+.3f DN above the written black level\n", c.name, offset);
    if (!HasFailure()) run_program({"rm", "-rf", dir});
}

INSTANTIATE_TEST_SUITE_P(Frames, E2eBlack, ::testing::ValuesIn(black_cases),
                         [](const ::testing::TestParamInfo<black_case>& info) { return info.param.name; });

struct shadow_case {
    const char* name;
    double ev;
    double frame_tolerance;  // DN, each frame
    double mean_tolerance;   // DN, the mean of the frames
};

// At a ratio of 2 the high-ISO rows, scaled down by only one EV, keep half
// their noise, and the black flattening's row-by-row estimates leave a
// frame's mean a few hundredths of a DN off; the mean of the frames
// averages that out.
const shadow_case shadow_cases[] = {{"Ratio2", 1, 0.1, 0.05}, {"Ratio8", 3, 0.05, 0.05}};

void PrintTo(const shadow_case& c, std::ostream* os) { *os << c.name; }

class E2eShadow : public ::testing::TestWithParam<shadow_case> {};

// A flat dark level 4 DN above black (green; red 2, blue 2.7) over the lower
// third of the picture, grey patches above it for the exposure fit: for
// every line pattern and both Bayer phases its mean comes out that far above
// the written black level. The masked border, where the black is measured,
// must go through the stages as black goes through the picture; marks of the
// alias map there once lowered this level by 0.05 to 0.12 DN.
TEST_P(E2eShadow, FlatDarkLevelComesOutAtItsTruthAboveBlack) {
    const shadow_case& c = GetParam();
    const struct {
        const char* pattern;
        int gbrg;
    } frames[] = {{"BBdd", 0}, {"dBBd", 0}, {"ddBB", 0}, {"BddB", 0},
                  {"BBdd", 1}, {"dBBd", 1}, {"ddBB", 1}, {"BddB", 1}};
    double sum = 0;
    int n_frames = 0;
    std::string dir = make_temp_dir("e2eshadow");
    for (const auto& fr : frames) {
        framegen_params p = frame_params(720, 960, framegen_scene_shadow);
        p.ev = c.ev;
        p.pattern = fr.pattern;
        p.gbrg = fr.gbrg;
        p.flat_level = 4;
        p.read_noise_dark = 6;
        p.read_noise_bright = 6;
        // Without the slow row drift: in its last 40 rows, where the flat
        // level lies, the row-by-row black flattening averages over the rows
        // above only and keeps part of a drift's curve.
        p.black_drift = 0;
        converted_frame f;
        convert_and_read(dir, p, "", &f);
        if (HasFatalFailure()) return;
        const framegen_patch& flat = f.truth.patches[f.truth.patch_count - 1];
        ASSERT_EQ(flat.y1, p.height) << "the flat level is the shadow scene's last patch";
        double above = 0;
        long count = 0;
        for (int color = 0; color < 3; color++) {
            e2e_stats s = e2e_site_stats(p.gbrg, color, flat.x0 + 12, flat.y0 + 12, flat.x1 - 12, flat.y1 - 12,
                                         nullptr, [&](int x, int y) { return (double)f.out.at(x, y); });
            above += s.count * ((s.mean - f.black16) / 4 - flat.rgb[color]);  // DN of the 14-bit scale
            count += s.count;
        }
        double offset = above / count;
        EXPECT_NEAR(offset, 0, c.frame_tolerance) << fr.pattern << (fr.gbrg ? " GBRG" : " RGGB");
        printf("[figures] %s %s %s: flat level %+.3f DN from its truth above the written black level\n", c.name,
               fr.pattern, fr.gbrg ? "GBRG" : "RGGB", offset);
        sum += offset;
        n_frames++;
    }
    EXPECT_NEAR(sum / n_frames, 0, c.mean_tolerance) << "mean of the frames";
    printf("[figures] %s: mean %+.3f DN\n", c.name, sum / n_frames);
    if (!HasFailure()) run_program({"rm", "-rf", dir});
}

INSTANTIATE_TEST_SUITE_P(Frames, E2eShadow, ::testing::ValuesIn(shadow_cases),
                         [](const ::testing::TestParamInfo<shadow_case>& info) { return info.param.name; });

namespace {

struct natural_case {
    const char* name;
    const char* pattern;
    int gbrg;
    double ev;
    const char* option;  // "" for the defaults
    int seed = 1;        // picks the scene too
};

const natural_case natural_cases[] = {
    {"BBdd", "BBdd", 0, 3, ""},          {"BBddFast", "BBdd", 0, 3, "--fast"},
    {"dBBd", "dBBd", 0, 3, ""},          {"dBBdFast", "dBBd", 0, 3, "--fast"},
    {"ddBB", "ddBB", 0, 3, ""},          {"ddBBFast", "ddBB", 0, 3, "--fast"},
    {"BddB", "BddB", 0, 3, ""},          {"BddBFast", "BddB", 0, 3, "--fast"},
    {"BBddGbrg", "BBdd", 1, 3, ""},      {"BBddGbrgFast", "BBdd", 1, 3, "--fast"},
    {"dBBdGbrg", "dBBd", 1, 3, ""},      {"dBBdGbrgFast", "dBBd", 1, 3, "--fast"},
    {"ddBBGbrg", "ddBB", 1, 3, ""},      {"ddBBGbrgFast", "ddBB", 1, 3, "--fast"},
    {"BddBGbrg", "BddB", 1, 3, ""},      {"BddBGbrgFast", "BddB", 1, 3, "--fast"},
    {"BBddRatio4", "BBdd", 0, 2, ""},    {"BBddRatio4Fast", "BBdd", 0, 2, "--fast"},
    {"ddBBGbrgRatio4", "ddBB", 1, 2, ""}, {"ddBBGbrgRatio4Fast", "ddBB", 1, 2, "--fast"},
    // A scene whose sky edge once made the line pattern come out as BdBd.
    {"ddBBGbrgRatio4Seed7", "ddBB", 1, 2, "", 7},
};

void PrintTo(const natural_case& c, std::ostream* os) { *os << c.name; }

class E2eNatural : public ::testing::TestWithParam<natural_case> {};

// Output over truth, both above black, summed over the sites of [x0, x1) x
// [y0, y1) (of one colour, or all for color -1) that are marked smooth and
// whose truth lies in [lo, hi]; the number of those sites in *count.
double band_ratio(const e2e_image& out, const std::vector<float>& truth, const std::vector<char>& smooth, int w,
                  int gbrg, int color, double black16, int x0, int y0, int x1, int y1, double lo, double hi,
                  long* count) {
    double sum_out = 0, sum_truth = 0;
    long n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            if (color >= 0 && e2e_site_color(gbrg, x, y) != color) continue;
            double t = truth[(size_t)y * w + x];
            if (t < lo || t > hi || !smooth[(size_t)y * w + x]) continue;
            sum_out += (out.at(x, y) - black16) / 4;  // DN of the 14-bit scale
            sum_truth += t;
            n++;
        }
    *count = n;
    return n ? sum_out / sum_truth : 0;
}

}  // namespace

// A landscape-like scene to every edge (sky above the high-ISO clip along
// the top, a bright object cut by the right edge, a shadow by the bottom,
// textured ground, hard-edged coloured objects), with shot and read noise,
// the borders of the cameras' frames: the first and last two and eight rows
// and columns of the picture come out at their truth to within 5 %, per
// colour and all colours together, as the middle of the picture does, and
// the deep shadows within a tenth of a DN.
TEST_P(E2eNatural, EdgeBandsComeOutAtTheirTruth) {
    const natural_case& c = GetParam();
    std::string dir = make_temp_dir("e2enatural");
    framegen_params p = frame_params(720, 480, framegen_scene_natural);
    p.top = 40;
    p.seed = c.seed;
    p.pattern = c.pattern;
    p.gbrg = c.gbrg;
    p.ev = c.ev;
    converted_frame f;
    convert_and_read(dir, p, c.option, &f);
    if (HasFatalFailure()) return;
    float* scene = framegen_render_scene(&p, nullptr);
    ASSERT_NE(scene, nullptr);
    std::vector<float> truth(scene, scene + (size_t)p.width * p.height);
    free(scene);
    // Well above the noise, below where the low-ISO rows clip.
    const double lo = 64, hi = 0.9 * f.truth.dark_clip_scene;
    const int L = p.left, T = p.top, W = p.width, H = p.height;
    // Sites away from the scene's own steps: where a hard edge of an object
    // runs along the rows, the rows of one exposure see it and the others do
    // not, in the middle of the picture as at its edges. A site counts when
    // every picture sample of its colour within 4 rows and columns lies
    // within a factor of 1.5 of its truth.
    std::vector<char> smooth((size_t)W * H, 0);
    for (int y = T; y < H; y++)
        for (int x = L; x < W; x++) {
            double t = truth[(size_t)y * W + x];
            bool ok = t > 0;
            for (int dy = -4; ok && dy <= 4; dy += 2)
                for (int dx = -4; ok && dx <= 4; dx += 2) {
                    int yy = y + dy, xx = x + dx;
                    if (yy < T || yy >= H || xx < L || xx >= W) continue;
                    double u = truth[(size_t)yy * W + xx];
                    ok = u < 1.5 * t && u > t / 1.5;
                }
            smooth[(size_t)y * W + x] = ok;
        }
    struct band {
        const char* where;
        int x0, y0, x1, y1;
    };
    const band bands[] = {
        {"middle", L + 16, T + 16, W - 16, H - 16},
        {"first two rows", L, T, W, T + 2},          {"first eight rows", L, T, W, T + 8},
        {"last two rows", L, H - 2, W, H},           {"last eight rows", L, H - 8, W, H},
        {"first two columns", L, T, L + 2, H},       {"first eight columns", L, T, L + 8, H},
        {"last two columns", W - 2, T, W, H},        {"last eight columns", W - 8, T, W, H},
    };
    std::string bad, figures;
    for (const band& b : bands) {
        char line[200];
        snprintf(line, sizeof line, "%s:", b.where);
        figures += line;
        for (int color = -1; color < 3; color++) {
            long n = 0;
            double r =
                band_ratio(f.out, truth, smooth, W, p.gbrg, color, f.black16, b.x0, b.y0, b.x1, b.y1, lo, hi, &n);
            snprintf(line, sizeof line, " %s %.3f (%ld)", color < 0 ? "all" : color == 0 ? "R" : color == 1 ? "G" : "B",
                     r, n);
            figures += line;
            // A band of a few sites says little; the scene gives every band
            // hundreds.
            if (n < 40) continue;
            if (fabs(r - 1) > 0.05) bad += std::string("  ") + b.where + line + "\n";
        }
        figures += "\n";
    }
    {
        double sum = 0;
        long n = 0;
        for (int y = T + 16; y < H - 16; y++)
            for (int x = L + 16; x < W - 16; x++) {
                double t = truth[(size_t)y * W + x];
                if (t < 1 || t > 8 || !smooth[(size_t)y * W + x]) continue;
                sum += (f.out.at(x, y) - f.black16) / 4 - t;
                n++;
            }
        char line[120];
        snprintf(line, sizeof line, "deep shadows (1 to 8 DN): %+.3f DN (%ld)\n", n ? sum / n : 0.0, n);
        figures += line;
        // With the default steps the shadows stay on their truth: a black
        // reference the stages moved once lifted them by 0.16 to 0.27 DN.
        // (--fast averages the missing exposure's EV values, a few
        // hundredths of a DN lower.)
        ASSERT_GT(n, 1000);
        if (!*c.option) EXPECT_NEAR(sum / n, 0, 0.1) << "deep-shadow offset, DN";
    }
    EXPECT_TRUE(bad.empty()) << "output / truth off by more than 5 %:\n" << bad << "all bands:\n" << figures;
    printf("[figures] %s\n%s", c.name, figures.c_str());
    if (!HasFailure()) run_program({"rm", "-rf", dir});
}

INSTANTIATE_TEST_SUITE_P(Frames, E2eNatural, ::testing::ValuesIn(natural_cases),
                         [](const ::testing::TestParamInfo<natural_case>& info) { return info.param.name; });
