// Exact rank selections against sorting and indexing: random lists and maps
// and the adversarial shapes (all equal, sorted, reversed, many duplicates,
// extreme values, the smallest and largest ranks and windows at the edges).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "core/select_rank.h"
#include "core/rank_window.h"

namespace {

enum list_shape { shape_random, shape_equal, shape_sorted, shape_reversed, shape_few_values, shape_extremes,
                  shape_wide_random, shape_organ_pipe };

// The generator is shared and passed by pointer, so the random shapes draw on from where the
// previous list stopped, and a list depends on the order of the calls before it.
std::vector<int32_t> make_list(list_shape shape, int n, std::mt19937* rng) {
    std::vector<int32_t> v(n);
    for (int i = 0; i < n; i++) {
        switch (shape) {
        case shape_random: v[i] = (int32_t)((*rng)() % 1048576); break;
        case shape_equal: v[i] = 777; break;
        // Starts below zero and crosses it once n exceeds 334, so the longer sorted lists mix
        // signs.
        case shape_sorted: v[i] = i * 3 - 1000; break;
        case shape_reversed: v[i] = (n - i) * 5; break;
        // Yields -1, 0 or 1, so long lists consist almost wholly of ties around zero.
        case shape_few_values: v[i] = (int32_t)((*rng)() % 3) - 1; break;
        // Both ends of the type in one list: a comparison done by subtracting two values would
        // overflow here.
        case shape_extremes: v[i] = (*rng)() % 2 ? INT32_MAX : INT32_MIN; break;
        // Keeps the low 32 bits of the draw, so negative values are as common as positive ones.
        case shape_wide_random: v[i] = (int32_t)(*rng)(); break;
        // Rises to the middle and falls again: n = 8 gives 0, 1, 2, 3, 4, 3, 2, 1.
        case shape_organ_pipe: v[i] = i < n / 2 ? i : n - i; break;
        }
    }
    return v;
}

// The tests loop over this array, not over the enum, so a new shape is tested once it is also
// added here.
const list_shape all_shapes[] = {shape_random,     shape_equal,       shape_sorted,      shape_reversed,
                                 shape_few_values, shape_extremes,    shape_wide_random, shape_organ_pipe};

}  // namespace

TEST(SelectRankFast, EqualsSortAndIndex) {
    // A fixed seed makes std::mt19937 repeat its sequence, so a failing shape, n and k can be
    // reproduced.
    std::mt19937 rng(11);
    for (list_shape shape : all_shapes)
        for (int n : {1, 2, 3, 8, 15, 16, 17, 37, 100, 1001, 5920}) {
            std::vector<int32_t> list = make_list(shape, n, &rng);
            std::vector<int32_t> sorted = list;
            std::sort(sorted.begin(), sorted.end());
            // Both ends, the lower median and the rank a third of the way up; n = 8 gives 0, 7, 3,
            // 2, 3.
            std::vector<int> ks{0, n - 1, (n - 1) / 2, n / 3, n - 1 - n / 2};
            for (int k : ks) {
                // The selection works in place and may reorder its input, so each rank starts from
                // a fresh copy.
                std::vector<int32_t> work = list;
                ASSERT_EQ(select_rank_fast(work.data(), n, k), sorted[k]) << "shape " << shape << " n " << n << " k " << k;
                // Order may differ after the call but content may not: sorted copies of the worked
                // list and the original are equal exactly when one is a permutation of the other.
                std::vector<int32_t> a = work, b = list;
                std::sort(a.begin(), a.end());
                std::sort(b.begin(), b.end());
                ASSERT_EQ(a, b) << "the list lost or gained values";
            }
        }
}

