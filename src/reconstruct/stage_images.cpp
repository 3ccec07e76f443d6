/*
 * Acquires and releases the buffers one frame's stages share. Allocation sets five zero-filled
 * images and leaves both smoothed pointers and overexposed as they were, so these must already be
 * null or valid when everything is released together.
 */
#include "reconstruct/stage_images.h"

#include <cstdlib>

#include "core/image_memory.h"

void alloc_stage_images(stage_images* images, int w, int h) {
    // Widening w first makes the product size_t, so large frames do not overflow int.
    size_t n = (size_t)w * h;
    images->dark = (int32_t*)image_alloc_zeroed(n * sizeof(int32_t));
    images->bright = (int32_t*)image_alloc_zeroed(n * sizeof(int32_t));
    images->fullres = (int32_t*)image_alloc_zeroed(n * sizeof(int32_t));
    images->halfres = (int32_t*)image_alloc_zeroed(n * sizeof(int32_t));
    images->alias_map = (uint16_t*)image_alloc_zeroed(n * sizeof(uint16_t));
}

void free_stage_images(stage_images* images) {
    stage_images& m = *images;
    // With smoothing off this pointer equals fullres, and the comparison prevents freeing that
    // buffer twice; halfres_smooth follows the same rule.
    if (m.fullres_smooth && m.fullres_smooth != m.fullres) image_free(m.fullres_smooth);
    if (m.halfres_smooth && m.halfres_smooth != m.halfres) image_free(m.halfres_smooth);
    image_free(m.dark);
    image_free(m.bright);
    image_free(m.fullres);
    image_free(m.halfres);
    image_free(m.alias_map);
    image_free(m.overexposed);
    // Clearing the smoothed pointers too keeps stale aliases from passing the checks above in a
    // later call.
    m.dark = m.bright = m.fullres = m.halfres = m.fullres_smooth = m.halfres_smooth = nullptr;
    m.alias_map = m.overexposed = nullptr;
}
