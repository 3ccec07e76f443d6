// The demosaic on hand-built mosaics: flat input stays flat, every window
// pixel of every plane is written (odd sizes, sub-windows), tiles join without
// seams, clipped inputs stay bounded, the messages, and the reconstruction
// error of a colour test chart against plain bilinear demosaicing.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "reconstruct/amaze.h"
#include "support/planes.h"

namespace {

struct rgb_image {
    int w, h;
    std::vector<float> c[3];
    rgb_image(int w_, int h_) : w(w_), h(h_) {
        for (auto& p : c) p.assign((size_t)w * h, 0.0f);
    }
    float& at(int k, int x, int y) { return c[k][(size_t)y * w + x]; }
    float at(int k, int x, int y) const { return c[k][(size_t)y * w + x]; }
};

int cfa_color(int x, int y) { return (y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0); }

// Runs the demosaic on the whole of `mosaic` and captures what it prints.
struct demosaic_result {
    plane r, g, b;
    std::string out;
};

demosaic_result run_demosaic(plane& mosaic, int winx, int winy, int winw, int winh, float sentinel) {
    demosaic_result res{plane(mosaic.w, mosaic.h, sentinel), plane(mosaic.w, mosaic.h, sentinel),
                        plane(mosaic.w, mosaic.h, sentinel), ""};
    testing::internal::CaptureStdout();
    amaze_demosaic(mosaic.rows.data(), res.r.rows.data(), res.g.rows.data(), res.b.rows.data(), winx, winy, winw,
                   winh);
    res.out = testing::internal::GetCapturedStdout();
    return res;
}

// Colour chart of smooth colour areas, sharp colour edges (straight, slanted
// and curved), fine grey bars of periods 3 to 6 in both directions and a
// diagonal grating, on the 16-bit nominal scale (peak 0.7 of 65535).
rgb_image make_chart(int w, int h) {
    rgb_image im(w, h);
    const double peak = 0.7 * 65535;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double r, g, b;
            int zone_x = x * 3 / w, zone_y = y * 2 / h;
            if (zone_y == 0 && zone_x == 0) {
                // Smooth colour field.
                r = 0.45 + 0.35 * sin(x * 0.045 + 0.3);
                g = 0.45 + 0.30 * sin(y * 0.05 + x * 0.02);
                b = 0.45 + 0.35 * cos(y * 0.04 - 0.5);
            } else if (zone_y == 0 && zone_x == 1) {
                // Colour patches with a slanted edge and a disk.
                double u = x - w / 2.0, v = y - h / 4.0;
                int side = u * 0.9 + v * 0.35 > 0;
                r = side ? 0.85 : 0.15;
                g = side ? 0.25 : 0.60;
                b = side ? 0.10 : 0.75;
                if (u * u + v * v < 18 * 18) {
                    r = 0.9;
                    g = 0.85;
                    b = 0.2;
                }
            } else if (zone_y == 0) {
                // Vertical grey bars, periods 3 to 6.
                int period = 3 + (y * 8 / h) % 4;
                double on = (x % period) < (period + 1) / 2 ? 0.8 : 0.15;
                r = g = b = on;
            } else if (zone_x == 0) {
                // Horizontal grey bars.
                int period = 3 + (x * 12 / w) % 4;
                double on = (y % period) < (period + 1) / 2 ? 0.8 : 0.15;
                r = g = b = on;
            } else if (zone_x == 1) {
                // Diagonal grating of pale colour.
                double t = sin((x + y) * 2 * M_PI / 5.0);
                r = 0.5 + 0.3 * t;
                g = 0.5 + 0.3 * t;
                b = 0.45 + 0.25 * t;
            } else {
                // Slanted colour edges about 10 degrees off vertical.
                double u = (x - w * 5 / 6.0) - (y - h * 3 / 4.0) * 0.18;
                int band = (int)floor(u / 9.0);
                static const double cols[4][3] = {{0.8, 0.2, 0.2}, {0.2, 0.7, 0.3}, {0.25, 0.3, 0.85}, {0.75, 0.75, 0.7}};
                const double* cc = cols[((band % 4) + 4) % 4];
                r = cc[0];
                g = cc[1];
                b = cc[2];
            }
            im.at(0, x, y) = (float)(r * peak);
            im.at(1, x, y) = (float)(g * peak);
            im.at(2, x, y) = (float)(b * peak);
        }
    return im;
}

