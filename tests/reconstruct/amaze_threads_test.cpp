// The demosaic's tiles on worker threads: the three planes are the same, bit
// for bit, with 1, 2, 3 and 8 threads (sizes that are odd or not a multiple
// of the tile step, windows smaller than a tile, windows offset in larger
// planes), a tile's output does not depend on what its working arrays held
// before it (they are filled with a poison value before every tile), and the
// four- and eight-lane inner loops give the same planes as the one-site form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include "core/parallel.h"
#include "reconstruct/amaze.h"
#include "support/planes.h"

namespace {

// A mosaic with fixed-seed content that reaches every branch of the method:
// white noise (Nyquist texture everywhere, which makes the results near the
// tile edges sensitive to every cell read there), a smooth colour field with
// an edge, and clipped samples above the nominal scale.
plane make_mosaic(int w, int h, uint32_t seed) {
    plane m(w, h, 0.0f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            float v;
            int zone = ((x / 37) + (y / 29)) % 4;
            if (zone == 0 || zone == 2)
                v = unit(rng) * 60000.0f;
            else if (zone == 1)
                v = (float)(20000 + 9000 * sin(x * 0.3) * cos(y * 0.17)) + (x + y > w ? 15000.0f : 0.0f);
            else
                v = unit(rng) < 0.3f ? 90000.0f : unit(rng) * 65535.0f;
            m.at(x, y) = v;
        }
    return m;
}

struct planes {
    plane r, g, b;
    std::string out;
};

planes demosaic(plane& mosaic, int winx, int winy, int winw, int winh, bool mosaic_done = false) {
    planes p{plane(mosaic.w, mosaic.h, -7.0f), plane(mosaic.w, mosaic.h, -7.0f), plane(mosaic.w, mosaic.h, -7.0f),
             ""};
    testing::internal::CaptureStdout();
    amaze_demosaic(mosaic.rows.data(), p.r.rows.data(), p.g.rows.data(), p.b.rows.data(), winx, winy, winw, winh,
                   mosaic_done);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

// Bit-exact comparison of all three planes (NaN included); the count of
// differing samples, with the first one described in *where.
long count_differences(const planes& a, const planes& b, std::string* where) {
    long n = 0;
    const plane* pa[3] = {&a.r, &a.g, &a.b};
    const plane* pb[3] = {&b.r, &b.g, &b.b};
    for (int k = 0; k < 3; k++)
        for (size_t i = 0; i < pa[k]->data.size(); i++) {
            uint32_t x, y;
            memcpy(&x, &pa[k]->data[i], 4);
            memcpy(&y, &pb[k]->data[i], 4);
            if (x == y) continue;
            if (n++ == 0)
                *where = testing::PrintToString(std::vector<long>{k, (long)(i % pa[k]->w), (long)(i / pa[k]->w)});
        }
    return n;
}

struct window_case {
    int w, h;          // planes
    int x, y, ww, wh;  // window
};

const window_case window_cases[] = {
    {33, 33, 0, 0, 33, 33},         // smallest window in range, one tile
    {40, 35, 0, 0, 40, 35},         // one tile, odd height
    {150, 140, 0, 0, 150, 140},     // two by two tiles, the second ones narrow
    {257, 181, 0, 0, 257, 181},     // odd, not a multiple of the tile step
    {256, 256, 0, 0, 256, 256},     // tiles end exactly on the window
    {401, 333, 0, 0, 401, 333},     // odd, several rows and columns of tiles
    {600, 400, 0, 0, 600, 400},     // short last row and narrow last column
    {1031, 517, 0, 0, 1031, 517},   // more tiles than any thread count here
    {300, 200, 10, 6, 211, 135},    // window inside larger planes, odd size
    {420, 300, 64, 38, 290, 201},   // offset window crossing tile steps
    {200, 180, 120, 100, 60, 50},   // small window in the far corner
};

class AmazeThreads : public testing::Test {
  protected:
    void TearDown() override {
        parallel_set_threads_for_tests(0);
        amaze_set_scratch_poison(false, 0.0f);
        amaze_set_lanes_for_tests(0);
    }
};

TEST_F(AmazeThreads, PlanesAreBitIdenticalForAnyThreadCount) {
    for (const window_case& c : window_cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " window " << c.x << "," << c.y << " " << c.ww
                                        << "x" << c.wh);
        plane m = make_mosaic(c.w, c.h, 1000u + (uint32_t)c.w * 7 + (uint32_t)c.h);
        parallel_set_threads_for_tests(1);
        ASSERT_EQ(parallel_threads(), 1);
        planes one = demosaic(m, c.x, c.y, c.ww, c.wh);
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            parallel_set_threads_for_tests(threads);
            ASSERT_EQ(parallel_threads(), threads);
            planes many = demosaic(m, c.x, c.y, c.ww, c.wh);
            std::string where;
            EXPECT_EQ(count_differences(one, many, &where), 0) << "first at plane, x, y " << where;
            // The report is the same apart from the processor time.
            EXPECT_EQ(many.out.rfind("AMaZE interpolation ...\nAmaze took ", 0), 0u) << many.out;
        }
    }
}