TEST(SelectRanks, ManyRanksEqualSortAndIndex) {
    std::mt19937 rng(12);
    for (list_shape shape : all_shapes)
        for (int n : {1, 2, 5, 99, 4096, 70001, 300000}) {
            std::vector<int32_t> list = make_list(shape, n, &rng);
            std::vector<int32_t> sorted = list;
            std::sort(sorted.begin(), sorted.end());
            // The ranks exposure matching asks for, plus both ends.
            std::vector<int> ks{(n - 1) / 2, (int)((int64_t)98 * n / 100), (int)(n * 99.9 / 100.0), 0, n - 1};
            // Evenly spread ranks that follow the five above, so the request is not in ascending
            // order. Below n = 200 they also repeat: n = 5 asks for each of 0 to 4 forty times.
            for (int i = 0; i < 200; i++) ks.push_back((int)((int64_t)i * n / 200));
            for (int& k : ks) k = std::min(std::max(k, 0), n - 1);
            // The filler makes a slot that was never written stand out against the expected value.
            std::vector<int32_t> out(ks.size(), -12345);
            // Unlike select_rank_fast, this call must leave its input exactly as it was, order
            // included.
            std::vector<int32_t> before = list;
            ASSERT_TRUE(select_ranks(list.data(), n, ks.data(), (int)ks.size(), out.data()));
            ASSERT_EQ(list, before) << "the list was changed";
            for (size_t r = 0; r < ks.size(); r++)
                ASSERT_EQ(out[r], sorted[ks[r]]) << "shape " << shape << " n " << n << " k " << ks[r];
        }
}

TEST(SelectRanks, NothingAskedTouchesNothing) {
    // With a count of zero the null rank pointer is acceptable, the call still succeeds and the
    // output keeps its 99.
    int32_t v[3] = {3, 1, 2};
    int32_t out = 99;
    EXPECT_TRUE(select_ranks(v, 3, nullptr, 0, &out));
    EXPECT_EQ(out, 99);
}

namespace {

// The (k + 1)-th largest of the disc around (x, y) by sorting its 37 values.
uint16_t reference_disc(const std::vector<uint16_t>& map, int w, int x, int y, int k) {
    // Steps of two over -6 to 6 give a 7 x 7 grid; the limit of 40 keeps (6, 2) and (4, 4) but
    // drops (6, 4) and (6, 6), 12 points in all, leaving 37. The caller must keep x and y at least
    // 6 from each edge, as nothing is checked here.
    std::vector<uint16_t> v;
    for (int dy = -6; dy <= 6; dy += 2)
        for (int dx = -6; dx <= 6; dx += 2)
            if (dx * dx + dy * dy <= 40) v.push_back(map[(size_t)(y + dy) * w + x + dx]);
    // Descending order, so k = 0 is the maximum.
    std::sort(v.begin(), v.end(), std::greater<uint16_t>());
    return v[k];
}

enum map_shape { map_zero, map_equal, map_sparse, map_clusters, map_dense, map_ramp_x, map_ramp_y, map_extremes };

std::vector<uint16_t> make_map(map_shape shape, int w, int h, std::mt19937* rng) {
    std::vector<uint16_t> m((size_t)w * h, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint16_t& v = m[(size_t)y * w + x];
            switch (shape) {
            case map_zero: break;
            case map_equal: v = 4242; break;
            // About one pixel in 40 is set, so a disc of 37 often holds fewer nonzero values than
            // the rank asks for and the answer is 0.
            case map_sparse: v = (*rng)() % 40 == 0 ? (uint16_t)(1 + (*rng)() % 65535) : 0; break;
            // Blocks 7 wide and 5 high, one in three filled with values 0 to 7, give many ties
            // next to flat zero areas.
            case map_clusters: v = ((x / 7 + y / 5) % 3 == 0) ? (uint16_t)((*rng)() % 8) : 0; break;
            case map_dense: v = (uint16_t)((*rng)() % 65536); break;
            case map_ramp_x: v = (uint16_t)(x * 97); break;
            case map_ramp_y: v = (uint16_t)(65535 - y * 131); break;
            case map_extremes: v = (*rng)() % 2 ? 65535 : 0; break;
            }
        }
    return m;
}

}  // namespace

