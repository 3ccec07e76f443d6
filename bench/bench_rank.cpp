// Rank selections, by hand (not a test): the present quickselect against the
// faster exact forms, on inputs shaped like those of a full-size frame.
// Build: cmake --build build --target lumaweave-bench-rank
// Run:   build/lumaweave-bench-rank
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/iso_levels.h"
#include "core/select_rank.h"
#include "core/rank_window.h"

// Seconds from the monotonic clock, whose starting point is arbitrary; a value is useful only as a
// difference between two calls.
static double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Storing into a volatile is a side effect the compiler must keep, so the sums that feed it have
// to be computed.
static volatile long sink;

int main() {
    std::mt19937 rng(1);
    const int w = 5920, h = 3950;

    // Alias-map filter: the 6th largest of a 37-sample disc, over a sparse map
    // (clusters of marks on zeros), every pixel of the filtered area.
    for (int clusters : {3000, 60000}) {
        std::vector<uint16_t> map((size_t)w * h, 0);
        for (int c = 0; c < clusters; c++) {
            int cx = rng() % w, cy = rng() % h, r = 1 + rng() % 12;
            // A square of side 2r + 1, up to 25 by 25, clipped at the frame edge; the last test
            // leaves about a third of it as it was, so the clusters have holes.
            for (int y = cy - r; y <= cy + r; y++)
                for (int x = cx - r; x <= cx + r; x++)
                    if (x >= 0 && y >= 0 && x < w && y < h && rng() % 3) map[(size_t)y * w + x] = 1 + rng() % 4000;
        }
        // Counted rather than derived, since clusters overlap and lose pixels at the edges.
        size_t marked = 0;
        for (uint16_t v : map) marked += v != 0;
        // Steps of two from -6 to 6 give 49 positions; the limit of 40 drops the three nearest
        // each corner, such as (6, 4) with 52, and keeps (6, 2) with exactly 40, which leaves 37.
        ptrdiff_t offsets[37];
        int n = 0;
        for (int dy = -6; dy <= 6; dy += 2)
            for (int dx = -6; dx <= 6; dx += 2)
                if (dx * dx + dy * dy <= 40) offsets[n++] = (ptrdiff_t)dy * w + dx;
        std::vector<uint16_t> a(map.size()), b(map.size());
        double t0 = now();
        // A margin of six keeps every offset inside the map. The border stays zero in all the
        // result maps, so they can be compared whole.
        for (int y = 6; y <= h - 7; y++)
            for (int x = 6; x <= w - 7; x++) {
                size_t i = (size_t)y * w + x;
                int32_t disc[37];
                int m = 0;
                for (int k = 0; k < n; k++) {
                    int32_t v = map[i + offsets[k]];
                    m += v != 0;
                    disc[k] = -v;
                }
                // With fewer than six nonzero samples the 6th largest is zero, so no selection is
                // run. Otherwise rank 5 of the negated values is the 6th largest: 9, 7, 7, 5, 4, 3
                // and zeros give -3, hence 3.
                a[i] = m < 6 ? 0 : (uint16_t)-select_rank(disc, n, 5);
            }
        double t1 = now();
        for (int y = 6; y <= h - 7; y++)
            for (int x = 6; x <= w - 7; x++) {
                size_t i = (size_t)y * w + x;
                b[i] = kth_largest_u16(map.data() + i, offsets, n, 5);
            }
        double t2 = now();
        std::vector<uint16_t> c(map.size()), scratch(disc_rank_scratch_size(w, 5));
        for (int y = 6; y <= h - 7; y++) disc_rank_row(map.data(), w, y, 6, w - 7, 5, scratch.data(), &c[(size_t)y * w]);
        double t3 = now();
        printf("alias disc rank, %.0f%% marked : quickselect %.3f s, kept top six %.3f s (%.1fx), %s\n",
               100.0 * marked / map.size(), t1 - t0, t2 - t1, (t1 - t0) / (t2 - t1), a == b ? "same" : "DIFFERENT");
        printf("                             row of column lists %.3f s (%.1fx), %s\n", t3 - t2, (t1 - t0) / (t3 - t2),
               a == c ? "same" : "DIFFERENT");
    }

    // Exposure matching: median, 98th and 99.9th percentile (and 200
    // percentiles when plotting) of about a ninth of the frame.
    {
        int count = (w / 3) * (h / 3);
        std::vector<int32_t> src(count);
        // A log-normal spread capped at the 20-bit maximum. The cap lies about 1.9 deviations
        // above the mean, so roughly 3% of the values equal it and the high ranks fall among
        // duplicates.
        for (auto& v : src) v = (int32_t)(std::min(1048575.0, std::exp(std::normal_distribution<double>(11, 1.5)(rng))));
        std::vector<int> ks;
        ks.push_back((count - 1) / 2);
        // Entries 1 to 200 of the list; the last rank is 199 * count / 200, still below count.
        for (int i = 0; i < 200; i++) ks.push_back((int)((int64_t)i * count / 200));
        ks.push_back((int)((int64_t)98 * count / 100));
        ks.push_back((int)(count * 99.9 / 100.0));
        for (int nk : {3, (int)ks.size()}) {
            std::vector<int32_t> work = src, want(nk), got(nk);
            std::vector<int> use(ks.begin(), ks.end());
            // The short list takes the median from entry 0 and the two high percentiles from
            // entries 201 and 202, behind the 200 plot ranks.
            if (nk == 3) use = {ks[0], ks[201], ks[202]};
            double t0 = now();
            // The array is not refilled between ranks, so select_rank may reorder it but must keep
            // its values.
            for (int r = 0; r < nk; r++) want[r] = select_rank(work.data(), count, use[r]);
            double t1 = now();
            select_ranks(src.data(), count, use.data(), nk, got.data());
            double t2 = now();
            printf("%3d ranks of %d values : quickselect %.3f s, histogram %.3f s (%.1fx), %s\n", nk, count, t1 - t0,
                   t2 - t1, (t1 - t0) / (t2 - t1), want == got ? "same" : "DIFFERENT");
        }
    }

    // Stripe fix: a row median per row; bad pixels: the 3rd largest of 8.
    {
        std::vector<int32_t> row(w), work(w);
        long s = 0;
        double tq = 0, tf = 0;
        for (int y = 0; y < h; y++) {
            for (auto& v : row) v = (int32_t)(rng() % 2000) - 1000;
            memcpy(work.data(), row.data(), w * sizeof(int32_t));
            double t0 = now();
            int32_t a = select_rank(work.data(), w, (w - 1) / 2);
            double t1 = now();
            // Refilled outside both timed spans, so each method starts from the same row and the
            // copying is not counted.
            memcpy(work.data(), row.data(), w * sizeof(int32_t));
            double t2 = now();
            int32_t b = select_rank_fast(work.data(), w, (w - 1) / 2);
            double t3 = now();
            tq += t1 - t0;
            tf += t3 - t2;
            s += a != b;
        }
        printf("row medians of %d         : quickselect %.3f s, fast %.3f s (%.1fx), %s\n", w, tq, tf, tq / tf,
               s ? "DIFFERENT" : "same");
        const int pixels = 2000000;
        std::vector<int32_t> nb((size_t)pixels * 8);
        // Converted to signed before negating, because negating the unsigned draw would wrap. Rank
        // 2 of the negated values is then the 3rd largest.
        for (auto& v : nb) v = -(int32_t)(rng() % 1048576);
        // Taken before the first loop, which hands out writable pointers into nb.
        std::vector<int32_t> copy = nb;
        double t0 = now();
        long sa = 0, sb = 0;
        for (int p = 0; p < pixels; p++) sa += select_rank(&nb[(size_t)p * 8], 8, 2);
        double t1 = now();
        for (int p = 0; p < pixels; p++) sb += select_rank_fast(&copy[(size_t)p * 8], 8, 2);
        double t2 = now();
        printf("3rd of 8, %d times   : quickselect %.3f s, fast %.3f s (%.1fx), %s\n", pixels, t1 - t0, t2 - t1,
               (t1 - t0) / (t2 - t1), sa == sb ? "same" : "DIFFERENT");
        sink = s + sa;
    }
    return 0;
}