plane mosaic_of(const rgb_image& im, float scale = 1.0f, float offset = 0.0f) {
    plane m(im.w, im.h, 0.0f);
    for (int y = 0; y < im.h; y++)
        for (int x = 0; x < im.w; x++) m.at(x, y) = im.at(cfa_color(x, y), x, y) * scale + offset;
    return m;
}

// Plain bilinear demosaic: the mean of the nearest same-colour neighbours
// (2 or 4), mirrored at the borders.
rgb_image bilinear(const plane& m) {
    rgb_image out(m.w, m.h);
    auto px = [&](int x, int y) {
        if (x < 0) x = -x;
        if (y < 0) y = -y;
        if (x >= m.w) x = 2 * m.w - 2 - x;
        if (y >= m.h) y = 2 * m.h - 2 - y;
        return m.at(x, y);
    };
    for (int y = 0; y < m.h; y++)
        for (int x = 0; x < m.w; x++) {
            int c = cfa_color(x, y);
            float cross = (px(x - 1, y) + px(x + 1, y) + px(x, y - 1) + px(x, y + 1)) / 4;
            float diag = (px(x - 1, y - 1) + px(x + 1, y - 1) + px(x - 1, y + 1) + px(x + 1, y + 1)) / 4;
            float horiz = (px(x - 1, y) + px(x + 1, y)) / 2;
            float vert = (px(x, y - 1) + px(x, y + 1)) / 2;
            float v = m.at(x, y);
            if (c == 0) {
                out.at(0, x, y) = v;
                out.at(1, x, y) = cross;
                out.at(2, x, y) = diag;
            } else if (c == 2) {
                out.at(2, x, y) = v;
                out.at(1, x, y) = cross;
                out.at(0, x, y) = diag;
            } else {
                out.at(1, x, y) = v;
                // Red rows have red left and right of a green site.
                bool red_row = (y & 1) == 0;
                out.at(0, x, y) = red_row ? horiz : vert;
                out.at(2, x, y) = red_row ? vert : horiz;
            }
        }
    return out;
}

// Root mean square error over all three channels, `margin` pixels from the
// edges left out.
double rms_error(const rgb_image& truth, const plane& r, const plane& g, const plane& b, int margin) {
    double sum = 0;
    long n = 0;
    const plane* p[3] = {&r, &g, &b};
    for (int y = margin; y < truth.h - margin; y++)
        for (int x = margin; x < truth.w - margin; x++)
            for (int k = 0; k < 3; k++) {
                double d = p[k]->at(x, y) - truth.at(k, x, y);
                sum += d * d;
                n++;
            }
    return sqrt(sum / n);
}

double rms_error(const rgb_image& truth, const rgb_image& est, int margin) {
    plane r(est.w, est.h, 0), g(est.w, est.h, 0), b(est.w, est.h, 0);
    r.data = est.c[0];
    g.data = est.c[1];
    b.data = est.c[2];
    return rms_error(truth, r, g, b, margin);
}

TEST(AmazeDemosaic, UniformMosaicStaysFlatBordersIncluded) {
    // Below the near-clip level, and far above the clip level as 20-bit
    // working samples are (clipped branches).
    for (float level : {0.5f * 65535, 0.05f * 65535, 300000.0f}) {
        SCOPED_TRACE(level);
        plane m(203, 171, level);
        demosaic_result res = run_demosaic(m, 0, 0, m.w, m.h, NAN);
        double worst = 0;
        for (const plane* p : {&res.r, &res.g, &res.b})
            for (float v : p->data) worst = std::max(worst, (double)fabsf(v - level));
        EXPECT_LT(worst, 1e-3 * level);
    }
}

