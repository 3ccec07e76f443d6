// Record of the files converted in one run, for the level equalisation.
#pragma once
#include <cstdint>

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
