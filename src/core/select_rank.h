// In-place rank selection shared by several stages.
#pragma once
#include <cstdint>

// Returns the value that would stand at index k if values[0..count) were
// sorted ascending. Reorders the array.
int32_t select_rank(int32_t* values, int count, int k);
