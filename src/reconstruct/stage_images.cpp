/*
 * Allocates a frame's stage images as separate zeroed buffers and releases them together, so that
 * a buffer reached through two pointers is freed once.
 */
#include "reconstruct/stage_images.h"

#include <cstdlib>

#include "core/image_memory.h"

void alloc_stage_images(stage_images* images, int w, int h) {
    // Widening w first keeps the product from overflowing int.
    size_t n = (size_t)w * h;
    images->dark = (int32_t*)image_alloc_zeroed(n * sizeof(int32_t));
    images->bright = (int32_t*)image_alloc_zeroed(n * sizeof(int32_t));
    images->fullres = (int32_t*)image_alloc_zeroed(n * sizeof(int32_t));
    images->halfres = (int32_t*)image_alloc_zeroed(n * sizeof(int32_t));
    images->alias_map = (uint16_t*)image_alloc_zeroed(n * sizeof(uint16_t));
}

void alloc_interpolation_images(stage_images* images, int w, int h) {
    size_t n = (size_t)w * h;
    images->dark = (int32_t*)image_alloc_zeroed(n * sizeof(int32_t));
    images->bright = (int32_t*)image_alloc_zeroed(n * sizeof(int32_t));
}

void free_stage_images(stage_images* images) {
    stage_images& m = *images;
    // Null covers images that were not allocated; the borrowed buffer is left to its owner,
    // whichever field holds it.
    auto drop = [&](void* p) {
        if (p && p != m.borrowed) image_free(p);
    };
    // After in-place smoothing fullres is null, so its buffer is freed here through
    // fullres_smooth.
    if (m.fullres_smooth != m.fullres) drop(m.fullres_smooth);
    if (m.halfres_smooth != m.halfres) drop(m.halfres_smooth);
    drop(m.dark);
    drop(m.bright);
    drop(m.fullres);
    drop(m.halfres);
    drop(m.alias_map);
    drop(m.overexposed);
    // With all pointers null, a repeated call frees nothing.
    m.dark = m.bright = m.fullres = m.halfres = m.fullres_smooth = m.halfres_smooth = nullptr;
    m.alias_map = m.overexposed = nullptr;
    m.borrowed = nullptr;
}
