// Diagnostics of the edge-directed interpolation: the demosaic input and
// output planes (debug_amaze), the edge images with their dcraw viewer calls
// (debug_edge), and the debug exit that ends both, through a recording sink
// that also writes the images, inside a private folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/interpolate.h"
#include "reconstruct/stage_images.h"
#include "support/frames.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "support/test_support.h"
#include "support/tiff_reader.h"
#include "support/default_tables.h"

namespace {

const int32_t black20 = 2048 * 64;
const int32_t white20 = 15000 * 64;
const int w = 64, h = 48;  // BBdd

int32_t above(double x) { return (int32_t)(black20 + 64 * x); }

// The working buffer with a frame state, options and recording sink.
struct debug_frame : stage_fixture {
    std::vector<int32_t> working;
};

void setup(debug_frame& f, int32_t (*value)(int x, int y)) {
    static bool tables = false;
    if (!tables) {
        build_ev_tables(black20, white20);
        build_fullres_curve(&f.ctx, black20 / 64.0);
        tables = true;
    }
    f.working.assign((size_t)w * h, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) f.working[(size_t)y * w + x] = value(x, y);
    describe_raw_frame(&f.frame.raw, f.working.data(), w, h, 0, 0);
    f.frame.raw.black_level = black20;
    f.frame.raw.white_level = white20;
    const int pattern[4] = {1, 1, 0, 0};
    memcpy(f.frame.is_bright, pattern, sizeof pattern);
    memset(&f.frame.levels, 0, sizeof f.frame.levels);
    f.frame.levels.bright_clip = above((15000 - 2048) / 8.0);
    free_stage_images(&f.frame.images);
    alloc_stage_images(&f.frame.images, w, h);
    f.record.write_images = true;
}

// Runs the edge-directed interpolation in a fresh current folder, returned in
// dir; it must take the debug exit once. Returns what it printed.
std::string run_to_debug_exit(debug_frame& f, std::string& dir) {
    scoped_temp_cwd cwd("lwinterp");
    dir = cwd.dir;
    testing::internal::CaptureStdout();
    interpolate_edge_directed(&f.ctx);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.record.debug_exits, 1);
    return out;
}

// One sample of a written DNG's raw image (whole frame, row-major).
uint16_t sample(const dng_raw_image& d, int x, int y) { return d.samples[(size_t)y * d.width + x]; }

int32_t ramp(int x, int y) { return above(20 + 2 * x + 5 * y); }

TEST(InterpolationDiagnostics, AmazeInputAndPlanesThenDebugExit) {
    debug_frame f;
    setup(f, ramp);
    f.options.debug_amaze = 1;
    f.options.debug_edge = 1;  // debug_amaze ends the run first
    std::string dir;
    std::string out = run_to_debug_exit(f, dir);

    EXPECT_EQ(out.rfind("AMaZE interpolation ...\n", 0), 0u) << out;
    EXPECT_NE(out.find("\nAmaze took "), std::string::npos) << out;
    EXPECT_EQ(out.find("Edge-directed interpolation..."), std::string::npos) << out;
    EXPECT_EQ(f.record.images,
              (std::vector<std::string>{"amaze-input.dng", "amaze-red.dng", "amaze-green.dng", "amaze-blue.dng"}));
    EXPECT_TRUE(f.record.viewed.empty());
    EXPECT_FALSE(file_exists(dir + "/edges.dng"));
    EXPECT_FALSE(file_exists(dir + "/edge-map.dng"));

    // The input: plane rows 2..25 hold the dark rows 2, 3, 6, 7, ..., rows
    // 24..47 the bright rows 0, 1, 4, 5, ... (they overwrite the last two
    // dark rows), rows 0 and 1 stay zero; green halved relative to black;
    // everything / 16.
    dng_raw_image in = read_dng_raw(read_file(dir + "/amaze-input.dng"));
    ASSERT_TRUE(in.ok);
    EXPECT_EQ(in.width, (uint32_t)w);
    EXPECT_EQ(in.height, (uint32_t)h);
    EXPECT_EQ(in.black, (uint32_t)black20 / 16);
    EXPECT_EQ(in.white, (uint32_t)white20 / 16);
    for (int r = 0; r < h; r++) {
        int y = -1;
        if (r >= 24)
            y = (r - 24) / 2 * 4 + (r - 24) % 2;
        else if (r >= 2)
            y = (r - 2) / 2 * 4 + 2 + (r - 2) % 2;
        for (int x = 0; x < w; x++) {
            uint16_t expect = 0;
            if (y >= 0) {
                int32_t v = ramp(x, y);
                if ((x + y) & 1) v = (v - black20) / 2 + black20;
                expect = (uint16_t)(v / 16);
            }
            ASSERT_EQ(sample(in, x, r), expect) << "plane row " << r << " column " << x;
        }
    }

    // The planes: columns 2 .. w - 3, on the input's scale (green restored),
    // each colour equal to the input at its own sites.
    const char* names[3] = {"amaze-red.dng", "amaze-green.dng", "amaze-blue.dng"};
    for (int c = 0; c < 3; c++) {
        SCOPED_TRACE(names[c]);
        dng_raw_image p = read_dng_raw(read_file(dir + "/" + names[c]));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.black, (uint32_t)black20 / 16);
        for (int r = 0; r < h; r++) {
            EXPECT_EQ(sample(p, 0, r), 0);
            EXPECT_EQ(sample(p, 1, r), 0);
            EXPECT_EQ(sample(p, w - 2, r), 0);
            EXPECT_EQ(sample(p, w - 1, r), 0);
        }
        // Interior of the dark half (plane rows 6..19 hold dark rows 10..35).
        for (int r = 6; r < 20; r++) {
            int y = (r - 2) / 2 * 4 + 2 + (r - 2) % 2;
            for (int x = 6; x < w - 6; x++) {
                int site = (y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0);
                if (site != c) continue;
                EXPECT_NEAR(sample(p, x, r), ramp(x, y) / 16, 1) << "plane row " << r << " column " << x;
            }
        }
    }
}

