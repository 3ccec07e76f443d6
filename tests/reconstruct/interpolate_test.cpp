// Interpolation of the missing exposure on hand-built frames: the row step,
// the packing of both exposures into half mosaics (overlap and gap), mean23,
// the direction search, edge_interp, the border fill and the report lines of
// the edge-directed method.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "raw/raw.h"
#include "reconstruct/amaze.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/interpolate.h"
#include "reconstruct/stage_images.h"
#include "support/frames.h"
#include "support/recording_sink.h"
#include "reconstruct/recon_fixture.h"
#include "support/default_tables.h"

namespace {


// A working buffer with a frame state, default options and a recording
// sink of its own.
struct interp_frame : stage_fixture {
    int w = 0, h = 0;
    std::vector<int32_t> working;
    int32_t& at(int x, int y) { return working[(size_t)y * w + x]; }
};

// Describes a w x h working buffer filled with `level`, line pattern
// `pattern` (per line phase, 1 = bright), fresh zero stage images.
void setup(interp_frame& f, int w, int h, const int pattern[4], int32_t level = black20) {
    build_tables_once();
    f.w = w;
    f.h = h;
    f.working.assign((size_t)w * h, level);
    describe_raw_frame(&f.frame.raw, f.working.data(), w, h, 0, 0);
    f.frame.raw.black_level = black20;
    f.frame.raw.white_level = white20;
    memcpy(f.frame.is_bright, pattern, 4 * sizeof(int32_t));
    memset(&f.frame.levels, 0, sizeof f.frame.levels);
    f.frame.levels.bright_clip = bright_clip20;
    free_stage_images(&f.frame.images);
    alloc_stage_images(&f.frame.images, w, h);
}

const int bbdd[4] = {1, 1, 0, 0};
const int ddbb[4] = {0, 0, 1, 1};
const int dbbd[4] = {0, 1, 1, 0};
const int bddb[4] = {1, 0, 0, 1};

int32_t* own_image(const interp_frame& f, int y) {
    return f.frame.is_bright[y & 3] ? f.frame.images.bright : f.frame.images.dark;
}
int32_t* other_image(const interp_frame& f, int y) {
    return f.frame.is_bright[y & 3] ? f.frame.images.dark : f.frame.images.bright;
}

TEST(InterpolateRows, OtherRowStepPointsAtTheNeighbourOfTheOtherExposure) {
    struct step_case {
        const int* pattern;
        int steps[4];  // per line phase
    };
    // BBdd: row 0 bright, row 1 bright -> -1; row 1 -> row 2 dark -> +1; ...
    const step_case cases[] = {
        {bbdd, {-1, 1, -1, 1}},
        {ddbb, {-1, 1, -1, 1}},
        {dbbd, {1, -1, 1, -1}},
        {bddb, {1, -1, 1, -1}},
    };
    for (const step_case& c : cases) {
        int32_t phases[4];
        memcpy(phases, c.pattern, 4 * sizeof(int32_t));
        for (int y = 0; y < 12; y++) {
            EXPECT_EQ(other_row_step(phases, y), c.steps[y & 3]) << "row " << y;
            // The step always lands on the other exposure, and y - 2s, y + 2s
            // and y - 3s do too.
            int s = other_row_step(phases, y);
            for (int off : {s, -2 * s, 2 * s, -3 * s})
                EXPECT_NE(phases[(y + off + 16) & 3], phases[y & 3]) << "row " << y << " offset " << off;
        }
    }
}

TEST(InterpolateRows, PackingIntoHalfMosaicsWithOverlapAndGap) {
    struct pack_case {
        const char* name;
        const int* pattern;
        int h;
        std::vector<int> row_map;
        std::vector<int> source;  // image row held by each plane row, -1 = left zero
    };
    const pack_case cases[] = {
        // Halves overlap by two plane rows; the bright rows (written last) win.
        {"BBdd", bbdd, 8, {4, 5, 2, 3, 6, 7, 4, 5}, {-1, -1, 2, 3, 0, 1, 4, 5}},
        // Two plane rows between the halves stay zero; the last two bright
        // rows are not packed (row map 0).
        {"ddBB", ddbb, 8, {0, 1, 6, 7, 2, 3, 0, 0}, {0, 1, 4, 5, -1, -1, 2, 3}},
        {"dBBd", dbbd, 8, {0, 5, 6, 1, 2, 7, 0, 3}, {0, 3, 4, 7, -1, 1, 2, 5}},
        {"BddB", bddb, 8, {4, 1, 2, 5, 6, 3, 4, 7}, {-1, 1, 2, 5, 0, 3, 4, 7}},
        {"BBdd h=10", bbdd, 10, {4, 5, 2, 3, 6, 7, 4, 5, 8, 9}, {-1, -1, 2, 3, 0, 1, 4, 5, 8, 9}},
        {"ddBB h=11", ddbb, 11, {0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10}, {0, 1, 4, 5, 8, 9, 2, 3, 6, 7, 10}},
    };
    for (const pack_case& c : cases) {
        SCOPED_TRACE(c.name);
        interp_frame f;
        const int w = 6;
        setup(f, w, c.h, c.pattern);
        // Distinct samples; some below black to see the truncation of the
        // halving toward zero.
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < w; x++) f.at(x, y) = black20 + (y * 16 + x) * 101 - 3;
        std::vector<std::vector<float>> rows(c.h, std::vector<float>(w + 16, -1.0f));
        std::vector<float*> input(c.h);
        for (int r = 0; r < c.h; r++) {
            std::fill(rows[r].begin(), rows[r].end(), 0.0f);
            input[r] = rows[r].data();
        }
        std::vector<int32_t> row_map(c.h, 0);
        split_into_half_mosaics(&f.frame, input.data(), row_map.data());
        for (int y = 0; y < c.h; y++) EXPECT_EQ(row_map[y], c.row_map[y]) << "row " << y;
        for (int r = 0; r < c.h; r++) {
            int y = c.source[r];
            for (int x = 0; x < w; x++) {
                float expect = 0.0f;
                if (y >= 0) {
                    int32_t v = f.at(x, y);
                    bool green = ((x + y) & 1) != 0;
                    // (v - black) / 2 truncates toward zero: -3 / 2 = -1.
                    expect = (float)(green ? black20 + (v - black20) / 2 : v);
                }
                EXPECT_EQ(input[r][x], expect) << "plane row " << r << " column " << x;
            }
        }
    }
    // A sample 3 below black on a green site ends 1 below black.
    interp_frame f;
    setup(f, 6, 8, bbdd);
    f.at(1, 0) = black20 - 3;
    std::vector<std::vector<float>> rows(8, std::vector<float>(22, 0.0f));
    std::vector<float*> input(8);
    for (int r = 0; r < 8; r++) input[r] = rows[r].data();
    std::vector<int32_t> row_map(8, 0);
    split_into_half_mosaics(&f.frame, input.data(), row_map.data());
    EXPECT_EQ(input[4][1], (float)(black20 - 1));
}

