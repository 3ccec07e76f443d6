// The interpolation at the picture's edges on hand-built frames that name
// their picture: a masked border at black around a picture of two flat
// levels (one per exposure) with a brighter bar in its last two columns.
// Each side of the edge takes its estimates from its own side only, and the
// picture keeps its own samples up to the last column.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "reconstruct/interpolate.h"
#include "reconstruct/recon_fixture.h"

namespace {

struct picture_case {
    const char* name;
    int pattern[4];
    int top;       // first picture row (odd: a frame whose picture starts on a green/blue row)
    int method;    // 1 mean23, 0 edge-directed
};

const picture_case picture_cases[] = {
    {"BBddMean23", {1, 1, 0, 0}, 12, 1},  {"dBBdMean23", {0, 1, 1, 0}, 12, 1},
    {"ddBBMean23", {0, 0, 1, 1}, 13, 1},  {"BddBMean23", {1, 0, 0, 1}, 13, 1},
    {"BBddEdge", {1, 1, 0, 0}, 12, 0},    {"dBBdEdge", {0, 1, 1, 0}, 13, 0},
    {"ddBBEdge", {0, 0, 1, 1}, 12, 0},    {"BddBEdge", {1, 0, 0, 1}, 13, 0},
};

void PrintTo(const picture_case& c, std::ostream* os) { *os << c.name; }

class InterpolatePicture : public ::testing::TestWithParam<picture_case> {};

const int w = 72, h = 64, left = 10;
// Levels above black (14-bit units) of each exposure, matched: the bright
// rows record the same scene as the dark ones.
const double dark_level = 300, bright_level = 310, dark_bar = 900, bright_bar = 930;

}  // namespace

TEST_P(InterpolatePicture, EachSideOfTheEdgeKeepsToItself) {
    const picture_case& c = GetParam();
    recon_frame f;
    setup_frame(f, w, h, left, c.top);
    memcpy(f.frame.is_bright, c.pattern, sizeof c.pattern);
    f.frame.picture = {c.top, left, h, w};
    f.options.interp_method = c.method;
    auto bright_row = [&](int y) { return f.frame.is_bright[y & 3] != 0; };
    auto level = [&](int x, int y) {
        bool bar = x >= w - 2;
        return bright_row(y) ? (bar ? bright_bar : bright_level) : (bar ? dark_bar : dark_level);
    };
    for (int y = c.top; y < h; y++)
        for (int x = left; x < w; x++) f.working[f.at(x, y)] = above(level(x, y));

    testing::internal::CaptureStdout();
    if (c.method == 1)
        interpolate_mean23(&f.frame);
    else
        interpolate_edge_directed(&f.ctx);
    testing::internal::GetCapturedStdout();

    // The estimate of the other exposure at (x, y): what that exposure
    // records in the same column; black in the border.
    std::string bad;
    int reported = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            bool picture = y >= c.top && x >= left;
            const int32_t* own = bright_row(y) ? f.images.bright : f.images.dark;
            const int32_t* other = bright_row(y) ? f.images.dark : f.images.bright;
            size_t i = f.at(x, y);
            double want_other = 0;
            if (picture) {
                bool bar = x >= w - 2;
                want_other = bright_row(y) ? (bar ? dark_bar : dark_level) : (bar ? bright_bar : bright_level);
            }
            double got = (other[i] - black20) / 64.0;
            // mean23 works on the exact samples; the demosaic guide blurs a
            // two-column bar, so the edge-directed estimate there is looser.
            double tolerance = c.method == 0 && x >= w - 4 ? 0.2 * want_other + 2 : 0.01 * want_other + 1.5;
            // Greens take diagonal neighbours: beside the bar's edge they mix
            // both levels, as they should.
            bool green = (x ^ y) & 1;
            bool mixed = green && (x == w - 3 || x == w - 2);
            bool wrong_other = !mixed && fabs(got - want_other) > tolerance;
            bool wrong_own = own[i] != f.working[i];
            if ((wrong_other || wrong_own) && reported++ < 12) {
                char line[160];
                snprintf(line, sizeof line, "  (%d, %d) %s: own %d (sample %d), other %.1f above black, expected %.1f\n",
                         x, y, picture ? "picture" : "border", own[i], f.working[i], got, want_other);
                bad += line;
            }
        }
    EXPECT_EQ(reported, 0) << reported << " samples wrong, the first:\n" << bad;
}

INSTANTIATE_TEST_SUITE_P(Frames, InterpolatePicture, ::testing::ValuesIn(picture_cases),
                         [](const ::testing::TestParamInfo<picture_case>& info) { return info.param.name; });
