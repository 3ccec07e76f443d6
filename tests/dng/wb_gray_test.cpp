// Gray max and gray med on generated 16-bit frames with a known colour cast.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dng/color_matrix.h"
#include "dng/kelvin.h"
#include "dng/white_balance.h"
#include "raw/raw.h"
#include "support/frames.h"
#include "support/recording_sink.h"

namespace {

constexpr int black16 = 2048;
constexpr int white16 = 60000;

struct frame {
    std::vector<uint16_t> pixels;
    int w, h;
};

// Describes the frame in raw as the finished 16-bit output image.
void use_frame(raw_info_record* raw, frame& f, int x1 = 0, int y1 = 0) {
    describe_raw_frame(raw, f.pixels.data(), f.w, f.h);
    raw->black_level = black16;
    raw->white_level = white16;
    raw->active_area = {y1, x1, f.h, f.w};
}

frame black_frame(int w, int h) { return frame{std::vector<uint16_t>((size_t)w * h, black16), w, h}; }

// Fills one 16x16 block with a patch: green `level` above black, red and blue
// `level * red_ratio` and `level * blue_ratio` (rounded), plus `noise`.
void fill_block(frame& f, int bx, int by, double level, double red_ratio, double blue_ratio,
                uint32_t* seed = nullptr, int noise = 0) {
    for (int y = by * 16; y < by * 16 + 16; y++)
        for (int x = bx * 16; x < bx * 16 + 16; x++) {
            double v = level;
            if (y % 2 == 0 && x % 2 == 0) v = level * red_ratio;
            if (y % 2 == 1 && x % 2 == 1) v = level * blue_ratio;
            int n = 0;
            if (seed && noise) {
                *seed = *seed * 1103515245u + 12345u;
                n = (int)((*seed >> 16) % (2 * noise + 1)) - noise;
            }
            f.pixels[(size_t)y * f.w + x] = (uint16_t)(black16 + (int)lround(v) + n);
        }
}

// Histogram cell of a block of exact means r, g, b (the rounding of the
// ratio histogram: 50 cells per EV, 250 = ratio 1).
int cell_of(double v) { return (int)roundf(50.0f * log2f((float)v)); }

double ev_of(float gain) { return log2(gain); }

class GrayWb : public testing::Test {
protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        adobe_coeff("Canon", "EOS 5D Mark III", &t.frame.color);
        testing::internal::GetCapturedStdout();
    }
    stage_fixture t;
    raw_info_record* raw = &t.frame.raw;
};

// Peak that gray max should find for a histogram holding all `blocks`
// blocks in the one cell (row0, col0), worked out on a window around that
// cell (everything outside it stays 0): three passes of 25-cell sums divided
// by 25 (truncated), then trunc(log2(v + 1) * f) with f = 1000 exp(-500 a^2)
// in single precision, a = d / 2500, d the distance from the 5000 K gains in
// whole cells (offsets truncated toward zero); first strict maximum wins.
void expected_gray_max_peak(const color_state* color, int row0, int col0, int blocks, int* row, int* col) {
    constexpr int R = 12, N = 2 * R + 1;
    static int64_t cur[N][N], next[N][N];
    for (auto& line : cur)
        for (auto& v : line) v = 0;
    cur[R][R] = 1000LL * blocks;
    for (int pass = 0; pass < 3; pass++) {
        for (int i = 0; i < N; i++)
            for (int j = 0; j < N; j++) {
                int64_t sum = 0;
                for (int di = -2; di <= 2; di++)
                    for (int dj = -2; dj <= 2; dj++) {
                        int a = i + di, b = j + dj;
                        if (a >= 0 && a < N && b >= 0 && b < N) sum += cur[a][b];
                    }
                next[i][j] = sum / 25;
            }
        for (int i = 0; i < N; i++)
            for (int j = 0; j < N; j++) cur[i][j] = next[i][j];
    }
    double mul[3];
    kelvin_green_to_multipliers(color, 5000, 1, mul);
    double cr = 250 - 50 * log2(mul[0]), cb = 250 - 50 * log2(mul[2]);
    int64_t best = 0;
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            int dx = (int)(col0 - R + j - cr), dy = (int)(row0 - R + i - cb);
            float a = (float)(sqrt((double)dx * dx + (double)dy * dy) / 2500);
            float f = (float)(1000 * exp(-500.0 * a * a));
            int64_t v = (int64_t)(log2((double)cur[i][j] + 1) * f);
            if (v > best) {
                best = v;
                *row = row0 - R + i;
                *col = col0 - R + j;
            }
        }
}

} // namespace

