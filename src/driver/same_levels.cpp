// Level equalisation across the frames of one batch: every converted output
// gets the same white - black distance, the range at about 8/9 of the sorted
// ranges, by rewriting only its WhiteLevel tag (16-bit output scale). The
// same pass runs at the end of a conversion and, over finished DNGs from any
// number of runs, in lumaweave-levels.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <sys/stat.h>

#include "core/select_rank.h"
#include "bridges/metadata.h"
#include "dng/dng_levels.h"
#include "driver/batch.h"
#include "driver/file_safety.h"
#include "raw/raw.h"

int equalize_level_entries(const std::vector<level_entry>& entries, std::vector<std::string>* not_rewritten,
                           int32_t* target_out) {
    int n = (int)entries.size();
    // The rank 8n/9 - 1 is only defined from two frames on.
    if (n < 2) return 0;
    printf("\nEqualizing levels...\n");

    int32_t* ranges = (int32_t*)malloc_or_die((size_t)n * sizeof(int32_t));
    for (int i = 0; i < n; i++) ranges[i] = entries[i].white_level - entries[i].black_level;
    int k = 8 * n / 9 - 1;
    int32_t target = select_rank(ranges, n, k);
    free(ranges);
    if (target_out) *target_out = target;

    int failed = 0;
    for (const level_entry& e : entries) {
        if (e.output.empty()) continue;
        int white = e.black_level + target;
        printf("%-16s: %d ... %d\n", e.output.c_str(), e.black_level, white);
        // exiftool puts a new copy of the DNG in its place. Under the
        // folder's hold, as another run's last steps are: otherwise a DNG
        // that run put there meanwhile, holding an original it has moved
        // inside and removed, could be replaced by the copy of the file
        // before it.
        int rewritten;
        {
            folder_hold hold(e.output.c_str());
            rewritten = set_white_level(e.output.c_str(), white);
        }
        if (rewritten) continue;
        failed++;
        if (not_rewritten) not_rewritten->push_back(e.output);
    }
    return failed;
}

void equalize_levels(const char* const* outputs, const batch_record* batch, int32_t* new_white) {
    std::vector<level_entry> entries;
    // The names the conversion wrote (beside the inputs, or in the output
    // folder).
    for (int b = 0; b < batch->count; b++)
        entries.push_back({outputs[batch->arg_index[b]], batch->black_level[b], batch->white_level[b]});
    int32_t target = 0;
    equalize_level_entries(entries, nullptr, &target);
    if (new_white)
        for (int b = 0; b < batch->count; b++) new_white[b] = batch->black_level[b] + target;
}

int equalize_finished_dngs(const std::vector<std::string>& names, bool skip_missing) {
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<level_entry> entries;
    int failed = 0;
    for (const std::string& name : names) {
        struct stat st;
        if (skip_missing && lstat(name.c_str(), &st) != 0 && errno == ENOENT) continue;
        level_entry e{name, 0, 0};
        std::string why = input_problem(name.c_str());
        if (!why.empty() || !dng_read_levels(name.c_str(), &e.black_level, &e.white_level, &why)) {
            note_failure(name.c_str(), why.c_str());
            failed++;
            continue;
        }
        // The same file under a second name would count twice in the rank.
        if (stat(name.c_str(), &st) == 0 && !seen.insert({st.st_dev, st.st_ino}).second) {
            fprintf(stderr, "%s: named again, counted once\n", name.c_str());
            continue;
        }
        entries.push_back(e);
    }
    std::vector<std::string> not_rewritten;
    equalize_level_entries(entries, &not_rewritten);
    // A clip left half-equalised must not pass for done.
    for (const std::string& name : not_rewritten) note_failure(name.c_str(), "could not rewrite its WhiteLevel");
    return failed + (int)not_rewritten.size();
}
