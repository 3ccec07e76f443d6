// Whole-frame buffers: allocated with a huge-page hint (a 90 MB image then
// takes some fifty page faults instead of twenty thousand), and filled or
// copied by every worker, so that the first touch of each page happens on
// the cores that will use it rather than serially on the calling thread.
// Once image_cache_start was called (after a first frame), blocks given
// back with image_free are kept for the next frame's requests of about
// their size, within the largest resident size the process had then. Small
// sizes are plain malloc. Every block may also be given back with free()
// (it is then simply not reused). An allocation that fails ends the run
// ("Error: malloc"), as elsewhere.
#pragma once

#include <cstddef>

// Fixes where malloc takes its memory from, before any thread starts: see
// the definition. Called first thing by the program.
void image_memory_setup();

void* image_alloc(size_t bytes);

// image_alloc, every byte zero.
void* image_alloc_zeroed(size_t bytes);

// Gives a block back (null: nothing). Any malloc block is accepted.
void image_free(void* p);

// Starts keeping blocks, with the largest resident size so far as limit
// (only the first call counts; the limit follows the run's peak from then on).
void image_cache_start();

// Frees the blocks kept for reuse.
void image_cache_release();

// Gives the memory pages lying wholly inside [p, p + bytes) back to the
// system while the block stays allocated: for a part of an image that will
// not be read again. Those pages read as zero if touched later. Nothing once
// image_cache_start was called: the later frames of a batch keep their
// pages (the first frame's peak is what the run keeps anyway).
void image_release_range(void* p, size_t bytes);

// Whether image_release_range gives pages back (false once blocks are kept).
bool image_release_gives_back();

// memset / memcpy over whole-frame buffers, split across the workers.
void image_fill(void* dst, int byte, size_t bytes);
void image_copy(void* dst, const void* src, size_t bytes);

// A new buffer holding a copy of src.
void* image_dup(const void* src, size_t bytes);
