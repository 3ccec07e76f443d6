// Whole-frame buffers: zeroed, filled and copied exactly, at sizes around the
// huge-page and chunk boundaries and at every thread count.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "core/image_memory.h"
#include "core/parallel.h"

namespace {

const size_t mb = (size_t)1 << 20;
// Small, just under and over the huge-page threshold, odd sizes that end
// inside a chunk, and a frame-sized buffer.
const size_t sizes[] = {0, 1, 7, 4 * mb - 1, 4 * mb, 4 * mb + 1, 6 * mb + 12345, 23 * mb + 3};

size_t resident_now() {
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
        fclose(f);
    }
    return (size_t)resident * (size_t)sysconf(_SC_PAGESIZE);
}

// A block of `bytes`, every page written.
uint8_t* written_block(size_t bytes, int value) {
    uint8_t* p = (uint8_t*)image_alloc(bytes);
    memset(p, value, bytes);
    return p;
}

struct thread_count {
    explicit thread_count(int n) { parallel_set_threads_for_tests(n); }
    ~thread_count() { parallel_set_threads_for_tests(0); }
};

}  // namespace

TEST(ImageMemory, ZeroedFilledAndCopiedAtEverySize) {
    for (int threads : {1, 3, 8}) {
        thread_count use(threads);
        for (size_t n : sizes) {
            SCOPED_TRACE(testing::Message() << n << " bytes, " << threads << " threads");
            uint8_t* z = (uint8_t*)image_alloc_zeroed(n);
            size_t nonzero = 0;
            for (size_t i = 0; i < n; i++) nonzero += z[i] != 0;
            EXPECT_EQ(nonzero, 0u);

            // A pattern that differs on every byte within 251, so a chunk
            // copied to the wrong place shows.
            std::vector<uint8_t> source(n + 1);
            for (size_t i = 0; i < n; i++) source[i] = (uint8_t)(i % 251 + 1);
            uint8_t* copy = (uint8_t*)image_dup(source.data(), n);
            EXPECT_EQ(memcmp(copy, source.data(), n), 0);

            // Filling stops at the length given.
            uint8_t* filled = (uint8_t*)image_alloc(n + 1);
            filled[n] = 0x5a;
            image_fill(filled, 0xc3, n);
            size_t wrong = 0;
            for (size_t i = 0; i < n; i++) wrong += filled[i] != 0xc3;
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(filled[n], 0x5a);

            image_copy(z, copy, n);
            EXPECT_EQ(memcmp(z, source.data(), n), 0);
            free(z);
            free(copy);
            free(filled);
        }
    }
}

// Blocks given back are reused only once the cache has started, only for
// requests of about their size, and a reused zeroed block is zero again.
TEST(ImageMemory, GivenBackBlocksServeLaterRequestsOfTheirSize) {
    const size_t n = 24 * mb;
    // Before the start: a block given back is freed, not kept. This one
    // also sets the limit the cache will keep under.
    uint8_t* first = (uint8_t*)image_alloc(10 * n);
    memset(first, 0xab, 10 * n);
    image_free(first);

    image_cache_start();
    uint8_t* a = (uint8_t*)image_alloc(n);
    memset(a, 0xab, n);
    image_free(a);
    // Far larger or far smaller requests get blocks of their own.
    uint8_t* larger = (uint8_t*)image_alloc(2 * n);
    uint8_t* smaller = (uint8_t*)image_alloc(n / 2);
    EXPECT_NE(larger, a);
    EXPECT_NE(smaller, a);
    // About the same size, zeroed: the kept block, cleared.
    uint8_t* b = (uint8_t*)image_alloc_zeroed(n - 4096);
    EXPECT_EQ(b, a);
    size_t nonzero = 0;
    for (size_t i = 0; i < n - 4096; i++) nonzero += b[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    image_free(b);
    // A request a little larger (as a plane a few columns wider than the
    // image) reuses the block too.
    uint8_t* wider = (uint8_t*)image_alloc(n + n / 40);
    EXPECT_EQ(wider, a);
    memset(wider, 0xcd, n + n / 40);
    image_free(wider);
    image_free(larger);
    image_free(smaller);
    image_cache_release();
    // Released: nothing kept any more, and plain free() is always allowed.
    uint8_t* c = (uint8_t*)image_alloc(n);
    free(c);
}

// A kept block goes back to the system before a larger new block is taken
// when both would not fit under the first frame's peak: the peak resident
// size never grows because of the cache. (Each test runs in a process of
// its own, so the peak here is this test's.)
TEST(ImageMemory, KeptBlockIsReleasedBeforeALargerOneIsTaken) {
    auto peak = [] {
        struct rusage u;
        getrusage(RUSAGE_SELF, &u);
        return (size_t)u.ru_maxrss * 1024;
    };
    // The "first frame": 96 MB resident at once sets the limit.
    uint8_t* first = (uint8_t*)image_alloc(96 * mb);
    memset(first, 1, 96 * mb);
    image_free(first);
    image_cache_start();
    const size_t limit = peak();

    // A 64 MB block written and kept; then an 80 MB request it cannot serve
    // (more than 1/16 larger): 64 + 80 MB do not fit under the 96 MB peak,
    // so the kept block must be let go first.
    uint8_t* kept = (uint8_t*)image_alloc(64 * mb);
    memset(kept, 2, 64 * mb);
    image_free(kept);
    uint8_t* larger = (uint8_t*)image_alloc(80 * mb);
    memset(larger, 3, 80 * mb);
    EXPECT_LE(peak(), limit + 8 * mb);
    image_free(larger);
    image_cache_release();
}

// The limit follows what the run itself holds later: a batch that converts
// files side by side needs more than its first frame did, and its blocks
// must still be kept. Here the first frame takes 40 MB, the next frames 90
// MB at once; a block given back then stays (resident), where a limit fixed
// at the first frame would free it.
TEST(ImageMemory, LimitFollowsWhatTheRunHoldsLater) {
    const size_t base = resident_now();
    image_free(written_block(40 * mb, 1));
    image_cache_start();
    uint8_t* held[3];
    for (int i = 0; i < 3; i++) held[i] = written_block(30 * mb, 2 + i);
    image_free(held[2]);
    EXPECT_GE(resident_now(), base + 85 * mb);
    // The kept block serves the next request of its size.
    held[2] = (uint8_t*)image_alloc(30 * mb);
    EXPECT_GE(resident_now(), base + 85 * mb);
    for (uint8_t* p : held) image_free(p);
    image_cache_release();
}

// The kept blocks themselves never raise the limit. With 80 MB kept (the
// run's own peak), memory taken and given back outside the image blocks
// must not count as a new peak: a 64 MB request that the kept blocks
// cannot serve lets both go, instead of keeping one beside it.
TEST(ImageMemory, KeptBlocksDoNotRaiseTheLimit) {
    const size_t base = resident_now();
    image_free(written_block(80 * mb, 1));
    image_cache_start();
    uint8_t* a = written_block(40 * mb, 2);
    uint8_t* b = written_block(40 * mb, 3);
    image_free(a);
    image_free(b);
    // Something else of the process takes 24 MB for a moment.
    const size_t other = 24 * mb;
    void* m = mmap(nullptr, other, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    memset(m, 4, other);
    munmap(m, other);
    uint8_t* larger = written_block(64 * mb, 5);
    EXPECT_LT(resident_now(), base + 80 * mb);
    image_free(larger);
    image_cache_release();
}
