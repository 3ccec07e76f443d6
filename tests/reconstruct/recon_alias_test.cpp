// The four alias-map steps on a 24 x 24 frame (filter and smoothing window:
// rows and columns 6 .. 17; block maximum: rows and columns 2 .. 21).
#include <gtest/gtest.h>

#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "reconstruct/recon_fixture.h"
#include "support/temp_folder.h"
#include "support/default_tables.h"

class ReconAlias : public testing::Test {
  protected:
    recon_frame f;
    void SetUp() override {
        setup_frame(f, 24, 24);
        f.frame.levels.noise_min = 64;  // marks need |f - g| > 96
        fill(f.images.bright, f, black20);   // dark area everywhere
        fill_smooth(above(10), above(10));
    }
    void TearDown() override {
        free_stage_images(&f.frame.images);
    }
    // The smoothed images are the unsmoothed ones here (smoothing off).
    void fill_smooth(int32_t fv, int32_t gv) {
        f.images.fullres_smooth = f.images.fullres;
        f.images.halfres_smooth = f.images.halfres;
        fill(f.images.fullres, f, fv);
        fill(f.images.halfres, f, gv);
    }
    void run() {
        testing::internal::CaptureStdout();
        build_alias_map(&f.ctx);
        out = testing::internal::GetCapturedStdout();
    }
    int map(int x, int y) const { return f.images.alias_map[f.at(x, y)]; }
    bool in_filter_window(int x, int y) const { return x >= 6 && x <= 17 && y >= 6 && y <= 17; }
    bool in_blocks(int x, int y) const { return x >= 2 && x <= 21 && y >= 2 && y <= 21; }
    std::string out;
};

TEST_F(ReconAlias, UniformMarkIsSpreadByTheKernelAndBlockMaximum) {
    // |f - g| = 296: limit (296 - 96) / 2 = 100, far below the EV difference.
    fill_smooth(above(10) + 296, above(10));
    run();
    EXPECT_EQ(out, "Building alias map...\nFiltering alias map...\nSmoothing alias map...\n");
    // Kernel on a uniform 100: 100 + 320 + 256 + 164 + 263 + 67 + 54 + 86 + 44.
    for (int y = 0; y < f.h; y++)
        for (int x = 0; x < f.w; x++) EXPECT_EQ(map(x, y), in_filter_window(x, y) ? 1354 : 100) << x << "," << y;
}

TEST_F(ReconAlias, NoiseThresholdAndHalfExcessLimit) {
    struct noise_case {
        int difference;  // |f - g| in 20-bit units, with a large EV difference
        int inside, outside;
    } cases[] = {
        {96, 0, 0},  // within 1.5 x noise: nothing, whatever the EV difference
        {97, 0, 0},  // excess 1: limit 1 / 2 = 0
        {98, 9, 1},  // limit 1; the kernel makes 9 of a uniform 1
    };
    for (const noise_case& c : cases) {
        fill_smooth(black20 + c.difference, black20);
        memset(f.images.alias_map, 0, (size_t)f.w * f.h * sizeof(uint16_t));
        run();
        EXPECT_EQ(map(12, 12), c.inside) << c.difference;
        EXPECT_EQ(map(0, 12), c.outside) << c.difference;
        EXPECT_EQ(map(12, 23), c.outside) << c.difference;
    }
    // The EV difference bounds the mark when the linear excess is large:
    // log2(10001 / 101) EV = 27155 units of 1/4096 EV.
    fill_smooth(above(10000), above(100));
    run();
    EXPECT_NEAR(map(0, 0), 27155, 1);
    EXPECT_NEAR(map(23, 23), 27155, 1);
    // The kernel saturates at 65535 and the block maximum caps at 15000.
    for (int y = 2; y <= 21; y++)
        for (int x = 2; x <= 21; x++) ASSERT_EQ(map(x, y), 15000) << x << "," << y;
    // Swapping the images gives the same marks.
    fill_smooth(above(100), above(10000));
    run();
    EXPECT_NEAR(map(1, 0), 27155, 1);
}

TEST_F(ReconAlias, RankFilterNeedsSixMarksInTheDisc) {
    // Same-colour positions within the disc around (12, 12).
    int marks[6][2] = {{12, 12}, {14, 12}, {10, 12}, {12, 14}, {12, 10}, {16, 12}};
    for (int count : {1, 5, 6}) {
        fill_smooth(above(10), above(10));
        memset(f.images.alias_map, 0, (size_t)f.w * f.h * sizeof(uint16_t));
        for (int k = 0; k < count; k++) f.images.fullres[f.at(marks[k][0], marks[k][1])] = above(10) + 296;
        run();
        int nonzero = 0;
        for (int y = 0; y < f.h; y++)
            for (int x = 0; x < f.w; x++) nonzero += map(x, y) != 0;
        if (count < 6) {
            EXPECT_EQ(nonzero, 0) << count;  // isolated marks are filtered away
        } else {
            EXPECT_GT(map(12, 12), 100);
            EXPECT_GT(map(13, 13), 100);  // block maximum
        }
    }
}