TEST(DiscRank, RowFormAndPixelFormEqualSorting) {
    std::mt19937 rng(13);
    const map_shape shapes[] = {map_zero, map_equal, map_sparse, map_clusters, map_dense, map_ramp_x, map_ramp_y,
                                map_extremes};
    struct size_case {
        int w, h;
    };
    // 13 x 13 is the smallest map with one filtered pixel.
    const size_case sizes[] = {{13, 13}, {14, 13}, {13, 20}, {31, 17}, {64, 40}};
    for (map_shape shape : shapes)
        for (const size_case& sz : sizes)
            for (int k : {0, 1, 5, 6, 15}) {
                std::vector<uint16_t> map = make_map(shape, sz.w, sz.h, &rng);
                // Offsets are relative to the centre pixel and contain the row stride, so they
                // must be rebuilt for each map width.
                ptrdiff_t offsets[37];
                int n = 0;
                for (int dy = -6; dy <= 6; dy += 2)
                    for (int dx = -6; dx <= 6; dx += 2)
                        if (dx * dx + dy * dy <= 40) offsets[n++] = (ptrdiff_t)dy * sz.w + dx;
                // Confirms that the array is exactly full before its count is passed on.
                ASSERT_EQ(n, 37);
                std::vector<uint16_t> scratch(disc_rank_scratch_size(sz.w, k), 0xABCD);
                std::vector<uint16_t> out(sz.w, 0xABCD);
                // Rows 6 to h - 7 are those whose disc stays inside the map; a height of 13 leaves
                // just row 6.
                for (int y = 6; y <= sz.h - 7; y++) {
                    // A stale scratch from the previous row must not matter.
                    disc_rank_row(map.data(), sz.w, y, 6, sz.w - 7, k, scratch.data(), out.data());
                    for (int x = 6; x <= sz.w - 7; x++) {
                        uint16_t want = reference_disc(map, sz.w, x, y, k);
                        ASSERT_EQ(out[x], want) << "shape " << shape << " " << sz.w << "x" << sz.h << " k " << k
                                                << " at " << x << "," << y;
                        // The single-pixel form takes a pointer to the centre plus the offsets and
                        // must agree with the same reference.
                        ASSERT_EQ(kth_largest_u16(map.data() + (size_t)y * sz.w + x, offsets, n, k), want);
                    }
                    EXPECT_EQ(out[5], 0xABCD) << "wrote left of the run";
                    EXPECT_EQ(out[sz.w - 6], 0xABCD) << "wrote right of the run";
                }
            }
}

TEST(DiscRank, PartialRunsWriteOnlyTheirPixels) {
    std::mt19937 rng(14);
    const int w = 40, h = 20, k = 5;
    std::vector<uint16_t> map = make_map(map_dense, w, h, &rng);
    std::vector<uint16_t> scratch(disc_rank_scratch_size(w, k));
    // Column 33 is w - 7, the last one whose disc still fits.
    for (int x0 : {6, 7, 20, 33})
        for (int x1 : {x0 - 1, x0, x0 + 1, 33}) {
            // Starting at 33, x0 + 1 would be 34 and its disc would leave the map. The x0 - 1 case
            // stays in: it is an empty run, which must write nothing.
            if (x1 > w - 7) continue;
            std::vector<uint16_t> out(w, 7);
            disc_rank_row(map.data(), w, 9, x0, x1, k, scratch.data(), out.data());
            // Output is indexed by absolute column, not from x0, so the whole row is checked and
            // pixels outside the run must still hold 7.
            for (int x = 0; x < w; x++) {
                if (x >= x0 && x <= x1)
                    ASSERT_EQ(out[x], reference_disc(map, w, x, 9, k)) << x0 << ".." << x1 << " at " << x;
                else
                    ASSERT_EQ(out[x], 7) << x0 << ".." << x1 << " wrote " << x;
            }
        }
}

TEST(DiscRank, FewerValuesThanTheRankGiveZero) {
    uint16_t v[4] = {9, 8, 7, 6};
    ptrdiff_t offsets[4] = {0, 1, 2, 3};
    // Rank 3 of four values is the last valid one and gives the smallest; rank 4, or any rank of
    // an empty set, gives 0.
    EXPECT_EQ(kth_largest_u16(v, offsets, 4, 3), 6);
    EXPECT_EQ(kth_largest_u16(v, offsets, 4, 4), 0);
    EXPECT_EQ(kth_largest_u16(v, offsets, 0, 0), 0);
}
