// Chroma smoothing, the alias map, the final blend, the dithered conversion,
// the soft-film curve and the gray-world block means on worker threads: the
// results are the same, bit for bit, with 1, 2, 3 and 8 threads, on frames of
// odd sizes with fixed-seed content, and the dither sequence ends where one
// draw per pixel in scan order leaves it.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "dng/soft_film.h"
#include "dng/white_balance.h"
#include "reconstruct/recon_fixture.h"

namespace {

const int thread_counts[] = {2, 3, 8};

struct threads_guard {
    ~threads_guard() { parallel_set_threads_for_tests(0); }
};

// Values near black (so the alias marks and the noise limit matter) mixed
// with bright ones, a few clipped.
void fill_random(int32_t* image, size_t n, std::mt19937& rng) {
    std::uniform_int_distribution<int> unit(0, 999);
    for (size_t i = 0; i < n; i++) {
        int z = unit(rng);
        if (z < 600)
            image[i] = above(unit(rng) / 20.0 - 5);
        else if (z < 950)
            image[i] = above(unit(rng) * 14.0);
        else
            image[i] = white20 + unit(rng);
    }
}

// Sizes: odd, narrow, one just big enough for the rank filter's window.
struct frame_size {
    int w, h;
} sizes[] = {{61, 47}, {13, 29}, {40, 13}, {97, 75}};

class BlendThreads : public testing::Test {
  protected:
    static void SetUpTestSuite() { fast_randn_init(); }
    threads_guard guard;
    recon_frame f;
    std::vector<int32_t> fullres_smooth, halfres_smooth;

