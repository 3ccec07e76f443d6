// Exact rank selection (see select_rank.h).
#include "core/select_rank.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

// No caller depends on the order the list is left in, so the plain form is
// the fast one.
int32_t select_rank(int32_t* values, int count, int k) { return select_rank_fast(values, count, k); }

int32_t select_rank_fast(int32_t* values, int count, int k) {
    if (count <= 16) {
        // Insertion sort: fewer moves than partitioning for a handful.
        for (int i = 1; i < count; i++) {
            int32_t v = values[i];
            int j = i;
            for (; j > 0 && values[j - 1] > v; j--) values[j] = values[j - 1];
            values[j] = v;
        }
        return values[k];
    }
    std::nth_element(values, values + k, values + count);
    return values[k];
}

bool select_ranks(const int32_t* values, int count, const int* ks, int nk, int32_t* out) {
    if (nk <= 0 || count <= 0) return true;
    int32_t lo = values[0], hi = values[0];
    for (int i = 1; i < count; i++) {
        lo = values[i] < lo ? values[i] : lo;
        hi = values[i] > hi ? values[i] : hi;
    }
    uint32_t range = (uint32_t)hi - (uint32_t)lo;
    int shift = 0;
    while ((range >> shift) >= 65536) shift++;
    int buckets = (int)(range >> shift) + 1;

    // start[b] = number of values in buckets below b.
    uint32_t* start = (uint32_t*)calloc((size_t)buckets + 1, sizeof(uint32_t));
    int32_t* slot = (int32_t*)malloc((size_t)buckets * sizeof(int32_t));
    if (!start || !slot) {
        free(start);
        free(slot);
        return false;
    }
    for (int i = 0; i < count; i++) start[(((uint32_t)values[i] - (uint32_t)lo) >> shift) + 1]++;
    for (int b = 0; b < buckets; b++) start[b + 1] += start[b];

    // The bucket of every rank; with single-value buckets that is the answer.
    std::vector<int> bucket_of(nk);
    for (int r = 0; r < nk; r++) {
        uint32_t k = (uint32_t)ks[r];
        int b = (int)(std::upper_bound(start + 1, start + buckets + 1, k) - (start + 1));
        bucket_of[r] = b;
    }
    if (shift == 0) {
        for (int r = 0; r < nk; r++) out[r] = (int32_t)((uint32_t)lo + (uint32_t)bucket_of[r]);
        free(start);
        free(slot);
        return true;
    }

    // Gather the values of the buckets some rank falls into, each bucket in
    // its own stretch of one scratch list, then select inside the stretch.
    for (int b = 0; b < buckets; b++) slot[b] = -1;
    size_t gathered = 0;
    std::vector<int> used;
    for (int r = 0; r < nk; r++) {
        int b = bucket_of[r];
        if (slot[b] >= 0) continue;
        slot[b] = (int32_t)used.size();
        used.push_back(b);
        gathered += start[b + 1] - start[b];
    }
    std::vector<size_t> fill(used.size());
    for (size_t u = 1; u < used.size(); u++)
        fill[u] = fill[u - 1] + (start[used[u - 1] + 1] - start[used[u - 1]]);
    int32_t* pool = (int32_t*)malloc((gathered ? gathered : 1) * sizeof(int32_t));
    if (!pool) {
        free(start);
        free(slot);
        return false;
    }
    std::vector<size_t> base = fill;
    for (int i = 0; i < count; i++) {
        int s = slot[((uint32_t)values[i] - (uint32_t)lo) >> shift];
        if (s >= 0) pool[fill[s]++] = values[i];
    }
    for (int r = 0; r < nk; r++) {
        int b = bucket_of[r];
        int s = slot[b];
        int32_t* first = pool + base[s];
        int n = (int)(start[b + 1] - start[b]);
        out[r] = select_rank_fast(first, n, ks[r] - (int)start[b]);
    }
    free(pool);
    free(start);
    free(slot);
    return true;
}