TEST(AmazeDemosaic, WritesEveryWindowPixelOfEveryPlaneAndNothingElse) {
    struct window_case {
        int w, h;            // planes
        int x, y, ww, wh;    // window
    };
    const window_case cases[] = {
        {33, 33, 0, 0, 33, 33},        // smallest window in range
        {37, 41, 0, 0, 37, 41},        // odd, not a multiple of 4
        {130, 45, 0, 0, 130, 45},      // two tile columns, even but not a multiple of 4
        {161, 289, 0, 0, 161, 289},    // several tiles, odd
        {256, 256, 0, 0, 256, 256},    // tiles end exactly on the window
        {300, 200, 10, 6, 211, 135},   // window inside larger planes, odd size
    };
    for (const window_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " window " << c.x << "," << c.y << " "
                                        << c.ww << "x" << c.wh);
        plane m(c.w, c.h, 0.0f);
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++) m.at(x, y) = (float)(20000 + 9000 * sin(x * 0.3) * cos(y * 0.17));
        const float sentinel = -12345.0f;
        demosaic_result res = run_demosaic(m, c.x, c.y, c.ww, c.wh, sentinel);
        long unwritten = 0, outside_written = 0;
        for (const plane* p : {&res.r, &res.g, &res.b})
            for (int y = 0; y < c.h; y++)
                for (int x = 0; x < c.w; x++) {
                    bool inside = x >= c.x && x < c.x + c.ww && y >= c.y && y < c.y + c.wh;
                    float v = p->at(x, y);
                    if (inside && (v == sentinel || !std::isfinite(v))) unwritten++;
                    if (!inside && v != sentinel) outside_written++;
                }
        EXPECT_EQ(unwritten, 0);
        EXPECT_EQ(outside_written, 0);
    }
}

TEST(AmazeDemosaic, TileSeamsGiveTheSameResultAsTileInteriors) {
    // Columns and rows 127/128 lie on the seam between the first and the
    // second tile. Shifting the content by 64 puts the same pixels in the
    // middle of a tile; away from the image borders the result must be the
    // same, so each seam pixel is the one result of one tile.
    rgb_image chart = make_chart(320, 320);
    plane a = mosaic_of(chart);
    plane b(384, 384, 0.0f);
    for (int y = 0; y < 384; y++)
        for (int x = 0; x < 384; x++) b.at(x, y) = a.at(((x - 64) % 320 + 320) % 320, ((y - 64) % 320 + 320) % 320);
    demosaic_result ra = run_demosaic(a, 0, 0, a.w, a.h, NAN);
    demosaic_result rb = run_demosaic(b, 0, 0, b.w, b.h, NAN);
    long compared = 0, differing = 0;
    for (int y = 40; y < 280; y++)
        for (int x = 40; x < 280; x++) {
            bool near_seam = abs(x - 127) <= 3 || abs(x - 128) <= 3 || abs(y - 127) <= 3 || abs(y - 128) <= 3 ||
                             abs(x - 255) <= 3 || abs(y - 255) <= 3;
            if (!near_seam) continue;
            const plane* pa[3] = {&ra.r, &ra.g, &ra.b};
            const plane* pb[3] = {&rb.r, &rb.g, &rb.b};
            for (int k = 0; k < 3; k++) {
                compared++;
                if (fabsf(pa[k]->at(x, y) - pb[k]->at(x + 64, y + 64)) > 1e-3f * 65535) differing++;
            }
        }
    printf("seam pixels compared %ld, differing %ld\n", compared, differing);
    ASSERT_GT(compared, 10000);
    // Reads outside the regions a tile computed itself may, rarely, move a
    // value; anything systematic would show along the whole seam.
    EXPECT_LE(differing, compared / 1000);
}