TEST(InterpolateMean23, RedBlueAndGreenEstimatesAndClipping) {
    interp_frame f;
    const int w = 16, h = 16;
    setup(f, w, h, bbdd, above(500));
    // Bright rows must not exceed their clip level to be "unclipped".
    for (int y = 0; y < h; y++)
        if (f.frame.is_bright[y & 3])
            for (int x = 0; x < w; x++) f.at(x, y) = above(500);

    // Red pixel (6, 4) on a bright row: the dark estimate comes from rows 2
    // and 6; the EV mean of 99 and 399 above black is 199 above black.
    f.at(6, 2) = above(99);
    f.at(6, 6) = above(399);
    // Blue pixel (7, 5), bright row: the upper source (7, 3) is clipped at
    // white, the lower one dark: the result is exactly the clip level's EV.
    f.at(7, 3) = white20;
    f.at(7, 7) = above(20);
    // Green pixel (9, 6) on a dark row (phase 2, s = -1): the bright estimate
    // from (8, 5), (10, 5) and (9, 8).
    f.at(8, 5) = above(63);
    f.at(10, 5) = above(255);
    f.at(9, 8) = above(1023);
    // Green pixel (11, 6): one source clipped at bright_clip -> at least the
    // clip level.
    f.at(10, 5) = above(255);
    f.at(12, 5) = bright_clip20;
    f.at(11, 8) = above(100);

    testing::internal::CaptureStdout();
    interpolate_mean23(&f.frame);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Interpolation   : mean23\n");

    // log2(100) and log2(400) average to log2(200).
    EXPECT_NEAR(f.frame.images.dark[4 * w + 6], above(199), 6);
    EXPECT_EQ(f.frame.images.dark[4 * w + 6], ev2raw[(raw2ev[above(99)] + raw2ev[above(399)]) / 2]);
    EXPECT_EQ(f.frame.images.bright[4 * w + 6], f.at(6, 4));

    EXPECT_EQ(f.frame.images.dark[5 * w + 7], ev2raw[raw2ev[white20]]);
    EXPECT_GE(f.frame.images.dark[5 * w + 7], white20);
    EXPECT_LE(f.frame.images.dark[5 * w + 7], white20 + 6);

    // EV mean of 6, 8 and 10 EV above black: 8 EV, 255 above black.
    EXPECT_NEAR(f.frame.images.bright[6 * w + 9], above(255), 6);
    EXPECT_EQ(f.frame.images.bright[6 * w + 9],
              ev2raw[(raw2ev[above(63)] + raw2ev[above(255)] + raw2ev[above(1023)]) / 3]);
    EXPECT_EQ(f.frame.images.dark[6 * w + 9], f.at(9, 6));

    int32_t t = raw2ev[bright_clip20];
    int32_t m = (raw2ev[above(255)] + raw2ev[bright_clip20] + raw2ev[above(100)]) / 3;
    ASSERT_LT(m, t);
    EXPECT_EQ(f.frame.images.bright[6 * w + 11], ev2raw[t]);
    EXPECT_NEAR(f.frame.images.bright[6 * w + 11], bright_clip20, 6);

    // Sources above the clip level: the mean wins when it is larger.
    interp_frame g;
    setup(g, w, h, bbdd, above(500));
    g.at(8, 5) = 1048575;
    g.at(10, 5) = 1048575;
    g.at(9, 8) = 1048575;
    testing::internal::CaptureStdout();
    interpolate_mean23(&g.frame);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g.frame.images.bright[6 * w + 9], ev2raw[raw2ev[1048575]]);
    EXPECT_GT(g.frame.images.bright[6 * w + 9], bright_clip20);
}