TEST_F(GrayWb, BlackFrameGivesGainsOfTwo) {
    for (int mode : {1, 2}) {
        frame f = black_frame(256, 128);
        use_frame(raw, f);
        float red = 0, blue = 0;
        white_balance_gray(&t.ctx, &red, &blue, mode);
        EXPECT_FLOAT_EQ(red, 2.0f) << "mode " << mode;
        EXPECT_FLOAT_EQ(blue, 2.0f) << "mode " << mode;
    }
}

// The design's figures for a neutral image with the 5D Mark III matrices: the
// daylight weight starts to pull the flat top of the peak once there are
// enough blocks.
TEST_F(GrayWb, NeutralBlocksAndTheDaylightPull) {
    struct Case {
        int blocks, row, col;
    } cases[] = {{10, 250, 250}, {100, 250, 249}, {1000, 249, 249}, {1024, 249, 249}};
    for (const Case& c : cases) {
        frame f = black_frame(512, 512); // 32 x 32 blocks
        for (int i = 0; i < c.blocks; i++) fill_block(f, i % 32, i / 32, 3000, 1, 1);
        use_frame(raw, f);
        float red, blue;
        white_balance_gray(&t.ctx, &red, &blue, 1);
        EXPECT_FLOAT_EQ(red, 1.0f) << c.blocks;
        EXPECT_FLOAT_EQ(blue, 1.0f) << c.blocks;

        white_balance_gray(&t.ctx, &red, &blue, 2);
        EXPECT_FLOAT_EQ(red, (float)pow(2, (250 - c.col) / 50.0)) << c.blocks;
        EXPECT_FLOAT_EQ(blue, (float)pow(2, (250 - c.row) / 50.0)) << c.blocks;
    }
}

// Casts of uniform neutral patches: every block lands in one histogram cell,
// so gray med returns that cell and gray max that cell moved by the daylight
// pull worked out above; the pull grows with the distance from 5000 K.
TEST_F(GrayWb, UniformCastPeakAndItsPull) {
    struct Case {
        double red_ev, blue_ev; // cast: red and blue below green by these EV
    } cases[] = {{0.99, 0.75}, {0.5, 0.5}, {0.3, 1.5}, {1.6, 0.2}, {2.0, 2.0}, {-0.4, 0.3}};
    for (const Case& c : cases) {
        frame f = black_frame(512, 512);
        double level = 8000;
        double rr = pow(2, -c.red_ev), br = pow(2, -c.blue_ev);
        for (int i = 0; i < 1024; i++) fill_block(f, i % 32, i / 32, level, rr, br);
        use_frame(raw, f);
        int col0 = cell_of(lround(level * rr)) - cell_of(level) + 250;
        int row0 = cell_of(lround(level * br)) - cell_of(level) + 250;

        float red, blue;
        white_balance_gray(&t.ctx, &red, &blue, 1);
        EXPECT_FLOAT_EQ(red, (float)pow(2, (250 - col0) / 50.0));
        EXPECT_FLOAT_EQ(blue, (float)pow(2, (250 - row0) / 50.0));
        EXPECT_NEAR(ev_of(red), c.red_ev, 1.0 / 50 + 1e-6);
        EXPECT_NEAR(ev_of(blue), c.blue_ev, 1.0 / 50 + 1e-6);

        int row = 0, col = 0;
        expected_gray_max_peak(&t.frame.color, row0, col0, 1024, &row, &col);
        white_balance_gray(&t.ctx, &red, &blue, 2);
        EXPECT_FLOAT_EQ(red, (float)pow(2, (250 - col) / 50.0)) << c.red_ev << " " << c.blue_ev;
        EXPECT_FLOAT_EQ(blue, (float)pow(2, (250 - row) / 50.0)) << c.red_ev << " " << c.blue_ev;
        EXPECT_NEAR(ev_of(red), c.red_ev, 0.06) << c.red_ev << " " << c.blue_ev;
        EXPECT_NEAR(ev_of(blue), c.blue_ev, 0.06) << c.red_ev << " " << c.blue_ev;
    }
}

