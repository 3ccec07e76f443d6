// Row form of the disc rank filter (see rank_window.h).
//
// The disc splits into seven columns of the same colour: 3 samples at
// dx = -6 and 6 (dy = -2 .. 2), 5 at dx = -4 and 4 (dy = -4 .. 4) and 7 at
// dx = -2, 0, 2 (dy = -6 .. 6). The k + 1 largest of the disc are the k + 1
// largest of the seven columns' own k + 1 largest.
#include "core/rank_window.h"

// Three lists of k + 1 per column, then four 8-bit flags or counts per column.
size_t disc_rank_scratch_size(int w, int k) {
    size_t cols = w > 0 ? (size_t)w : 0;
    return 3 * (size_t)(k + 1) * cols + 2 * cols;
}

// Puts v into the descending list top[0 .. k] when it is larger than top[k].
static inline void keep_larger(uint16_t* __restrict top, int k, uint16_t v) {
    if (v <= top[k]) return;
    int j = k;
    for (; j > 0 && top[j - 1] < v; j--) top[j] = top[j - 1];
    top[j] = v;
}

// Merges a descending list into top: past its first value not larger than
// top[k] nothing more can enter (a list may end early at a 0).
static inline void merge_list(uint16_t* top, int k, const uint16_t* list) {
    for (int j = 0; j <= k && list[j] > top[k]; j++) keep_larger(top, k, list[j]);
}

template <int K>
static void disc_rank_row_k(const uint16_t* map, int w, int y, int x0, int x1, uint16_t* __restrict scratch,
                            uint16_t* __restrict out) {
    const int k = K;
    const int len = K + 1;
    uint16_t* col3 = scratch;
    uint16_t* col5 = scratch + (size_t)len * w;
    uint16_t* col7 = scratch + (size_t)2 * len * w;
    uint8_t* cnt3 = (uint8_t*)(scratch + (size_t)3 * len * w);
    uint8_t* cnt5 = cnt3 + w;
    uint8_t* cnt7 = cnt5 + w;
    const uint16_t* row[13];
    for (int dy = -6; dy <= 6; dy++) row[dy + 6] = map + (ptrdiff_t)(y + dy) * w;

    // Marked samples per column: a pixel with at most k marks in its disc
    // is 0 without a selection (most of a sparse map).
    for (int x = x0 - 6; x <= x1 + 6; x++) {
        int c3 = (row[4][x] != 0) + (row[6][x] != 0) + (row[8][x] != 0);
        int c5 = c3 + (row[2][x] != 0) + (row[10][x] != 0);
        cnt3[x] = (uint8_t)c3;
        cnt5[x] = (uint8_t)c5;
        cnt7[x] = (uint8_t)(c5 + (row[0][x] != 0) + (row[12][x] != 0));
    }

    // Which pixels need a selection, and so which columns need their lists.
    uint8_t* need = cnt7 + w;
    for (int x = x0 - 6; x <= x1 + 6; x++) need[x] = 0;
    for (int x = x0; x <= x1; x++) {
        int marked = cnt7[x] + cnt7[x - 2] + cnt7[x + 2] + cnt5[x - 4] + cnt5[x + 4] + cnt3[x - 6] + cnt3[x + 6];
        if (marked <= k) continue;
        for (int dx = -6; dx <= 6; dx += 2) need[x + dx] = 1;
    }

    for (int x = x0 - 6; x <= x1 + 6; x++) {
        if (!need[x]) continue;
        uint16_t* t3 = col3 + (size_t)x * len;
        uint16_t* t5 = col5 + (size_t)x * len;
        uint16_t* t7 = col7 + (size_t)x * len;
        if (!cnt7[x]) {
            // An empty column is read only up to its leading 0.
            t3[0] = t5[0] = t7[0] = 0;
            continue;
        }
        for (int j = 0; j < len; j++) t3[j] = 0;
        keep_larger(t3, k, row[4][x]);
        keep_larger(t3, k, row[6][x]);
        keep_larger(t3, k, row[8][x]);
        for (int j = 0; j < len; j++) t5[j] = t3[j];
        keep_larger(t5, k, row[2][x]);
        keep_larger(t5, k, row[10][x]);
        for (int j = 0; j < len; j++) t7[j] = t5[j];
        keep_larger(t7, k, row[0][x]);
        keep_larger(t7, k, row[12][x]);
    }

    uint16_t top[K + 1];
    for (int x = x0; x <= x1; x++) {
        int marked = cnt7[x] + cnt7[x - 2] + cnt7[x + 2] + cnt5[x - 4] + cnt5[x + 4] + cnt3[x - 6] + cnt3[x + 6];
        if (marked <= k) {
            out[x] = 0;
            continue;
        }
        const uint16_t* centre = col7 + (size_t)x * len;
        if (cnt7[x])
            for (int j = 0; j < len; j++) top[j] = centre[j];
        else
            for (int j = 0; j < len; j++) top[j] = 0;
        merge_list(top, k, col7 + (size_t)(x - 2) * len);
        merge_list(top, k, col7 + (size_t)(x + 2) * len);
        merge_list(top, k, col5 + (size_t)(x - 4) * len);
        merge_list(top, k, col5 + (size_t)(x + 4) * len);
        merge_list(top, k, col3 + (size_t)(x - 6) * len);
        merge_list(top, k, col3 + (size_t)(x + 6) * len);
        out[x] = top[k];
    }
}

void disc_rank_row(const uint16_t* map, int w, int y, int x0, int x1, int k, uint16_t* scratch, uint16_t* out) {
    if (x1 < x0 || k < 0 || k > rank_window_max_k) return;
    switch (k) {
#define DISC_RANK_CASE(n) \
    case n:               \
        disc_rank_row_k<n>(map, w, y, x0, x1, scratch, out); break;
        DISC_RANK_CASE(0) DISC_RANK_CASE(1) DISC_RANK_CASE(2) DISC_RANK_CASE(3) DISC_RANK_CASE(4) DISC_RANK_CASE(5)
        DISC_RANK_CASE(6) DISC_RANK_CASE(7) DISC_RANK_CASE(8) DISC_RANK_CASE(9) DISC_RANK_CASE(10) DISC_RANK_CASE(11)
        DISC_RANK_CASE(12) DISC_RANK_CASE(13) DISC_RANK_CASE(14) DISC_RANK_CASE(15)
#undef DISC_RANK_CASE
    }
}
