// The analysis stages on worker threads: for 2, 3 and 8 threads, every stage
// leaves the same samples, levels and printed lines as with one thread, on
// fixed-seed frames whose sizes are odd and not multiples of the row chunks,
// and where the order rules matter (more candidate pairs than the fit keeps,
// many equally good slopes, hot and cold pixels near chunk borders).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/bad_pixels.h"
#include "core/ev_tables.h"
#include "core/parallel.h"
#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "support/frames.h"
#include "support/recording_sink.h"
#include "support/test_support.h"
#include "support/default_tables.h"

namespace {

const int black14 = 2048;
const int black20 = black14 * 64;
const int thread_counts[] = {2, 3, 8};

// What a stage run leaves behind, compared as a whole.
struct outcome {
    std::vector<int32_t> samples;
    std::string printed;
    std::vector<double> numbers;
    bool operator==(const outcome& o) const {
        return samples == o.samples && printed == o.printed && numbers == o.numbers;
    }
};

// Runs `stage` with one thread, then with each other count, and expects the
// same outcome every time.
void expect_same_for_any_thread_count(const std::function<outcome()>& stage) {
    parallel_set_threads_for_tests(1);
    const outcome one = stage();
    for (int n : thread_counts) {
        parallel_set_threads_for_tests(n);
        const outcome many = stage();
        EXPECT_TRUE(many == one) << n << " threads";
        EXPECT_EQ(many.printed, one.printed) << n << " threads";
    }
    parallel_set_threads_for_tests(0);
}

void set_pattern(int32_t* bright_phase, const char* pattern) {
    for (int p = 0; p < 4; p++) bright_phase[p] = pattern[p] == 'B';
}

// A 20-bit working frame of a noisy scene with an exact exposure ratio.
std::vector<int32_t> exposure_frame(int w, int h, const char* pattern, double ratio, double noise, uint32_t seed) {
    std::vector<int32_t> data((size_t)w * h);
    std::mt19937 rng(seed);
    std::normal_distribution<double> jitter(0, noise);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double scene = x % 5 < 3 ? 100 : 30 + 9000.0 * x / w + 3.0 * y;
            double s = scene * (pattern[y & 3] == 'B' ? ratio : 1) + (noise > 0 ? jitter(rng) : 0);
            double v = black14 + s;
            if (v > 16383) v = 16383;
            if (v < 0) v = 0;
            data[(size_t)y * w + x] = (int32_t)std::lround(v * 64);
        }
    return data;
}

outcome run_match(const std::vector<int32_t>& input, int w, int h, const char* pattern) {
    stage_fixture st;
    std::vector<int32_t> data = input;
    describe_raw_frame(&st.frame.raw, data.data(), w, h, 0, 0);
    st.frame.raw.black_level = black20;
    st.frame.raw.white_level = 15000 * 64;
    iso_levels_record& levels = st.frame.levels;
    levels.white_dark = 15000;
    levels.white_bright = 13500;
    levels.noise_min = 4 * 64;
    levels.noise_min_ev = 8;
    levels.noise_max_ev = 9;
    set_pattern(st.frame.is_bright, pattern);
    outcome o;
    int ok = 0;
    o.printed = capture_stdout([&] { ok = match_exposures(&st.ctx); });
    o.samples = data;
    o.numbers = {(double)ok, levels.slope, levels.black_delta, (double)levels.bright_clip};
    return o;
}

// Noisy frames hold far more candidate pairs than the fit keeps (one grid
// point in fifty), so which ones are kept decides the slope; noise-free
// frames fit equally well over a range of slopes, so the tie rule decides.
TEST(AnalysisThreads, ExposureMatchIsTheSameForAnyThreadCount) {
    struct match_case {
        int w, h;
        const char* pattern;
        double ratio, noise;
    } cases[] = {
        {301, 217, "BBdd", 8, 6},
        {250, 163, "dBBd", 4, 3},
        {199, 131, "ddBB", 8, 0},
        {97, 59, "BddB", 2.5, 1},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::vector<int32_t> input = exposure_frame(c.w, c.h, c.pattern, c.ratio, c.noise, 1234);
        expect_same_for_any_thread_count([&] { return run_match(input, c.w, c.h, c.pattern); });
        // A fit happened at all, so the comparison covers the search.
        outcome one = run_match(input, c.w, c.h, c.pattern);
        EXPECT_EQ(one.numbers[0], 1.0);
        EXPECT_NEAR(1 / one.numbers[1], c.ratio, c.ratio * 0.1);
    }
}

