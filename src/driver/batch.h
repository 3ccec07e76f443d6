// Record of the files converted in one run, for the level equalisation.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct batch_record {
    int32_t* arg_index;   // index (among the inputs) of the n-th converted file
    int32_t* black_level; // 16-bit black level its DNG was written with
    int32_t* white_level; // 16-bit white level its DNG was written with
    int32_t count;
};

// Gives every converted output the same white - black range (the value at
// about 8/9 of the batch's ranges) by rewriting its WhiteLevel tag.
// outputs[arg_index[n]] is the n-th converted file's output name; new_white,
// when given, receives each one's new white level.
void equalize_levels(const char* const* outputs, const batch_record* batch, int32_t* new_white = nullptr);

// One finished DNG of the equalisation: its name and the levels it holds.
// An empty name takes part in the target but is neither printed nor
// rewritten.
struct level_entry {
    std::string output;
    int32_t black_level, white_level;
};

// The equalisation itself, over entries in report order: with two entries or
// more, prints "Equalizing levels..." and one line per entry, and rewrites
// each WhiteLevel. Returns the number of files whose tag could not be
// rewritten; their names are added to not_rewritten when it is given, and
// the target range to target_out.
int equalize_level_entries(const std::vector<level_entry>& entries,
                           std::vector<std::string>* not_rewritten = nullptr, int32_t* target_out = nullptr);

// The same equalisation over finished DNGs named by the caller
// (lumaweave-levels): reads each file's levels; a file that is missing,
// unreadable or not a DNG as lumaweave writes them is noted as failed
// (note_failure), left untouched and takes no part. A file named again is
// counted once. With skip_missing, names of no file at all are passed over
// in silence. Returns the number of failed files, rewrites included.
int equalize_finished_dngs(const std::vector<std::string>& names, bool skip_missing);