TEST(InterpolateMean23, SmoothFrameIsRecoveredEverywhere) {
    // An exposure that varies smoothly in both directions: both images hold
    // the own sample on own rows and a close estimate on the other rows,
    // every pixel written.
    for (const int* pattern : {bbdd, dbbd}) {
        interp_frame f;
        const int w = 21, h = 19;
        setup(f, w, h, pattern);
        auto level = [](int x, int y) { return 300.0 * pow(2.0, (x + 0.7 * y) / 16.0); };
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) f.at(x, y) = above(level(x, y));
        for (size_t i = 0; i < f.working.size(); i++) f.frame.images.dark[i] = f.frame.images.bright[i] = -1;
        testing::internal::CaptureStdout();
        interpolate_mean23(&f.frame);
        testing::internal::GetCapturedStdout();
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
                ASSERT_NE(f.frame.images.dark[y * w + x], -1);
                ASSERT_NE(f.frame.images.bright[y * w + x], -1);
                if (x >= 2 && x < w - 3 && y >= 3 && y < h - 4) {
                    EXPECT_EQ(own_image(f, y)[y * w + x], f.at(x, y));
                    // Within 1/8 EV of the truth.
                    double got = (other_image(f, y)[y * w + x] - black20) / 64.0;
                    EXPECT_NEAR(log2(got / level(x, y)), 0.0, 0.125);
                }
            }
    }
}