TEST_F(AmazeThreads, TileOutputDoesNotDependOnWhatTheWorkingArraysHeld) {
    // Every tile starts from arrays filled with the poison instead of what
    // the worker's previous tile left; any cell read before the tile wrote
    // or cleared it would move some output (white noise makes the results
    // near the tile edges sensitive to such reads).
    const float poisons[] = {std::nanf(""), 1.0e6f, -0.37f, 0.0f};
    for (const window_case& c : window_cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " window " << c.x << "," << c.y << " " << c.ww
                                        << "x" << c.wh);
        plane m = make_mosaic(c.w, c.h, 2000u + (uint32_t)c.w * 3 + (uint32_t)c.h);
        parallel_set_threads_for_tests(1);
        planes clean = demosaic(m, c.x, c.y, c.ww, c.wh);
        for (float poison : poisons) {
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << "poison " << poison << ", " << threads << " threads");
                parallel_set_threads_for_tests(threads);
                amaze_set_scratch_poison(true, poison);
                planes poisoned = demosaic(m, c.x, c.y, c.ww, c.wh);
                amaze_set_scratch_poison(false, 0.0f);
                std::string where;
                EXPECT_EQ(count_differences(clean, poisoned, &where), 0) << "first at plane, x, y " << where;
            }
        }
    }
}

TEST_F(AmazeThreads, WideLaneFormsGiveTheSameBitsAsOneSiteAtATime) {
    // The inner loops run four or eight sites at once, with one site at a
    // time for the rest of a row; every form this build and processor have
    // must give the planes of the one-site form bit for bit. The window
    // sizes put the leftover sites at every position of the lanes, the
    // scaled inputs send whole areas into the clipped branches or near the
    // epsilon guards.
    ASSERT_TRUE(amaze_set_lanes_for_tests(1));
    ASSERT_FALSE(amaze_set_lanes_for_tests(3));
    std::vector<int> wide;
    for (int lanes : {4, 8})
        if (amaze_set_lanes_for_tests(lanes)) wide.push_back(lanes);
    amaze_set_lanes_for_tests(0);
    if (wide.empty()) GTEST_SKIP() << "this build has the one-site form only";
    const float scales[] = {1.0f, 16.0f, 0.001f};
    for (const window_case& c : window_cases) {
        for (float scale : scales) {
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " window " << c.x << "," << c.y << " " << c.ww
                                            << "x" << c.wh << ", samples times " << scale);
            plane m = make_mosaic(c.w, c.h, 4000u + (uint32_t)c.w * 5 + (uint32_t)c.h);
            for (float& v : m.data) v *= scale;
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << threads << " threads");
                parallel_set_threads_for_tests(threads);
                ASSERT_TRUE(amaze_set_lanes_for_tests(1));
                planes single = demosaic(m, c.x, c.y, c.ww, c.wh);
                for (int lanes : wide) {
                    SCOPED_TRACE(testing::Message() << lanes << " lanes");
                    ASSERT_TRUE(amaze_set_lanes_for_tests(lanes));
                    planes many = demosaic(m, c.x, c.y, c.ww, c.wh);
                    std::string where;
                    EXPECT_EQ(count_differences(single, many, &where), 0) << "first at plane, x, y " << where;
                }
                amaze_set_lanes_for_tests(0);
            }
        }
    }
}

