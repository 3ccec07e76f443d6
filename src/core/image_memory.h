// Whole-frame buffers: allocated with a huge-page hint
// (a 90 MB image then takes some fifty page faults instead of twenty
// thousand), and filled or copied by every worker, so that the first touch
// of each page happens on the cores that will use it rather than serially on
// the calling thread. Small sizes fall back to plain malloc. Free with free().
// An allocation that fails ends the run ("Error: malloc"), as elsewhere.
#pragma once

#include <cstddef>

void* image_alloc(size_t bytes);

// image_alloc, every byte zero.
void* image_alloc_zeroed(size_t bytes);

// memset / memcpy over whole-frame buffers, split across the workers.
void image_fill(void* dst, int byte, size_t bytes);
void image_copy(void* dst, const void* src, size_t bytes);

// A new buffer holding a copy of src.
void* image_dup(const void* src, size_t bytes);