    // The smoothed images below are the test's own, never freed with the rest.
    void release_own_images() {
        f.images.fullres_smooth = f.images.fullres;
        f.images.halfres_smooth = f.images.halfres;
    }
    void make(int w, int h, uint32_t seed) {
        release_own_images();
        setup_frame(f, w, h, w > 40 ? 30 : 0, h > 40 ? 12 : 0);
        f.frame.levels.noise_min = 8;
        size_t n = (size_t)w * h;
        std::mt19937 rng(seed);
        fill_random(f.images.bright, n, rng);
        fill_random(f.images.dark, n, rng);
        fill_random(f.images.fullres, n, rng);
        fill_random(f.images.halfres, n, rng);
        fullres_smooth.assign(n, 0);
        halfres_smooth.assign(n, 0);
        fill_random(fullres_smooth.data(), n, rng);
        fill_random(halfres_smooth.data(), n, rng);
        // Clusters of marks: blocks where full- and half-res disagree a lot.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (((x / 5) + (y / 3)) % 3 == 0) fullres_smooth[f.at(x, y)] = halfres_smooth[f.at(x, y)] + 400;
        f.images.fullres_smooth = fullres_smooth.data();
        f.images.halfres_smooth = halfres_smooth.data();
    }
    void TearDown() override {
        release_own_images();
        free_stage_images(&f.frame.images);
    }
    std::vector<uint16_t> alias_map() {
        size_t n = (size_t)f.w * f.h;
        memset(f.images.alias_map, 0, n * sizeof(uint16_t));
        testing::internal::CaptureStdout();
        build_alias_map(&f.ctx);
        testing::internal::GetCapturedStdout();
        return std::vector<uint16_t>(f.images.alias_map, f.images.alias_map + n);
    }
};

TEST_F(BlendThreads, AliasMapIsTheSameForAnyThreadCount) {
    uint32_t seed = 11;
    for (const frame_size& s : sizes) {
        make(s.w, s.h, seed++);
        parallel_set_threads_for_tests(1);
        std::vector<uint16_t> one = alias_map();
        size_t marked = 0;
        for (uint16_t v : one) marked += v != 0;
        EXPECT_GT(marked, one.size() / 10) << s.w << "x" << s.h;  // the filter has something to rank
        for (int t : thread_counts) {
            parallel_set_threads_for_tests(t);
            EXPECT_EQ(alias_map(), one) << s.w << "x" << s.h << " threads " << t;
        }
    }
}

TEST_F(BlendThreads, AliasFilterNeedsSixMarksInTheDisc) {
    // Marks at six same-colour offsets of the disc around (20, 20), nothing
    // else marked: with all six the sixth largest there is the smallest mark
    // (100) and the final map is non-zero at the centre; with five of them no
    // disc holds six marks, every filtered value is 0 and so is the map.
    release_own_images();
    setup_frame(f, 41, 41);
    f.frame.levels.noise_min = 64;  // marks are (difference - 96) / 2
    fill(f.images.bright, f, black20);
    f.images.fullres_smooth = f.images.fullres;
    f.images.halfres_smooth = f.images.halfres;
    fill(f.images.halfres, f, above(10));
    const int dx[] = {0, 2, -2, 0, 6, -4}, dy[] = {0, 0, 2, -6, 2, 4};
    const int diff[] = {396, 296, 496, 596, 696, 316};  // marks 150 100 200 250 300 110
    for (int marks : {6, 5}) {
        fill(f.images.fullres, f, above(10));
        for (int k = 0; k < marks; k++) f.images.fullres[f.at(20 + dx[k], 20 + dy[k])] = above(10) + diff[k];
        for (int t : {1, 3, 8}) {
            parallel_set_threads_for_tests(t);
            memset(f.images.alias_map, 0, (size_t)f.w * f.h * sizeof(uint16_t));
            testing::internal::CaptureStdout();
            build_alias_map(&f.ctx);
            testing::internal::GetCapturedStdout();
            int v = f.images.alias_map[f.at(20, 20)];
            if (marks == 5)
                EXPECT_EQ(v, 0) << t;
            else
                EXPECT_GE(v, 100) << t;
        }
    }
}

TEST_F(BlendThreads, ChromaSmoothingIsTheSameForAnyThreadCount) {
    uint32_t seed = 21;
    for (const frame_size& s : sizes)
        for (int method : {2, 3, 5}) {
            make(s.w, s.h, seed++);
            size_t n = (size_t)s.w * s.h;
            std::vector<int32_t> input(f.images.halfres, f.images.halfres + n);
            for (size_t i = 0; i < n; i++) input[i] = above(200 + (int)(i * 2654435761u % 4000));
            auto run = [&](int t) {
                parallel_set_threads_for_tests(t);
                std::vector<int32_t> out(input);
                chroma_smooth(method, input.data(), out.data(), s.w, s.h);
                return out;
            };
            std::vector<int32_t> one = run(1);
            EXPECT_NE(one, input) << "method " << method << " " << s.w << "x" << s.h;
            for (int t : thread_counts) EXPECT_EQ(run(t), one) << method << " " << s.w << "x" << s.h << " " << t;
        }
}

TEST_F(BlendThreads, FinalBlendIsTheSameForAnyThreadCount) {
    uint32_t seed = 31;
    for (const frame_size& s : sizes)
        for (int fullres : {1, 0}) {
            make(s.w, s.h, seed++);
            f.options.use_fullres = fullres;
            f.options.use_alias_map = 1;
            size_t n = (size_t)s.w * s.h;
            std::mt19937 rng(seed);
            for (size_t i = 0; i < n; i++) f.images.alias_map[i] = (uint16_t)(rng() % 20000);
            auto run = [&](int t, std::string* out) {
                parallel_set_threads_for_tests(t);
                fill(f.working.data(), f, 1048575);
                testing::internal::CaptureStdout();
                final_blend(&f.ctx);
                *out = testing::internal::GetCapturedStdout();
                std::vector<uint16_t> over(f.images.overexposed, f.images.overexposed + n);
                return std::make_pair(f.working, over);
            };
            std::string out1, out_t;
            auto one = run(1, &out1);
            for (int t : thread_counts) {
                EXPECT_TRUE(run(t, &out_t) == one) << fullres << " " << s.w << "x" << s.h << " " << t;
                EXPECT_EQ(out_t, out1);
            }
        }
}

// The dithered conversion: every pixel gets the value one draw per pixel in
// scan order would give it, worked out here from the plain draws, and the
// shared position ends w * h further on.
TEST_F(BlendThreads, DitheredConversionFollowsTheScanOrder) {
    uint32_t seed = 41;
    for (const frame_size& s : sizes)
        for (int t : {1, 2, 3, 8}) {
            make(s.w, s.h, seed++);
            size_t n = (size_t)s.w * s.h;
            std::mt19937 rng(seed);
            for (size_t i = 0; i < n; i++) f.working[i] = (int32_t)(rng() % 1100000);  // some above 65535 * 16
            std::vector<int32_t> working = f.working;
            fast_randn05();  // an offset not a multiple of anything
            unsigned pos0 = fast_randn_position();
            std::vector<float> draws(n);
            for (size_t i = 0; i < n; i++) draws[i] = fast_randn05();
            fast_randn_advance(0u - (unsigned)n);
            parallel_set_threads_for_tests(t);
            testing::internal::CaptureStdout();
            black_adjust_and_convert(&f.frame.raw, f.out16.data());
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(fast_randn_position(), pos0 + (unsigned)n) << t;
            for (size_t i = 0; i < n; i++) {
                long v = (long)(working[i] * 0.0625 + (double)draws[i] + 0.5);
                v = v < 0 ? 0 : v > 65535 ? 65535 : v;
                ASSERT_EQ(f.out16[i], (uint16_t)v) << i << " threads " << t;
            }
        }
}

TEST_F(BlendThreads, SoftFilmIsTheSameForAnyThreadCount) {
    uint32_t seed = 51;
    for (const frame_size& s : sizes) {
        make(s.w, s.h, seed++);
        size_t n = (size_t)s.w * s.h;
        std::vector<int32_t> working(f.images.bright, f.images.bright + n);
        f.options.soft_film_ev = 1.5f;
        raw_info_record& raw = f.frame.raw;
        raw.black_level = black20 / 16;
        raw.white_level = white20 / 16;
        auto run = [&](int t) {
            parallel_set_threads_for_tests(t);
            std::vector<uint16_t> out(n, 7);
            raw.buffer = out.data();
            unsigned pos0 = fast_randn_position();
            testing::internal::CaptureStdout();
            soft_film_curve(&f.ctx, working.data(), black20, white20, wb_multipliers{2.0f, 1.0f, 1.5f});
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(fast_randn_position(), pos0 + (unsigned)n);
            fast_randn_advance(0u - (unsigned)n);  // the next run starts at the same place
            raw.buffer = f.working.data();
            return out;
        };
        std::vector<uint16_t> one = run(1);
        for (int t : thread_counts) EXPECT_EQ(run(t), one) << s.w << "x" << s.h << " " << t;
    }
}

TEST_F(BlendThreads, GrayWorldIsTheSameForAnyThreadCount) {
    // A 16-bit image with a colour cast that varies by region.
    for (const frame_size& s : {frame_size{203, 141}, frame_size{97, 75}}) {
        make(s.w, s.h, 61);
        size_t n = (size_t)s.w * s.h;
        std::vector<uint16_t> img(n);
        std::mt19937 rng(62);
        for (int y = 0; y < s.h; y++)
            for (int x = 0; x < s.w; x++) {
                double gain = (y % 2 == 0 && x % 2 == 0) ? 1.6 + x * 0.002 : (y % 2 == 1 && x % 2 == 1) ? 0.7 + y * 0.003 : 1;
                img[f.at(x, y)] = (uint16_t)(2048 + gain * (300 + rng() % 2000));
            }
        raw_info_record& raw = f.frame.raw;
        raw.buffer = img.data();
        raw.black_level = 2048;
        raw.white_level = 15000;
        for (int mode : {1, 2}) {
            float r1, b1, r, b;
            parallel_set_threads_for_tests(1);
            white_balance_gray(&f.ctx, &r1, &b1, mode);
            for (int t : thread_counts) {
                parallel_set_threads_for_tests(t);
                white_balance_gray(&f.ctx, &r, &b, mode);
                EXPECT_EQ(r, r1) << mode << " " << t;
                EXPECT_EQ(b, b1) << mode << " " << t;
            }
        }
        raw.buffer = f.working.data();
    }
}

}  // namespace
