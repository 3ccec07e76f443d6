// Interpolation and the full- and half-resolution images on worker threads:
// the dark, bright, full-res and half-res images and the report lines are
// the same, value for value, with 1, 2, 3 and 8 threads, for all four line
// patterns and for frame sizes that are odd or split into uneven chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/interpolate.h"
#include "reconstruct/reconstruct.h"
#include "reconstruct/stage_images.h"
#include "support/frames.h"
#include "support/recording_sink.h"
#include "reconstruct/recon_fixture.h"

namespace {


struct threads_frame : stage_fixture {
    int w = 0, h = 0;
    std::vector<int32_t> working;
};

// A fixed-seed frame that reaches every branch: zones of clipped bright
// rows, deep shadow on the dark rows, noise and a slanted edge, so that some
// rows search directions, some skip, and the counts differ per row.
void setup(threads_frame& f, int w, int h, const int pattern[4], uint32_t seed) {
    build_tables_once();
    f.w = w;
    f.h = h;
    f.working.assign((size_t)w * h, black20);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> noise(-300, 300);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const bool bright = pattern[y & 3] != 0;
            int zone = ((x / 23) + (y / 17)) % 4;
            double scene;  // dark DN above black
            if (zone == 0)
                scene = 4000 + 900 * ((x + 2 * y) % 7);  // bright rows clip here
            else if (zone == 1)
                scene = 3 + (x + y) % 5;  // deep shadow
            else if (zone == 2)
                scene = (x * 3 > y * 2 + w / 3) ? 6000 : 40;  // slanted edge
            else
                scene = 300 + (rng() % 2000);
            int32_t v = black20 + (int32_t)(scene * 64) + noise(rng);
            if (bright && v > bright_clip20) v = bright_clip20 + (int32_t)(rng() % 64);
            if (v > white20) v = white20;
            if (v < 0) v = 0;
            f.working[(size_t)y * w + x] = v;
        }
    describe_raw_frame(&f.frame.raw, f.working.data(), w, h, 0, 0);
    f.frame.raw.black_level = black20;
    f.frame.raw.white_level = white20;
    memcpy(f.frame.is_bright, pattern, 4 * sizeof(int32_t));
    iso_levels_record& levels = f.frame.levels;
    memset(&levels, 0, sizeof levels);
    levels.white_dark = 15000;
    levels.white_bright = 15000;
    levels.ev_difference = 3;
    levels.dr_dark = 11;
    levels.bright_clip = bright_clip20;
    free_stage_images(&f.frame.images);
    alloc_stage_images(&f.frame.images, w, h);
}

struct result {
    std::vector<int32_t> dark, bright, fullres, halfres;
    std::string out;
};

// The report lines without the demosaic's processor time.
std::string without_timing(const std::string& text) {
    std::istringstream in(text);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("Amaze took", 0) != 0) kept += line + "\n";
    return kept;
}

enum method { mean23, edge_directed };

result run(method m, int w, int h, const int pattern[4], uint32_t seed, int threads) {
    threads_frame f;
    setup(f, w, h, pattern, seed);
    parallel_set_threads_for_tests(threads);
    testing::internal::CaptureStdout();
    if (m == mean23)
        interpolate_mean23(&f.frame);
    else
        interpolate_edge_directed(&f.ctx);
    reconstruct_fullres(&f.frame);
    build_mix_curve(&f.ctx, 3.0);
    blend_halfres(&f.frame);
    std::string out = testing::internal::GetCapturedStdout();
    parallel_set_threads_for_tests(0);
    const size_t n = (size_t)w * h;
    const stage_images& im = f.frame.images;
    result r;
    r.dark.assign(im.dark, im.dark + n);
    r.bright.assign(im.bright, im.bright + n);
    r.fullres.assign(im.fullres, im.fullres + n);
    r.halfres.assign(im.halfres, im.halfres + n);
    r.out = without_timing(out);
    return r;
}

// First differing pixel of two images, or "" when they are equal.
std::string first_difference(const std::vector<int32_t>& a, const std::vector<int32_t>& b, int w) {
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i]) {
            std::ostringstream s;
            s << "(" << i % w << ", " << i / w << "): " << a[i] << " vs " << b[i];
            return s.str();
        }
    return "";
}

const int bbdd[4] = {1, 1, 0, 0};
const int ddbb[4] = {0, 0, 1, 1};
const int dbbd[4] = {0, 1, 1, 0};
const int bddb[4] = {1, 0, 0, 1};

