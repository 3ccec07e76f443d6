// Level equalisation across the frames of one batch: every converted output
// gets the same white - black distance, the range at about 8/9 of the sorted
// ranges, by rewriting only its WhiteLevel tag (16-bit output scale).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/select_rank.h"
#include "bridges/metadata.h"
#include "driver/batch.h"
#include "raw/raw.h"

void equalize_levels(const char* const* outputs, const batch_record* batch, int32_t* new_white) {
    int n = batch->count;
    // The rank 8n/9 - 1 is only defined from two frames on.
    if (n < 2) return;
    printf("\nEqualizing levels...\n");

    int32_t* ranges = (int32_t*)malloc_or_die((size_t)n * sizeof(int32_t));
    for (int i = 0; i < n; i++) ranges[i] = batch->white_level[i] - batch->black_level[i];
    int k = 8 * n / 9 - 1;
    int32_t target = select_rank(ranges, n, k);
    free(ranges);

    for (int b = 0; b < n; b++) {
        // The name the conversion wrote (beside the input, or in the output
        // folder).
        const char* output = outputs[batch->arg_index[b]];
        int white = batch->black_level[b] + target;
        printf("%-16s: %d ... %d\n", output, batch->black_level[b], white);
        set_white_level(output, white);
        if (new_white) new_white[b] = white;
    }
}