TEST(InterpolateBorders, CopyTheNearestSameColourSamples) {
    for (const int* pattern : {bbdd, bddb}) {
        interp_frame f;
        const int w = 13, h = 15;
        setup(f, w, h, pattern);
        auto code = [](int x, int y) { return black20 + 1000 * y + x; };
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) f.at(x, y) = code(x, y);
        for (size_t i = 0; i < f.working.size(); i++) f.frame.images.dark[i] = f.frame.images.bright[i] = -7;
        fill_interpolation_borders(&f.frame);
        // Expected source of (own, other) per pixel; (-1, -1) = untouched.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
                int32_t own = -7, other = -7;
                if (y <= 2) {
                    own = code(x, y);
                    other = code(x, y + 2);
                }
                if (y >= h - 4) {
                    own = code(x, y);
                    other = code(x, y - 2);
                }
                if (y >= 2 && x <= 1) {
                    own = code(x, y);
                    other = code(x, y - 2);
                }
                if (y >= 2 && x >= w - 3) {
                    own = code(x - 2, y);
                    other = code(x - 2, y - 2);
                }
                EXPECT_EQ(own_image(f, y)[y * w + x], own);
                EXPECT_EQ(other_image(f, y)[y * w + x], other);
            }
        // Hand-picked: row 2 and column w - 3 are overwritten by the later
        // rules, rows 0 and 1 keep the first rule at every column.
        EXPECT_EQ(other_image(f, 2)[2 * w + 0], code(0, 0));
        EXPECT_EQ(other_image(f, 2)[2 * w + 5], code(5, 4));
        EXPECT_EQ(other_image(f, 1)[1 * w + 12], code(12, 3));
        EXPECT_EQ(own_image(f, 7)[7 * w + 10], code(8, 7));
        EXPECT_EQ(other_image(f, 14)[14 * w + 12], code(10, 12));
    }
}

// A w x h guide image of `background` with `value` on the pixels (x, y).
struct guide_image {
    int w, h;
    std::vector<int32_t> px;
    guide_image(int w_, int h_, int32_t background) : w(w_), h(h_), px((size_t)w_ * h_, background) {}
    void set(int x, int y, int32_t v) { px[(size_t)y * w + x] = v; }
};

TEST(InterpolateEdges, DirectionSearchPenaltyAndTies) {
    build_tables_once();
    const int w = 40, h = 24, x0 = 20, y0 = 12;
    const int32_t bg = above(200);

    // Flat guide: every data cost is 0, the penalty leaves the vertical.
    guide_image flat(w, h, bg);
    EXPECT_EQ(find_edge_direction(flat.px.data(), w, x0, y0, 1), 5);
    EXPECT_EQ(find_edge_direction(flat.px.data(), w, x0, y0, -1), 5);

    // A thin line through (x0, y0) rising one column per row, i.e. along
    // direction 8 for s = +1 (points (2,2), (1,1), (-2,-2), (-3,-3)); seen
    // with s = -1 the same line is direction 2.
    auto line = [&](int32_t value) {
        guide_image g(w, h, bg);
        for (int t = -8; t <= 8; t++) g.set(x0 + t, y0 + t, value);
        return g;
    };
    // One EV of contrast: the line's direction wins despite its penalty.
    guide_image strong = line(above(401));
    EXPECT_EQ(find_edge_direction(strong.px.data(), w, x0, y0, 1), 8);
    EXPECT_EQ(find_edge_direction(strong.px.data(), w, x0, y0, -1), 2);
    // About 1/24 EV: the data costs 6 dE (vertical) against 3 * 8192
    // (penalty of d = 8) and 4 dE + 8192 (d = 6): the vertical stays.
    int32_t weak_value = above(206);
    int32_t de = raw2ev[weak_value] - raw2ev[bg];
    ASSERT_GT(de, 2048);
    ASSERT_LT(de, 4096);
    guide_image weak = line(weak_value);
    EXPECT_EQ(find_edge_direction(weak.px.data(), w, x0, y0, 1), 5);

    // Two crossing lines, mirror images of each other: d = 2 and d = 8 cost
    // the same, and the smaller d wins.
    guide_image cross = line(above(801));
    for (int t = -8; t <= 8; t++) cross.set(x0 - t, y0 + t, above(801));
    EXPECT_EQ(find_edge_direction(cross.px.data(), w, x0, y0, 1), 2);
    EXPECT_EQ(find_edge_direction(cross.px.data(), w, x0, y0, -1), 2);

    // Steep line, two columns per row: direction 0 or 10.
    guide_image steep(w, h, bg);
    for (int t = -6; t <= 6; t++) {
        steep.set(x0 + 2 * t, y0 + t, above(3201));
        steep.set(x0 + 2 * t + 1, y0 + t, above(3201));
    }
    EXPECT_EQ(find_edge_direction(steep.px.data(), w, x0, y0, 1), 10);
    EXPECT_EQ(find_edge_direction(steep.px.data(), w, x0, y0, -1), 0);

    // Near the left and right edges the search reads into the neighbouring
    // rows of the flat array; it stays inside the image.
    EXPECT_EQ(find_edge_direction(flat.px.data(), w, 5, 5, 1), 5);
    EXPECT_EQ(find_edge_direction(flat.px.data(), w, w - 6, h - 6, -1), 5);
}