TEST_F(GrayWb, PullGrowsWithDistanceFromDaylight) {
    // Along the line through the daylight centre, casts farther away are
    // pulled at least as far, and the pull points toward 5000 K.
    double mul[3];
    kelvin_green_to_multipliers(&t.frame.color, 5000, 1, mul);
    int centre_col = (int)lround(250 - 50 * log2(mul[0]));
    int last_pull = 0;
    for (double red_ev : {1.0, 0.6, 0.2, -0.4, -1.2, -2.0}) {
        frame f = black_frame(512, 512);
        double rr = pow(2, -red_ev), level = 8000;
        for (int i = 0; i < 1024; i++) fill_block(f, i % 32, i / 32, level, rr, 0.6);
        use_frame(raw, f);
        int col0 = cell_of(lround(level * rr)) - cell_of(level) + 250;
        float red, blue;
        white_balance_gray(&t.ctx, &red, &blue, 2);
        int col = 250 - (int)lround(50 * log2(red));
        int pull = col - col0;
        if (col0 > centre_col) {
            EXPECT_LE(pull, 0) << red_ev;
            EXPECT_GE(-pull, last_pull) << red_ev;
            last_pull = -pull;
        }
    }
    EXPECT_GE(last_pull, 2); // 2 EV from daylight the peak moves visibly
}

// A cast on patches of many brightnesses with pixel noise: the block means
// scatter over neighbouring cells.
TEST_F(GrayWb, NoisyPatchesRecoverTheCast) {
    struct Case {
        double red_ev, blue_ev;
    } cases[] = {{1.0, 0.7}, {0.4, 1.2}, {1.3, 0.3}};
    for (const Case& c : cases) {
        frame f = black_frame(640, 480); // 40 x 30 blocks
        uint32_t seed = 12345;
        for (int by = 0; by < 30; by++)
            for (int bx = 0; bx < 40; bx++) {
                seed = seed * 1103515245u + 12345u;
                double level = 400 * pow(2, ((seed >> 8) % 1000) / 1000.0 * 5); // 400 .. 12800
                fill_block(f, bx, by, level, pow(2, -c.red_ev), pow(2, -c.blue_ev), &seed, 20);
            }
        use_frame(raw, f);
        float red, blue;
        white_balance_gray(&t.ctx, &red, &blue, 1);
        EXPECT_NEAR(ev_of(red), c.red_ev, 1.0 / 50 + 1e-6) << c.red_ev;
        EXPECT_NEAR(ev_of(blue), c.blue_ev, 1.0 / 50 + 1e-6) << c.blue_ev;
        white_balance_gray(&t.ctx, &red, &blue, 2);
        EXPECT_NEAR(ev_of(red), c.red_ev, 0.06) << c.red_ev;
        EXPECT_NEAR(ev_of(blue), c.blue_ev, 0.06) << c.blue_ev;
    }
}

TEST_F(GrayWb, OnlyUsableBlocksInsideTheActiveAreaCount) {
    frame f = black_frame(512, 512);
    for (int by = 0; by < 32; by++)
        for (int bx = 0; bx < 32; bx++) {
            if (bx < 4 || by < 2)
                fill_block(f, bx, by, 6000, 0.25, 4); // masked border, strongly coloured
            else if (bx >= 28)
                fill_block(f, bx, by, 57000, 1, 1); // green clipped: at or above the range
            else if (by >= 28)
                fill_block(f, bx, by, 3, 1, 1); // too dark (means of 4 or less)
            else
                fill_block(f, bx, by, 5000, 0.5, 0.7071);
        }
    // x1 = 70 -> blocks from column 4 on; y1 = 40 -> blocks from row 2 on.
    use_frame(raw, f, 70, 40);
    float red, blue;
    white_balance_gray(&t.ctx, &red, &blue, 1);
    EXPECT_NEAR(ev_of(red), 1.0, 1.0 / 50 + 1e-6);
    EXPECT_NEAR(ev_of(blue), 0.5, 1.0 / 50 + 1e-6);
}

TEST_F(GrayWb, BlocksOutsideTheHistogramRangeAreDropped) {
    // A ratio of 2^-6 lies beyond the histogram's 5 EV: those blocks are
    // dropped and the median is taken over the rest.
    frame f = black_frame(512, 512);
    for (int i = 0; i < 1024; i++)
        fill_block(f, i % 32, i / 32, 20000, i < 600 ? 1.0 / 64 : 0.5, i < 600 ? 1.0 / 64 : 0.5);
    use_frame(raw, f);
    float red, blue;
    white_balance_gray(&t.ctx, &red, &blue, 1);
    EXPECT_FLOAT_EQ(red, 2.0f);
    EXPECT_FLOAT_EQ(blue, 2.0f);
    // Too few pixels for a whole block: a 15-pixel frame has no block at all.
    frame tiny = black_frame(15, 15);
    use_frame(raw, tiny);
    white_balance_gray(&t.ctx, &red, &blue, 2);
    EXPECT_FLOAT_EQ(red, 2.0f);
}