int32_t flat(int, int) { return above(300); }

TEST(InterpolationDiagnostics, EdgeImagesWithViewerCallsThenDebugExit) {
    debug_frame f;
    setup(f, flat);
    f.options.debug_edge = 1;
    std::string dir;
    std::string out = run_to_debug_exit(f, dir);

    EXPECT_NE(out.find("Edge-directed interpolation...\n"), std::string::npos) << out;
    EXPECT_EQ(f.record.images, (std::vector<std::string>{"edges.dng", "edge-map.dng"}));
    // The run ends before the statistics.
    EXPECT_EQ(out.find("Semi-overexposed"), std::string::npos) << out;
    EXPECT_FALSE(file_exists(dir + "/amaze-input.dng"));

    // edges.dng: the guide / 16 in columns 2 .. w - 3, with the pixel and the
    // four points of its direction set to black on bright rows 4, 16, 28, 40
    // (each 10 rows on, then down to the next bright row) at columns 4, 14,
    // ..., 54. A flat guide keeps every direction vertical: the points lie 1
    // and 2 rows up and 2 and 3 rows down (s = -1 on these rows).
    dng_raw_image e = read_dng_raw(read_file(dir + "/edges.dng"));
    ASSERT_TRUE(e.ok);
    std::vector<int> marked((size_t)w * h, 0);
    for (int y : {4, 16, 28, 40})
        for (int x = 4; x < w - 4; x += 10)
            for (int dy : {0, -2, -1, 2, 3}) marked[(size_t)(y + dy) * w + x] = 1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            SCOPED_TRACE(testing::Message() << "(" << x << ", " << y << ")");
            if (x < 2 || x >= w - 2) {
                EXPECT_EQ(sample(e, x, y), 0);
            } else if (marked[(size_t)y * w + x]) {
                EXPECT_EQ(sample(e, x, y), black20 / 16);
            } else if (y >= 6 && y < h - 6) {
                // (The top rows border on the two empty plane rows above the
                // dark half and are not flat.)
                EXPECT_NEAR(sample(e, x, y), above(300) / 16, 4);
            }
        }

    // edge-map.dng: every direction is 5, stored as the 20-bit value of 5 EV,
    // / 16.
    dng_raw_image m = read_dng_raw(read_file(dir + "/edge-map.dng"));
    ASSERT_TRUE(m.ok);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            ASSERT_EQ(sample(m, x, y), x >= 2 && x < w - 2 ? ev2raw[5 * 65536] / 16 : 0) << "(" << x << ", " << y << ")";

    // The viewer was asked to show both images.
    EXPECT_EQ(f.record.viewed, (std::vector<std::string>{"edges.dng", "edge-map.dng"}));
}

// A sharp diagonal edge running one column per row down to the right.
int32_t diagonal(int x, int y) { return x - y > 8 ? above(2000) : above(30); }

TEST(InterpolationDiagnostics, EdgeMapMirrorsOddRows) {
    // With BBdd the step s is -1 on even rows and +1 on odd rows, so the
    // same edge is direction 2 on even rows and 8 on odd rows; the map
    // mirrors odd rows and shows 2 on both.
    debug_frame f;
    setup(f, diagonal);
    f.options.debug_edge = 1;
    std::string dir;
    run_to_debug_exit(f, dir);
    dng_raw_image m = read_dng_raw(read_file(dir + "/edge-map.dng"));
    ASSERT_TRUE(m.ok);
    long on_edge = 0, as_two = 0;
    for (int y = 8; y < h - 8; y++)
        for (int x = 8; x < w - 8; x++) {
            if (abs(x - y - 8) > 1) continue;
            on_edge++;
            if (sample(m, x, y) == ev2raw[2 * 65536] / 16) as_two++;
        }
    ASSERT_GT(on_edge, 50);
    EXPECT_GE(as_two, on_edge * 9 / 10);
    // Far from the edge the direction stays vertical.
    EXPECT_EQ(sample(m, 40, 8), ev2raw[5 * 65536] / 16);
    EXPECT_EQ(sample(m, 10, 30), ev2raw[5 * 65536] / 16);
}

}  // namespace