TEST(InterpolationThreads, ImagesAndReportLinesDoNotDependOnThreadCount) {
    struct pattern_case {
        const char* name;
        const int* pattern;
    };
    const pattern_case patterns[] = {{"BBdd", bbdd}, {"ddBB", ddbb}, {"dBBd", dbbd}, {"BddB", bddb}};
    struct size_case {
        int w, h;
    };
    // Odd sizes, a height not a multiple of the chunk, a narrow frame, and
    // frames too small for the search area or the interpolation rows.
    const size_case sizes[] = {{97, 61}, {130, 203}, {13, 150}, {40, 9}, {7, 5}};
    for (method m : {mean23, edge_directed})
        for (const pattern_case& p : patterns)
            for (const size_case& s : sizes) {
                SCOPED_TRACE(std::string(m == mean23 ? "mean23 " : "edge-directed ") + p.name + " " +
                             std::to_string(s.w) + "x" + std::to_string(s.h));
                const uint32_t seed = (uint32_t)(s.w * 1000 + s.h);
                result one = run(m, s.w, s.h, p.pattern, seed, 1);
                for (int threads : {2, 3, 8}) {
                    SCOPED_TRACE(std::to_string(threads) + " threads");
                    result many = run(m, s.w, s.h, p.pattern, seed, threads);
                    EXPECT_EQ(first_difference(one.dark, many.dark, s.w), "") << "dark";
                    EXPECT_EQ(first_difference(one.bright, many.bright, s.w), "") << "bright";
                    EXPECT_EQ(first_difference(one.fullres, many.fullres, s.w), "") << "fullres";
                    EXPECT_EQ(first_difference(one.halfres, many.halfres, s.w), "") << "halfres";
                    EXPECT_EQ(one.out, many.out);
                }
            }
}

// The searched-pixel shares are counted per row and added afterwards; on a
// frame whose rows differ in what they search, the printed shares are the
// ones worked out by hand for every thread count.
TEST(InterpolationThreads, SearchCountsAddUpAcrossChunks) {
    const int w = 26, h = 70;
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        threads_frame f;
        setup(f, w, h, bbdd, 1);
        // Every bright row clipped from row 40 on; every dark row in deep
        // shadow up to row 29, well exposed from there on.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const bool bright = bbdd[y & 3] != 0;
                f.working[(size_t)y * w + x] =
                    bright ? (y >= 40 ? bright_clip20 : black20 + 64 * 600) : (y < 30 ? black20 + 64 : black20 + 64 * 3000);
            }
        parallel_set_threads_for_tests(threads);
        testing::internal::CaptureStdout();
        interpolate_edge_directed(&f.ctx);
        std::string out = testing::internal::GetCapturedStdout();
        parallel_set_threads_for_tests(0);
        // Searched rows 5 .. 64. Bright rows (phases 0, 1): 5, 8, 9, ...,
        // 64: 30 rows, of which 40, 41, 44, ..., 64 (13 rows) are clipped.
        // Dark rows: 6, 7, 10, 11, ..., 62, 63: 30 rows, of which 6, 7, 10,
        // ..., 26, 27 (12 rows) are in deep shadow. Columns do not matter.
        EXPECT_NE(out.find("Semi-overexposed: 43.33%\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Deep shadows    : 40.00%\n"), std::string::npos) << out;
    }
}

}  // namespace

// The demosaic planes are given back in bands as the interpolation leaves
// them behind. On a frame wide enough for that (three pages inside a row),
// one thread (bands of 32 rows, given back as it goes) and eight (one band,
// nothing given back before the end) make the same images: without a known
// picture, and with masked borders whose edge pass reads the planes along
// every row beside the picture's sides and whole rows near its top and bottom.
TEST(InterpolationThreads, PlanesGivenBackEarlyChangeNothing) {
    const int w = 3400, h = 150;
    const raw_active_area pictures[] = {{0, 0, 0, 0}, {10, 36, 150, 3400}, {9, 0, 141, 3350}};
    for (const raw_active_area& picture : pictures) {
        SCOPED_TRACE(std::to_string(picture.y1) + "," + std::to_string(picture.x1));
        auto go = [&](int threads) {
            threads_frame f;
            setup(f, w, h, dbbd, 2024);
            f.frame.picture = picture;
            parallel_set_threads_for_tests(threads);
            testing::internal::CaptureStdout();
            interpolate_edge_directed(&f.ctx);
            testing::internal::GetCapturedStdout();
            parallel_set_threads_for_tests(0);
            const size_t n = (size_t)w * h;
            return std::make_pair(std::vector<int32_t>(f.frame.images.dark, f.frame.images.dark + n),
                                  std::vector<int32_t>(f.frame.images.bright, f.frame.images.bright + n));
        };
        auto one = go(1), eight = go(8);
        EXPECT_EQ(first_difference(one.first, eight.first, w), "") << "dark";
        EXPECT_EQ(first_difference(one.second, eight.second, w), "") << "bright";
    }
}
