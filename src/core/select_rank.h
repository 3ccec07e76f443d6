// Exact rank selection on 32-bit integers: the k-th smallest value (k from 0)
// of a list, alone or for many ranks of the same list at once. Each returns
// exactly the value at position k of the list sorted ascending, so any of them
// can stand in for another. select_rank is the plain quickselect the stages
// and the level equalisation use; the others are the faster forms.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns the value that would stand at index k if values[0..count) were
// sorted ascending. Reorders the array.
int32_t select_rank(int32_t* values, int count, int k);

// The k-th smallest of values[0 .. count - 1] (0 <= k < count). Reorders
// the list.
int32_t select_rank_fast(int32_t* values, int count, int k);

// The ranks ks[0 .. nk - 1] (each 0 <= k < count) of the same list, into
// out[0 .. nk - 1]; the list is only read. Two passes over the list through a
// histogram of at most 65536 buckets, then a selection inside each bucket a
// rank falls into; pays from a few ranks of a long list on. Returns false
// (out untouched) when its scratch cannot be allocated.
bool select_ranks(const int32_t* values, int count, const int* ks, int nk, int32_t* out);
