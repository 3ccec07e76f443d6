#include "core/image_memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <atomic>
#include <mutex>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "core/fatal.h"
#include "core/parallel.h"

namespace {

const size_t huge_page = (size_t)2 << 20;
// Below this a huge page would mostly hold other data.
const size_t large = (size_t)4 << 20;
// One chunk per huge page: a page is faulted and filled by one worker.
const size_t chunk = huge_page;

[[noreturn]] void out_of_memory() { fatal_exit("Error: malloc\n"); }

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

// Freed whole-frame blocks wait here for the next request of about their
// size: a batch asks for the same sizes for every frame, and reusing the
// blocks spares the page faults, the kernel's clearing of every page and
// the unmapping, some 800 MB per frame. The cache must never raise the
// peak, so it starts only once a first frame has run without it, and the
// largest resident size so far is the limit: a block given back is
// kept only if what is resident, plus what zeroed blocks in use may still
// bring in as they are first written, fits under it; kept blocks are let go
// before fresh memory is taken until the new block fits too.
struct cached_block {
    void* p;
    size_t size;
};
std::mutex& cache_mutex = *new std::mutex;
std::vector<cached_block>& cache = *new std::vector<cached_block>;
// Zeroed blocks in use that came fresh from the system: their pages become
// resident only as they are written.
std::vector<cached_block>& lazy = *new std::vector<cached_block>;
size_t cached_bytes = 0;
size_t limit = 0;  // 0: not started
// Set with the limit; read without the lock by image_release_range.
std::atomic<bool> keeping{false};

// A cached block of at least `bytes` and at most 1/16 more, the smallest.
void* take_cached(size_t bytes) {
    std::lock_guard<std::mutex> lock(cache_mutex);
    size_t best = cache.size();
    for (size_t i = 0; i < cache.size(); i++)
        if (cache[i].size >= bytes && cache[i].size - bytes <= bytes / 16 &&
            (best == cache.size() || cache[i].size < cache[best].size))
            best = i;
    if (best == cache.size()) return nullptr;
    void* p = cache[best].p;
    cached_bytes -= cache[best].size;
    cache.erase(cache.begin() + (long)best);
    return p;
}

size_t resident_bytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    int n = fscanf(f, "%lu %lu", &size, &resident);
    fclose(f);
    return n == 2 ? (size_t)resident * (size_t)sysconf(_SC_PAGESIZE) : 0;
}

// Pages of the zeroed blocks in use that were never written yet.
size_t untouched_lazy_bytes() {
    static std::vector<unsigned char>& pages = *new std::vector<unsigned char>;
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t untouched = 0;
    for (const cached_block& b : lazy) {
        uintptr_t begin = (uintptr_t)b.p & ~(uintptr_t)(page - 1);
        size_t length = (uintptr_t)b.p + b.size - begin;
        size_t count = (length + page - 1) / page;
        pages.resize(count);
        if (mincore((void*)begin, length, pages.data()) != 0) {
            untouched += b.size;
            continue;
        }
        for (size_t i = 0; i < count; i++) untouched += (pages[i] & 1) ? 0 : page;
    }
    return untouched;
}

// What is resident with everything that may still come in, given what is
// resident now. Called with the mutex held.
size_t projected_resident(size_t resident) { return resident + untouched_lazy_bytes(); }

// The limit, once the cache has started (0 before): the largest resident
// size so far without the kept blocks. It grows with the run: a batch
// converting files side by side, or finishing one file beside the next,
// holds more than its first frame did, and a limit fixed at that frame
// would keep no block at all. The kept blocks are left out of what it
// follows, so that they fill memory only up to what the run itself has
// needed and never ratchet the limit up. `resident` is what is resident
// now. Called with the mutex held.
size_t peak_limit(size_t resident) {
    if (!limit) return 0;
    size_t needed = resident > cached_bytes ? resident - cached_bytes : 0;
    if (needed > limit) limit = needed;
    return limit;
}

// Lets kept blocks go until `bytes` more fit under the peak so far.
void make_room(size_t bytes) {
    std::vector<void*> drop;
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        if (cache.empty()) return;
        const size_t now = resident_bytes();
        const size_t cap = peak_limit(now);
        size_t resident = projected_resident(now);
        while (!cache.empty() && resident + bytes > cap) {
            drop.push_back(cache.back().p);
            resident = resident > cache.back().size ? resident - cache.back().size : 0;
            cached_bytes -= cache.back().size;
            cache.pop_back();
        }
    }
    for (void* p : drop) free(p);
}