// The row form (vectorised) against the search at one pixel, on guides of
// random values from a few levels (so that many directions tie) and from the
// whole range, at widths that leave every remainder of a vector's lanes.
TEST(InterpolateEdges, RowSearchPicksWhatThePointSearchPicks) {
    build_tables_once();
    uint32_t state = 12345;
    auto next = [&]() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const int h = 16;
    for (int w : {11, 12, 13, 19, 27, 40, 73}) {
        for (int levels : {2, 3, 1 << 20}) {
            std::vector<int32_t> guide((size_t)w * h), ev((size_t)w * h);
            for (size_t i = 0; i < guide.size(); i++) {
                int32_t v = levels == 2 ? above(100 + 300 * (int)(next() % 2))
                            : levels == 3 ? above(10 << (next() % 3) * 4)
                                          : (int32_t)(next() % (1u << 20));
                guide[i] = v;
                ev[i] = raw2ev[v];
            }
            std::vector<uint32_t> scratch(2 * (size_t)w);
            std::vector<uint8_t> best(w);
            for (int s : {1, -1})
                for (int y = 6; y <= h - 7; y++) {
                    best_directions_row(ev.data(), w, y, s, scratch.data(), best.data());
                    for (int x = 5; x <= w - 6; x++)
                        ASSERT_EQ(best[x], find_edge_direction(guide.data(), w, x, y, s))
                            << "w " << w << " levels " << levels << " s " << s << " at " << x << ", " << y;
                }
        }
    }
}

TEST(InterpolateEdges, EdgeInterpWeightsAndClamps) {
    build_tables_once();
    const int w = 24, h = 12;
    std::vector<std::vector<float>> rows(h, std::vector<float>(w + 16, 0.0f));
    std::vector<float*> p(h);
    for (int r = 0; r < h; r++) p[r] = rows[r].data();
    // Plane rows in reverse order, to see that the row map is used.
    std::vector<int32_t> row_map(h);
    for (int y = 0; y < h; y++) row_map[y] = h - 1 - y;
    auto set = [&](int x, int y, float v) { p[row_map[y]][x] = v; };
    const int x = 10, y = 6;

    // d = 5, s = +1: 2/3 of (x, y + 1) and 1/3 of (x, y - 2).
    set(x, y + 1, (float)above(255));
    set(x, y - 2, (float)above(3));
    EXPECT_EQ(edge_interp(5, x, y, p.data(), row_map.data(), 1), (2 * raw2ev[above(255)] + raw2ev[above(3)]) / 3);
    // 2/3 * 8 EV + 1/3 * 2 EV = 6 EV, up to the table rounding.
    EXPECT_NEAR(edge_interp(5, x, y, p.data(), row_map.data(), 1), 6 * 65536, 2);

    // d = 0: points 2 and 3 are (-2, 1) and (4, -2); with s = -1 the rows
    // flip.
    set(x - 2, y - 1, (float)above(15));
    set(x + 4, y + 2, (float)above(63));
    EXPECT_EQ(edge_interp(0, x, y, p.data(), row_map.data(), -1), (2 * raw2ev[above(15)] + raw2ev[above(63)]) / 3);
    // d = 10: (2, 1) and (-4, -2).
    set(x + 2, y + 1, (float)above(1));
    set(x - 4, y - 2, (float)above(7));
    EXPECT_EQ(edge_interp(10, x, y, p.data(), row_map.data(), 1), (2 * raw2ev[above(1)] + raw2ev[above(7)]) / 3);

    // Plane values out of range: negative -> 0, too large -> 1048575, not
    // representable (NaN, beyond int) -> 0. Division truncates toward zero.
    struct clamp_case {
        float v;
        int32_t as;
    };
    const clamp_case clamps[] = {{-5.0f, 0},        {0.9f, 0},          {2.0e6f, 1048575},
                                 {NAN, 0},          {1.0e12f, 0},       {-1.0e12f, 0},
                                 {1048575.9f, 1048575}, {131072.7f, 131072}};
    for (const clamp_case& c : clamps) {
        set(x, y + 1, c.v);
        set(x, y - 2, (float)black20);
        EXPECT_EQ(edge_interp(5, x, y, p.data(), row_map.data(), 1), (2 * raw2ev[c.as] + raw2ev[black20]) / 3)
            << c.v;
    }
    // -655360 * 2 / 3 truncates toward zero.
    set(x, y + 1, 0.0f);
    set(x, y - 2, (float)black20);
    EXPECT_EQ(edge_interp(5, x, y, p.data(), row_map.data(), 1), -436906);
}