// Hot and cold pixels scattered over all rows (chunk borders included), in
// both the plain and the aggressive mode.
TEST(AnalysisThreads, BadPixelsAreTheSameForAnyThreadCount) {
    build_ev_tables(black20, 15000 * 64);
    const int w = 157, h = 141;
    std::vector<int32_t> input((size_t)w * h);
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> unit(0, 999);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int32_t v = black20 + (300 + unit(rng) % 40) * 64;
            int r = unit(rng);
            if (r < 15) v = black20 + 12000 * 64;  // hot
            else if (r < 25) v = black20 - 300 * 64;  // cold
            input[(size_t)y * w + x] = v;
        }
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        auto run = [&] {
            stage_fixture st;
            std::vector<int32_t> data = input;
            describe_raw_frame(&st.frame.raw, data.data(), w, h, 0, 0);
            st.frame.raw.black_level = black20;
            st.frame.raw.white_level = 15000 * 64;
            st.frame.levels.noise_min = 5 * 64;
            set_pattern(st.frame.is_bright, "BBdd");
            st.options.fix_bad_pixels = mode;
            outcome o;
            o.printed = capture_stdout([&] { find_and_fix_bad_pixels(&st.ctx); });
            o.samples = data;
            return o;
        };
        expect_same_for_any_thread_count(run);
        outcome one = run();
        EXPECT_NE(one.printed.find("Hot pixels"), std::string::npos);
        EXPECT_NE(one.printed.find("Cold pixels"), std::string::npos);
    }
}

// Rows with their own stripe offsets, some corrected and some not.
TEST(AnalysisThreads, StripeFixIsTheSameForAnyThreadCount) {
    const int w = 613, h = 97;
    std::vector<int32_t> dark((size_t)w * h), bright((size_t)w * h);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> unit(0, 99);
    for (int y = 0; y < h; y++) {
        int offset = (y * 37) % 200 - 100;
        for (int x = 0; x < w; x++) {
            int32_t d = black20 + 200 * 64 + unit(rng);
            dark[(size_t)y * w + x] = d;
            bright[(size_t)y * w + x] = d + offset + unit(rng) - 50;
        }
    }
    expect_same_for_any_thread_count([&] {
        raw_info_record raw;
        raw_info_reset(&raw);
        raw.width = w;
        raw.height = h;
        raw.black_level = black20;
        raw.active_area = {0, 0, h, w};
        outcome o;
        o.samples = dark;
        o.printed = capture_stdout([&] { horizontal_stripe_fix(&raw, o.samples.data(), bright.data()); });
        return o;
    });
}

// Row drift, an ISO offset and a column pattern in the borders.
TEST(AnalysisThreads, BlackLevelIsTheSameForAnyThreadCount) {
    struct size_case {
        int w, h, left, top;
    } cases[] = {{171, 133, 42, 22}, {67, 45, 13, 11}};
    for (const size_case& c : cases) {
        std::mt19937 rng(9);
        std::uniform_int_distribution<int> unit(0, 15);
        std::vector<uint16_t> input((size_t)c.w * (c.h + 1));
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++)
                input[(size_t)y * c.w + x] =
                    (uint16_t)(2040 + y / 3 + ((y & 3) < 2 ? 7 : 0) + ((x % 8) * 3) + unit(rng) + (x >= c.left ? 400 : 0));
        expect_same_for_any_thread_count([&] {
            stage_fixture st;
            std::vector<uint16_t> data = input;
            describe_raw_frame(&st.frame.raw, data.data(), c.w, c.h, c.left, c.top);
            outcome o;
            o.printed = capture_stdout([&] { fix_black_level(&st.ctx); });
            o.samples.assign(data.begin(), data.end());
            o.numbers = {(double)st.frame.raw.black_level};
            return o;
        });
    }
}

TEST(AnalysisThreads, TwentyBitConversionAndEvTablesAreTheSameForAnyThreadCount) {
    const int w = 83, h = 71;
    std::vector<uint16_t> input((size_t)w * h);
    for (size_t i = 0; i < input.size(); i++) input[i] = (uint16_t)((i * 2654435761u) >> 18);
    expect_same_for_any_thread_count([&] {
        raw_info_record raw;
        describe_raw_frame(&raw, input.data(), w, h, 0, 0);
        convert_to_20bit(&raw);
        int32_t* converted = (int32_t*)raw.buffer;
        outcome o;
        o.samples.assign(converted, converted + (size_t)w * h);
        free(converted);
        build_ev_tables(black20 + 77, 13000 * 64);
        o.samples.insert(o.samples.end(), raw2ev, raw2ev + 1048576);
        o.samples.insert(o.samples.end(), ev2raw - 10 * 65536, ev2raw + 14 * 65536);
        return o;
    });
    raw_info_record raw;
    describe_raw_frame(&raw, input.data(), w, h, 0, 0);
    convert_to_20bit(&raw);
    for (size_t i = 0; i < input.size(); i++)
        ASSERT_EQ(((int32_t*)raw.buffer)[i], ((int32_t)input[i] << 6) & 0xFFFFF) << i;
    free(raw.buffer);
}

}  // namespace
