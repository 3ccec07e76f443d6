// Rank selection by repeated partitioning; used by the analysis stages, the
// bad-pixel and alias-map fixes and the level equalisation of a batch.
#include "core/select_rank.h"

int32_t select_rank(int32_t* values, int count, int k) {
    if (count <= 1) return values[k];
    int left = 0, right = count - 1;
    while (left < right) {
        int32_t pivot = values[k];
        int i = left, j = right;
        do {
            while (values[i] < pivot) i++;
            while (pivot < values[j]) j--;
            if (i <= j) {
                int32_t t = values[i];
                values[i] = values[j];
                values[j] = t;
                i++;
                j--;
            }
        } while (i <= j);
        if (j < k) left = i;
        if (k < i) right = j;
    }
    return values[k];
}