TEST(InterpolateEdges, ReportLinesAndSearchStatistics) {
    // Left part (x < 32): bright rows clipped, dark rows in deep shadow;
    // right part: both well exposed. The search area is columns 5 .. w - 6,
    // so half of it is searched on each kind of row.
    interp_frame f;
    const int w = 64, h = 48;
    setup(f, w, h, bbdd);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            bool left = x < 32;
            if (f.frame.is_bright[y & 3])
                f.at(x, y) = left ? bright_clip20 : above(800);
            else
                f.at(x, y) = left ? above(10) : above(800);
        }
    for (size_t i = 0; i < f.working.size(); i++) f.frame.images.dark[i] = f.frame.images.bright[i] = -1;
    testing::internal::CaptureStdout();
    interpolate_edge_directed(&f.ctx);
    std::string out = testing::internal::GetCapturedStdout();
    size_t p1 = out.find("AMaZE interpolation ...\n");
    size_t p2 = out.find("Amaze took ");
    size_t p3 = out.find("Edge-directed interpolation...\n");
    size_t p4 = out.find("Semi-overexposed: 50.00%\n");
    size_t p5 = out.find("Deep shadows    : 50.00%\n");
    ASSERT_EQ(p1, 0u) << out;
    ASSERT_NE(p2, std::string::npos) << out;
    ASSERT_NE(p3, std::string::npos) << out;
    ASSERT_NE(p4, std::string::npos) << out;
    ASSERT_NE(p5, std::string::npos) << out;
    EXPECT_LT(p2, p3);
    EXPECT_LT(p3, p4);
    EXPECT_LT(p4, p5);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);

    // Every pixel of both images written; own rows keep their samples.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            ASSERT_NE(f.frame.images.dark[y * w + x], -1);
            ASSERT_NE(f.frame.images.bright[y * w + x], -1);
            if (x < w - 3) {
                EXPECT_EQ(own_image(f, y)[y * w + x], f.at(x, y));
            }
        }
    // Inside the uniform right part, away from the step, the estimate is
    // the uniform level; deep in the left part too.
    for (int y = 4; y < h - 4; y++) {
        for (int x = 44; x < w - 8; x++) EXPECT_NEAR(other_image(f, y)[y * w + x], above(800), 64) << x << "," << y;
        for (int x = 8; x < 20; x++) {
            int32_t expect = f.frame.is_bright[y & 3] ? above(10) : bright_clip20;
            EXPECT_NEAR(other_image(f, y)[y * w + x], expect, 64) << x << "," << y;
        }
    }
}

TEST(InterpolateEdges, EveryPixelWrittenForOddSizes) {
    for (const int* pattern : {ddbb, dbbd}) {
        for (int size : {0, 1}) {
            interp_frame f;
            const int w = size ? 45 : 48, h = size ? 37 : 40;
            setup(f, w, h, pattern);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    f.at(x, y) = f.frame.is_bright[y & 3] ? std::min(bright_clip20, above(40 * x + 30 * y))
                                                  : above(5 * x + 3 * y);
            for (size_t i = 0; i < f.working.size(); i++) f.frame.images.dark[i] = f.frame.images.bright[i] = -1;
            testing::internal::CaptureStdout();
            interpolate_edge_directed(&f.ctx);
            testing::internal::GetCapturedStdout();
            long unwritten = 0, out_of_range = 0;
            for (size_t i = 0; i < f.working.size(); i++)
                for (int32_t v : {f.frame.images.dark[i], f.frame.images.bright[i]}) {
                    if (v == -1) unwritten++;
                    if (v < 0 || v > 0xFFFFF) out_of_range++;
                }
            EXPECT_EQ(unwritten, 0) << w << "x" << h;
            EXPECT_EQ(out_of_range, 0) << w << "x" << h;
        }
    }
}