TEST(AmazeDemosaic, ClippedInputsTakeTheBoundedBranches) {
    // 20-bit working samples lie far above 65535: every green estimate takes
    // the gradient-corrected branch and is clamped to its neighbours, so
    // green at a red or blue site never leaves the range of the four greens
    // around it, even at the sharpest edges of the chart (where the ratio
    // estimates of an unclipped input overshoot).
    rgb_image chart = make_chart(240, 200);
    auto overshoots = [&](float scale, float offset) {
        plane m = mosaic_of(chart, scale, offset);
        demosaic_result res = run_demosaic(m, 0, 0, m.w, m.h, NAN);
        long n = 0;
        for (int y = 20; y < m.h - 20; y++)
            for (int x = 20; x < m.w - 20; x++) {
                if (cfa_color(x, y) == 1) continue;
                float nb[4] = {m.at(x - 1, y), m.at(x + 1, y), m.at(x, y - 1), m.at(x, y + 1)};
                float g = res.g.at(x, y);
                float tol = 1e-4f * offset + 1.0f;
                if (g < *std::min_element(nb, nb + 4) - tol || g > *std::max_element(nb, nb + 4) + tol) n++;
            }
        return n;
    };
    EXPECT_EQ(overshoots(16.0f, 131072.0f), 0);
    EXPECT_EQ(overshoots(1.0f, 70000.0f), 0);
    // The unclipped chart does use the unbounded estimates somewhere.
    EXPECT_GT(overshoots(1.0f, 0.0f), 0);
}

TEST(AmazeDemosaic, PrintsItsTwoMessages) {
    plane m(64, 48, 1000.0f);
    demosaic_result res = run_demosaic(m, 0, 0, m.w, m.h, 0.0f);
    const std::string head = "AMaZE interpolation ...\n";
    ASSERT_GE(res.out.size(), head.size());
    EXPECT_EQ(res.out.substr(0, head.size()), head);
    std::string tail = res.out.substr(head.size());
    double seconds = -1;
    char rest[8] = "";
    ASSERT_EQ(sscanf(tail.c_str(), "Amaze took %lf s%7[^\n]", &seconds, rest), 1) << tail;
    EXPECT_EQ(tail.back(), '\n');
    EXPECT_GE(seconds, 0.0);
    // Exactly two lines, the time with two decimals.
    EXPECT_EQ(std::count(res.out.begin(), res.out.end(), '\n'), 2);
    size_t dot = tail.find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(tail.substr(dot + 3), " s\n");
}

TEST(AmazeDemosaic, BeatsBilinearOnAColourChart) {
    rgb_image chart = make_chart(384, 320);
    plane m = mosaic_of(chart);
    demosaic_result res = run_demosaic(m, 0, 0, m.w, m.h, NAN);
    double amaze_err = rms_error(chart, res.r, res.g, res.b, 4);
    double bilinear_err = rms_error(chart, bilinear(m), 4);
    printf("chart RMS error (16-bit scale): demosaic %.1f, bilinear %.1f\n", amaze_err, bilinear_err);
    EXPECT_LT(amaze_err, 0.75 * bilinear_err);

    // The same chart on the 20-bit working scale the program passes, where
    // every sample lies above the clip level (black alone is 131072).
    plane m20 = mosaic_of(chart, 8.0f, 131072.0f);
    demosaic_result r20 = run_demosaic(m20, 0, 0, m20.w, m20.h, NAN);
    rgb_image chart20 = chart;
    for (auto& c : chart20.c)
        for (float& v : c) v = v * 8.0f + 131072.0f;
    double amaze20 = rms_error(chart20, r20.r, r20.g, r20.b, 4);
    double bilinear20 = rms_error(chart20, bilinear(m20), 4);
    printf("chart RMS error (20-bit scale, /8): demosaic %.1f, bilinear %.1f\n", amaze20 / 8, bilinear20 / 8);
    EXPECT_LT(amaze20, bilinear20);
}

}  // namespace