TEST_F(ReconAlias, BrightPixelsAreNeverMarkedButShareTheirBlockMaximum) {
    fill_smooth(above(10) + 296, above(10));
    // fullres_curve is 1 at 1000 units above black: not a dark area.
    for (int y = 0; y < f.h; y++) {
        f.images.bright[f.at(0, y)] = above(1000);
        f.images.bright[f.at(13, y)] = above(1000);
    }
    // The test for a dark area is "at most 0.8": find the first level above it.
    int x_limit = 0;
    while (fullres_curve[above(x_limit)] <= 0.8) x_limit++;
    f.images.bright[f.at(23, 5)] = above(x_limit - 1);  // still dark
    f.images.bright[f.at(22, 5)] = above(x_limit);      // not dark: outside the blocks, stays 0
    run();
    for (int y = 0; y < f.h; y++) {
        EXPECT_EQ(map(0, y), 0) << y;
        EXPECT_EQ(map(1, y), 100) << y;
    }
    for (int y = 6; y <= 17; y++) EXPECT_EQ(map(13, y), map(12, y)) << y;
    EXPECT_EQ(map(12, 10), 1354);
    EXPECT_EQ(map(23, 5), 100);
    EXPECT_EQ(map(22, 5), 0);
}

// The masked border holds no scene: where the two images disagree there, it
// is the border's own mismatch of the exposures, and a mark would mix the
// full-resolution image into the black that black adjust measures. The
// picture beside it is marked as on a frame without borders.
TEST_F(ReconAlias, MaskedBorderTakesNoMark) {
    fill_smooth(above(10) + 296, above(10));
    f.frame.picture = {6, 8, 24, 24};  // rows 0 .. 5 and columns 0 .. 7 masked
    run();
    for (int y = 0; y < f.h; y++)
        for (int x = 0; x < f.w; x++) {
            if (y < 6 || x < 8)
                ASSERT_EQ(map(x, y), 0) << x << "," << y;
            else
                ASSERT_GT(map(x, y), 0) << x << "," << y;
        }
    // Inside the filter window the uniform mark is spread as without borders.
    EXPECT_EQ(map(12, 12), 1354);
    EXPECT_EQ(map(17, 17), 1354);
}

static std::set<std::string> dng_files(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.substr(n.size() - 4) == ".dng") names.insert(n);
    }
    closedir(d);
    return names;
}

TEST_F(ReconAlias, DiagnosticsOnlyWithDebugAlias) {
    scoped_temp_cwd cwd("recon");
    std::string dir = cwd.dir;
    fill_smooth(above(10) + 296, above(10));
    int32_t* working = (int32_t*)f.frame.raw.buffer;
    f.record.write_images = true;
    run();
    EXPECT_TRUE(dng_files(dir).empty());
    EXPECT_TRUE(f.record.images.empty());
    f.options.debug_alias = 1;
    run();
    EXPECT_EQ(f.record.images, (std::vector<std::string>{"alias.dng", "alias-dilated.dng", "alias-smooth.dng",
                                                          "alias-filtered.dng"}));
    EXPECT_EQ(dng_files(dir), (std::set<std::string>{"alias.dng", "alias-dilated.dng", "alias-smooth.dng",
                                                      "alias-filtered.dng"}));
    EXPECT_EQ(f.frame.raw.buffer, working);
    EXPECT_EQ(f.frame.raw.black_level, black20);
    EXPECT_EQ(f.frame.raw.white_level, white20);
    // The map itself does not depend on the diagnostics.
    EXPECT_EQ(map(12, 12), 1354);
}

// An odd working height (a GBRG frame moved down one row): the cells run
// down to rows h - 3 and h - 2, and that last cell row takes the maximum of
// its four values like every other.
TEST(ReconAliasOdd, LastCellRowOfAnOddHeightTakesItsMaximum) {
    for (int h : {25, 27}) {
        SCOPED_TRACE(h);
        recon_frame f;
        setup_frame(f, 24, h);
        f.frame.levels.noise_min = 64;
        fill(f.images.bright, f, black20);
        f.images.fullres_smooth = f.images.fullres;
        f.images.halfres_smooth = f.images.halfres;
        fill(f.images.fullres, f, above(10) + 296);  // a mark of 100 everywhere
        fill(f.images.halfres, f, above(10));
        // One larger mark (200) in the lower right pixel of a cell of the
        // last cell row, outside the filter window.
        const int y = h - 2, x = 13;
        f.images.fullres[f.at(x, y)] = above(10) + 496;
        testing::internal::CaptureStdout();
        build_alias_map(&f.ctx);
        testing::internal::GetCapturedStdout();
        const uint16_t* m = f.images.alias_map;
        for (int cy : {y - 1, y})
            for (int cx : {x - 1, x}) EXPECT_EQ(m[f.at(cx, cy)], 200) << cx << "," << cy;
        // Its neighbours keep their own cell's maximum.
        EXPECT_EQ(m[f.at(x + 1, y)], 100);
        EXPECT_EQ(m[f.at(x - 2, y)], 100);
        EXPECT_EQ(m[f.at(x, y - 2)], 100);
        // The last row is in no cell.
        EXPECT_EQ(m[f.at(x, h - 1)], 100);
        free_stage_images(&f.frame.images);
    }
}
