// Record of the files converted in one run, for the level equalisation.
#pragma once
#include <cstdint>

struct batch_record {
    int32_t* arg_index;   // command-line index of the n-th converted file
    int32_t* black_level; // 16-bit black level its DNG was written with
    int32_t* white_level; // 16-bit white level its DNG was written with
    int32_t count;
};

// Gives every converted output the same white - black range (the value at
// about 8/9 of the batch's ranges) by rewriting its WhiteLevel tag.
void equalize_levels(char** argv, const batch_record* batch);
