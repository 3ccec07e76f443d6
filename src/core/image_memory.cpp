#include "core/image_memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "core/parallel.h"

namespace {

const size_t huge_page = (size_t)2 << 20;
// Below this a huge page would mostly hold other data.
const size_t large = (size_t)4 << 20;
// One chunk per huge page: a page is faulted and filled by one worker.
const size_t chunk = huge_page;

[[noreturn]] void out_of_memory() {
    fflush(stdout);
    fprintf(stderr, "Error: malloc\n");
    exit(1);
}

// Runs fn(offset, length) over [0, bytes) in huge-page chunks on the workers.
template <typename Fn>
void over_chunks(size_t bytes, Fn&& fn) {
    size_t chunks = (bytes + chunk - 1) / chunk;
    if (chunks <= 1 || chunks > (size_t)INT32_MAX) {
        fn((size_t)0, bytes);
        return;
    }
    parallel_for(0, (int)chunks, 1, [&](int lo, int hi, int) {
        size_t begin = (size_t)lo * chunk;
        size_t end = (size_t)hi * chunk;
        if (end > bytes) end = bytes;
        fn(begin, end - begin);
    });
}

}  // namespace

// The huge-page hint covers the 2 MB-aligned interior of the block; glibc
// serves blocks this large by mmap, page-aligned.
static void advise_huge_pages(void* p, size_t bytes) {
    uintptr_t begin = ((uintptr_t)p + huge_page - 1) & ~(uintptr_t)(huge_page - 1);
    uintptr_t end = ((uintptr_t)p + bytes) & ~(uintptr_t)(huge_page - 1);
    if (end > begin) madvise((void*)begin, end - begin, MADV_HUGEPAGE);
}

void* image_alloc(size_t bytes) {
    void* p = malloc(bytes ? bytes : 1);
    if (!p) out_of_memory();
    if (bytes >= large) advise_huge_pages(p, bytes);
    return p;
}

// calloc leaves fresh mapped pages alone (they read as zero), so pages the
// stages never write cost no memory.
void* image_alloc_zeroed(size_t bytes) {
    void* p = calloc(bytes ? bytes : 1, 1);
    if (!p) out_of_memory();
    if (bytes >= large) advise_huge_pages(p, bytes);
    return p;
}

void image_fill(void* dst, int byte, size_t bytes) {
    uint8_t* d = (uint8_t*)dst;
    over_chunks(bytes, [&](size_t at, size_t n) { memset(d + at, byte, n); });
}

void image_copy(void* dst, const void* src, size_t bytes) {
    uint8_t* d = (uint8_t*)dst;
    const uint8_t* s = (const uint8_t*)src;
    over_chunks(bytes, [&](size_t at, size_t n) { memcpy(d + at, s + at, n); });
}

void* image_dup(const void* src, size_t bytes) {
    void* p = image_alloc(bytes);
    image_copy(p, src, bytes);
    return p;
}