TEST(InterpolateEdges, TinyFramesStayInsideTheImage) {
    // Frames below the demosaic's 33 x 33 and the border fill's 6 x 5 are
    // not expected from the camera, but a crafted file could be this small:
    // both methods must still write every pixel without reading outside the
    // image (the sanitizer build checks the reads).
    const int sizes[][2] = {{4, 4}, {5, 7}, {7, 5}, {12, 9}, {20, 20}, {32, 33}};
    for (auto& size : sizes)
        for (int method : {0, 1}) {
            SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1] << " method " << method);
            interp_frame f;
            setup(f, size[0], size[1], bbdd);
            for (int y = 0; y < f.h; y++)
                for (int x = 0; x < f.w; x++) f.at(x, y) = above(100 + 10 * x + 7 * y);
            for (size_t i = 0; i < f.working.size(); i++) f.frame.images.dark[i] = f.frame.images.bright[i] = -1;
            testing::internal::CaptureStdout();
            if (method == 0) {
                interpolate_edge_directed(&f.ctx);
            } else {
                interpolate_mean23(&f.frame);
            }
            testing::internal::GetCapturedStdout();
            for (size_t i = 0; i < f.working.size(); i++) {
                EXPECT_GE(f.frame.images.dark[i], 0);
                EXPECT_GE(f.frame.images.bright[i], 0);
            }
        }
}