// The huge-page hint covers the 2 MB-aligned interior of the block; glibc
// serves blocks this large by mmap, page-aligned.
void advise_huge_pages(void* p, size_t bytes) {
    uintptr_t begin = ((uintptr_t)p + huge_page - 1) & ~(uintptr_t)(huge_page - 1);
    uintptr_t end = ((uintptr_t)p + bytes) & ~(uintptr_t)(huge_page - 1);
    if (end > begin) madvise((void*)begin, end - begin, MADV_HUGEPAGE);
}

// Once blocks are kept, a block is taken a little larger than asked, so
// that a request a few per cent larger can reuse it: the same frame asks
// for images of w x h and planes of (w + 16) x h values, and a kept block
// just too small for the next request would make it take fresh memory and
// let the whole cache go. The extra pages are never touched by the request
// itself, and the huge-page hint stops where it ends. Before that (a single
// file, a batch's first frame) blocks are taken at their size: the extra
// room moves the blocks' placement enough to cost a frame's peak about a
// megabyte.
const size_t block_slack_divisor = 32;

void* new_block(size_t bytes, bool zeroed) {
    make_room(bytes);
    const size_t taken = keeping.load(std::memory_order_relaxed) ? bytes + bytes / block_slack_divisor : bytes;
    void* p = zeroed ? calloc(taken, 1) : malloc(taken);
    if (!p) out_of_memory();
    advise_huge_pages(p, bytes);
    if (zeroed) {
        std::lock_guard<std::mutex> lock(cache_mutex);
        lazy.push_back({p, bytes});
    }
    return p;
}

}  // namespace

// glibc moves the size from which it maps fresh memory up to the largest
// block given back so far (up to 32 MB), and lets memory lie free at the top
// of its heaps up to twice that. Which blocks then come from the heaps, and
// how much of them stays resident once freed, depends on the order a frame's
// buffers happen to be freed in: a full-size frame's peak moved by 7 MB from
// one build to the next, and a batch of video frames kept 60-100 MB free in
// the heaps beside the image cache. Fixed thresholds make it a function of
// the sizes alone: blocks of 1 MB and more are mapped (images over `large`
// are kept, within the limit, by the cache), and up to 16 MB free at a
// heap's top stays for the small buffers every frame takes again.
void image_memory_setup() {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

void* image_alloc(size_t bytes) {
    if (bytes < large) {
        void* p = malloc(bytes ? bytes : 1);
        if (!p) out_of_memory();
        return p;
    }
    void* p = take_cached(bytes);
    return p ? p : new_block(bytes, false);
}

// calloc leaves fresh mapped pages alone (they read as zero), so pages the
// stages never write cost no memory; a reused block is cleared on the
// workers.
void* image_alloc_zeroed(size_t bytes) {
    if (bytes < large) {
        void* p = calloc(bytes ? bytes : 1, 1);
        if (!p) out_of_memory();
        return p;
    }
    void* p = take_cached(bytes);
    if (!p) return new_block(bytes, true);
    image_fill(p, 0, bytes);
    return p;
}

void image_free(void* p) {
    if (!p) return;
    size_t size = malloc_usable_size(p);
    if (size < large) {
        free(p);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        for (size_t i = 0; i < lazy.size(); i++) {
            if (lazy[i].p != p) continue;
            lazy.erase(lazy.begin() + (long)i);
            break;
        }
        // Its own pages are counted in the resident size already.
        const size_t now = limit ? resident_bytes() : 0;  // the cache has started
        const size_t cap = peak_limit(now);
        if (cap && projected_resident(now) <= cap) {
            cache.push_back({p, size});
            cached_bytes += size;
            return;
        }
    }
    free(p);
}

void image_cache_start() {
    struct rusage u;
    if (getrusage(RUSAGE_SELF, &u) != 0) return;
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (!limit) limit = (size_t)u.ru_maxrss * 1024;
    keeping = true;
}

void image_cache_release() {
    std::vector<cached_block> drop;
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        drop.swap(cache);
        cached_bytes = 0;
    }
    for (const cached_block& b : drop) free(b.p);
}

void image_release_range(void* p, size_t bytes) {
    // Once blocks are kept for the next frames, the memory stays taken
    // anyway, and pages given back would only be faulted in again (with a
    // full-size frame some 12 % of a batch's time).
    if (keeping.load(std::memory_order_relaxed)) return;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t begin = ((uintptr_t)p + page - 1) & ~(page - 1);
    uintptr_t end = ((uintptr_t)p + bytes) & ~(page - 1);
    if (end > begin) madvise((void*)begin, end - begin, MADV_DONTNEED);
}

bool image_release_gives_back() { return !keeping.load(std::memory_order_relaxed); }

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