TEST_F(AmazeThreads, MosaicRowsGivenBackOnTheWayDownAreNeverReadAgain) {
    // Pages given back read as zero: a row released while a later tile
    // still needed it would move that tile's output. One thread takes the
    // tiles in order, so such a read is certain to happen; three threads
    // take them in any order. The sizes put the last tile row's top within
    // the rows the bottom reflection reads, and windows into larger planes.
    const window_case cases[] = {
        {300, 380, 0, 0, 300, 380},    // last tile row starts 4 rows above the reflected ones
        {1031, 517, 0, 0, 1031, 517},  // five tile rows
        {600, 400, 0, 0, 600, 400},
        {420, 300, 64, 38, 290, 201},  // offset window, two tile rows
        {257, 181, 0, 0, 257, 181},
    };
    for (const window_case& c : cases) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " window " << c.x << "," << c.y << " " << c.ww
                                            << "x" << c.wh << ", " << threads << " threads");
            parallel_set_threads_for_tests(threads);
            plane m = make_mosaic(c.w, c.h, 5000u + (uint32_t)c.w + (uint32_t)c.h);
            planes kept = demosaic(m, c.x, c.y, c.ww, c.wh);
            planes released = demosaic(m, c.x, c.y, c.ww, c.wh, true);
            std::string where;
            EXPECT_EQ(count_differences(kept, released, &where), 0) << "first at plane, x, y " << where;
            // The first tile row's rows went back: a whole page of them reads
            // zero. (With several threads the last tile row may finish first,
            // and then nothing is given back before the end.)
            if (threads != 1) continue;
            const long page = sysconf(_SC_PAGESIZE) / (long)sizeof(float);
            const float* top = m.rows[c.y];
            const float* first_page = (const float*)(((uintptr_t)top + page * sizeof(float) - 1) &
                                                     ~(uintptr_t)(page * sizeof(float) - 1));
            bool zero = first_page + page <= m.rows[c.y + 100];
            for (long k = 0; zero && k < page; k++) zero = first_page[k] == 0.0f;
            EXPECT_TRUE(zero);
        }
    }
}

TEST_F(AmazeThreads, EveryWindowPixelIsWrittenOnceWithManyThreads) {
    // The tiles of a many-thread run still cover the window exactly: all
    // of it finite, nothing outside it touched.
    parallel_set_threads_for_tests(8);
    for (const window_case& c : window_cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " window " << c.x << "," << c.y << " " << c.ww
                                        << "x" << c.wh);
        plane m = make_mosaic(c.w, c.h, 3000u + (uint32_t)c.w);
        planes p = demosaic(m, c.x, c.y, c.ww, c.wh);
        long unwritten = 0, outside_written = 0;
        for (plane* q : {&p.r, &p.g, &p.b})
            for (int y = 0; y < c.h; y++)
                for (int x = 0; x < c.w; x++) {
                    bool inside = x >= c.x && x < c.x + c.ww && y >= c.y && y < c.y + c.wh;
                    float v = q->at(x, y);
                    if (inside && (v == -7.0f || !std::isfinite(v))) unwritten++;
                    if (!inside && v != -7.0f) outside_written++;
                }
        EXPECT_EQ(unwritten, 0);
        EXPECT_EQ(outside_written, 0);
    }
}

}  // namespace