// The edge-directed method written out pixel by pixel from its formulas: the
// guide read through raw2ev at every sample of every direction's cost, the
// smallest cost winning strictly from (2147483647, vertical), and edge_interp
// on the clamped plane values. The routine must give exactly these values
// on a frame with clipped bars, deep shadows and well-exposed parts, for
// patterns with overlapping halves and with unpacked rows, and odd sizes.
TEST(InterpolateEdges, WholeFrameMatchesThePerPixelFormulas) {
    static const int points[11][4][2] = {
        {{-4, 2}, {-2, 1}, {4, -2}, {6, -3}},  {{-3, 2}, {-1, 1}, {3, -2}, {4, -3}}, {{-2, 2}, {-1, 1}, {2, -2}, {3, -3}},
        {{-1, 2}, {-1, 1}, {1, -2}, {2, -3}},  {{-1, 2}, {0, 1}, {1, -2}, {1, -3}},  {{0, 2}, {0, 1}, {0, -2}, {0, -3}},
        {{1, 2}, {0, 1}, {-1, -2}, {-1, -3}},  {{1, 2}, {1, 1}, {-1, -2}, {-2, -3}}, {{2, 2}, {1, 1}, {-2, -2}, {-3, -3}},
        {{3, 2}, {1, 1}, {-3, -2}, {-4, -3}},  {{4, 2}, {2, 1}, {-4, -2}, {-6, -3}},
    };
    struct size_case {
        const int* pattern;
        int w, h;
    };
    const size_case cases[] = {{bbdd, 70, 53}, {ddbb, 64, 48}, {dbbd, 41, 46}, {bddb, 57, 40}};
    for (const size_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pattern " << c.pattern[0] << c.pattern[1]
                                        << c.pattern[2] << c.pattern[3]);
        interp_frame f;
        const int w = c.w, h = c.h;
        setup(f, w, h, c.pattern);
        // Bars leaning 1.5 columns per row at 3000 and 30 units above black
        // (bright rows clip, dark rows in deep shadow), a well-exposed right
        // third that is not searched, and a little fixed-seed noise.
        uint32_t seed = 12345;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                seed = seed * 1103515245u + 12345u;
                double noise = (double)((seed >> 16) & 15) - 7.5;
                double phase = std::fmod(x + 1.5 * (h - y) + 0.5, 9.0);
                double scene = x > 2 * w / 3 ? 800 : (phase < 4 ? 3000 : 30);
                int32_t v = above(scene + noise);
                f.at(x, y) = f.frame.is_bright[y & 3] ? std::min(v, bright_clip20) : v;
            }

        testing::internal::CaptureStdout();
        interpolate_edge_directed(&f.ctx);
        std::string out = testing::internal::GetCapturedStdout();

        const int pw = w + 16;
        std::vector<std::vector<float>> store(4 * h, std::vector<float>(pw, 0.0f));
        std::vector<float*> input(h), red(h), green(h), blue(h);
        for (int r = 0; r < h; r++) {
            input[r] = store[r].data();
            red[r] = store[h + r].data();
            green[r] = store[2 * h + r].data();
            blue[r] = store[3 * h + r].data();
        }
        std::vector<int32_t> row_map(h, 0);
        split_into_half_mosaics(&f.frame, input.data(), row_map.data());
        testing::internal::CaptureStdout();
        amaze_demosaic(input.data(), red.data(), green.data(), blue.data(), 0, 0, w, h);
        testing::internal::GetCapturedStdout();
        auto clamp = [](float v) { return !(v < 1048575.0f) ? 1048575.0f : (v <= 0.0f ? 0.0f : v); };
        for (int r = 0; r < h; r++)
            for (int x = 0; x < pw; x++) {
                green[r][x] = 2.0f * (green[r][x] - (float)black20) + (float)black20;
                red[r][x] = clamp(red[r][x]);
                green[r][x] = clamp(green[r][x]);
                blue[r][x] = clamp(blue[r][x]);
            }
        std::vector<int32_t> guide((size_t)w * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int r = row_map[y];
                guide[(size_t)y * w + x] = (int32_t)(0.5 * green[r][x] + 0.25 * red[r][x] + 0.25 * blue[r][x]);
            }

        std::vector<int> dirs((size_t)w * h, 5);
        long semi = 0, not_semi = 0, deep = 0, not_deep = 0, turned = 0;
        for (int y = 5; y <= h - 6; y++)
            for (int x = 5; x <= w - 6; x++) {
                int32_t v = f.at(x, y);
                bool search;
                if (f.frame.is_bright[y & 3]) {
                    search = v >= bright_clip20;
                    (search ? semi : not_semi)++;
                } else {
                    search = fullres_curve[v] <= 0.8;
                    (search ? deep : not_deep)++;
                }
                if (!search) continue;
                int s = other_row_step(f.frame.is_bright, y), best = 5;
                int32_t best_cost = 2147483647;
                for (int d = 0; d <= 10; d++) {
                    int32_t cost = 0;
                    for (int k = -5; k <= 5; k++) {
                        int32_t e[4];
                        for (int i = 0; i < 4; i++)
                            e[i] = raw2ev[guide[(size_t)(y + s * points[d][i][1]) * w + x + points[d][i][0] + k]];
                        cost += std::abs(e[0] - e[1]) + std::abs(e[1] - e[2]) + std::abs(e[2] - e[3]);
                    }
                    cost += std::abs(d - 5) * 8192;
                    if (cost < best_cost) {
                        best_cost = cost;
                        best = d;
                    }
                }
                dirs[(size_t)y * w + x] = best;
                if (best != 5) turned++;
            }
        // The frame does exercise the search.
        EXPECT_GT(turned, 20);
        char line[64];
        snprintf(line, sizeof line, "Semi-overexposed: %.02f%%\n", 100.0 * semi / (semi + not_semi));
        EXPECT_NE(out.find(line), std::string::npos) << out;
        snprintf(line, sizeof line, "Deep shadows    : %.02f%%\n", 100.0 * deep / (deep + not_deep));
        EXPECT_NE(out.find(line), std::string::npos) << out;

        long mismatches = 0;
        // Rows 3 .. h - 5 and columns 2 .. w - 4: what the border fill leaves.
        for (int y = 3; y <= h - 5; y++)
            for (int x = 2; x <= w - 4; x++) {
                int s = other_row_step(f.frame.is_bright, y);
                std::vector<float*>& plane = ((x + y) & 1) ? green : ((y & 1) ? blue : red);
                auto interp = [&](int d) {
                    float a = plane[row_map[y + s * points[d][1][1]]][x + points[d][1][0]];
                    float b = plane[row_map[y + s * points[d][2][1]]][x + points[d][2][0]];
                    return (2 * raw2ev[(int32_t)a] + raw2ev[(int32_t)b]) / 3;
                };
                int d = dirs[(size_t)y * w + x];
                int32_t e = (2 * interp(d) + interp(std::min(d + 1, 10)) + interp(std::max(d - 1, 0))) / 4;
                if (other_image(f, y)[(size_t)y * w + x] != ev2raw[e] && mismatches++ < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " d " << d << ": "
                                  << other_image(f, y)[(size_t)y * w + x] << " instead of " << ev2raw[e];
                if (own_image(f, y)[(size_t)y * w + x] != f.at(x, y) && mismatches++ < 5)
                    ADD_FAILURE() << "own pixel " << x << "," << y;
            }
        EXPECT_EQ(mismatches, 0);
    }
}

}  // namespace
