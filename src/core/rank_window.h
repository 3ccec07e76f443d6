// The k-th largest of a fixed set of samples around a pixel of a 16-bit map
// (a rank filter over a window given as offsets from the centre), exact.
//
// For the sparse maps it is used on (mostly zeros), keeping the k + 1
// largest seen so far costs one comparison per sample; a sample that enters
// the kept set is inserted by shifting at most k entries.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int rank_window_max_k = 15;

// The (k + 1)-th largest (k from 0, k <= rank_window_max_k) of the n values
// centre[offsets[0]], ..., centre[offsets[n - 1]]; 0 when n <= k (as if the
// window were padded with zeros, which for unsigned values is also what a
// selection on the whole padded list gives). Equal values count separately.
static inline uint16_t kth_largest_u16(const uint16_t* centre, const ptrdiff_t* offsets, int n, int k) {
    uint16_t top[rank_window_max_k + 1];  // descending
    for (int j = 0; j <= k; j++) top[j] = 0;
    for (int i = 0; i < n; i++) {
        uint16_t v = centre[offsets[i]];
        if (v <= top[k]) continue;
        int j = k;
        for (; j > 0 && top[j - 1] < v; j--) top[j] = top[j - 1];
        top[j] = v;
    }
    return top[k];
}

// The same selection over the alias map's disc, for a run of pixels of one
// row at once: the 37 same-colour samples (dx, dy even, dx^2 + dy^2 <= 40)
// around each (x, y), x0 <= x <= x1, into out[x]. Needs 6 <= y <= h - 7 and
// 6 <= x0, x1 <= w - 7 on a w-wide map with at least y + 7 rows.
//
// Each column's top k + 1 of its 3, 5 and 7 samples is kept once per row in
// `scratch` (disc_rank_scratch_size(w, k) values, one per worker), so a
// pixel merges seven short sorted lists instead of loading 37 samples.
size_t disc_rank_scratch_size(int w, int k);
void disc_rank_row(const uint16_t* map, int w, int y, int x0, int x1, int k, uint16_t* scratch, uint16_t* out);
