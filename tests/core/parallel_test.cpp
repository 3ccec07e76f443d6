// The worker pool: every index of a range exactly once, worker indices in
// range and unique among concurrent chunks, inline runs for one thread and
// for nested loops, calls from several threads at once sharing the pool with
// those guarantees kept per call, and the LUMAWEAVE_THREADS values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include <sched.h>

// Runs parallel_for_threads with lambdas that record the chunks and worker indices they are
// handed, then checks those records on the test's own thread once the call has returned. Records
// that several workers may touch are atomics, while the one-thread test gets by with a plain
// vector and bools because its chunks must stay on the caller. The remaining tests cover where a
// thread count comes from: parsed text, an environment value with its fallback, and the affinity
// mask.
struct range_case {
    int begin, end, grain;
};

TEST(ParallelFor, CoversEveryIndexOnceWithWorkersInRange) {
    // Empty (5 to 5) and reversed (7 to 3) ranges must produce no chunk, negative begins show that
    // chunks are counted from begin rather than from 0, and grains of 0 and -5 must act as 1.
    const range_case cases[] = {
        {0, 0, 1},    {5, 5, 3},     {7, 3, 2},     {0, 1, 1},     {0, 1, 100},  {0, 10, 1},   {0, 10, 3},
        {0, 10, 10},  {0, 10, 11},   {-17, 40, 4},  {3, 1000, 7},  {0, 3950, 8}, {0, 5920, 64}, {0, 97, 0},
        {0, 97, -5},  {100, 101, 1}, {-5, -1, 2},   {0, 4096, 1},
    };
    for (int threads : {1, 2, 3, 4, 8, 15, 64}) {
        for (const range_case& c : cases) {
            int n = c.end > c.begin ? c.end - c.begin : 0;
            // Sized once here because a vector of atomics cannot grow: its elements can be neither
            // copied nor moved. The counts start at zero.
            std::vector<std::atomic<int>> hits(n > 0 ? n : 1);
            std::atomic<int> bad_worker{0}, bad_chunk{0};
            parallel_for_threads(threads, c.begin, c.end, c.grain, [&](int lo, int hi, int worker) {
                if (worker < 0 || worker >= threads) bad_worker++;
                // For {-17, 40, 4} the chunks start at -17, -13 and so on up to 39; the last is
                // [39, 40), allowed to be short because its hi is the range's end.
                int grain = c.grain < 1 ? 1 : c.grain;
                // Chunks start on the grain and are grain long, the last one shorter.
                if ((lo - c.begin) % grain != 0 || hi <= lo || (hi - lo != grain && hi != c.end)) bad_chunk++;
                for (int i = lo; i < hi; i++) {
                    // A stray index is counted and skipped, since using it would write outside
                    // hits.
                    if (i < c.begin || i >= c.end) {
                        bad_chunk++;
                        continue;
                    }
                    hits[i - c.begin]++;
                }
            });
            SCOPED_TRACE(testing::Message() << threads << " threads, [" << c.begin << ", " << c.end << ") grain "
                                            << c.grain);
            EXPECT_EQ(bad_worker.load(), 0);
            EXPECT_EQ(bad_chunk.load(), 0);
            // ASSERT ends the test at the first wrong index, so one lost chunk does not print a
            // failure for every index in it.
            for (int i = 0; i < n; i++) ASSERT_EQ(hits[i].load(), 1) << "index " << c.begin + i;
        }
    }
}

TEST(ParallelFor, ConcurrentChunksHaveDistinctWorkers) {
    // Each worker marks its slot while in a chunk; two chunks at the same
    // moment with the same index would find the slot taken.
    const int threads = 8;
    std::vector<std::atomic<int>> in_use(threads);
    std::atomic<int> clashes{0};
    std::atomic<int> seen_workers{0};
    std::vector<std::atomic<int>> touched(2000);
    for (int round = 0; round < 20; round++)
        parallel_for_threads(threads, 0, 2000, 3, [&](int lo, int hi, int worker) {
            if (in_use[worker].exchange(1)) clashes++;
            // One bit per worker, which fits an int with 8 threads. The bits are kept across
            // rounds, so once two workers have been seen later chunks no longer wait.
            seen_workers |= 1 << worker;
            // Hold the chunk until a second worker has shown up (bounded, so
            // that a pool that never starts fails instead of hanging).
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (__builtin_popcount(seen_workers.load()) < 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            for (int i = lo; i < hi; i++) touched[i]++;
            // Cleared last, so the slot stays taken for the whole time the chunk runs.
            in_use[worker] = 0;
        });
    EXPECT_EQ(clashes.load(), 0);
    for (auto& t : touched) ASSERT_EQ(t.load(), 20);
    // More than the calling thread took part.
    EXPECT_NE(seen_workers.load() & ~1, 0);
}

TEST(ParallelFor, OneThreadRunsInlineInOrder) {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<int> order;
    bool other_thread = false, other_worker = false;
    // Thirteen chunks, the last being [48, 50); order must come out as 0 to 49 without any
    // sorting.
    parallel_for_threads(1, 0, 50, 4, [&](int lo, int hi, int worker) {
        other_thread |= std::this_thread::get_id() != caller;
        other_worker |= worker != 0;
        for (int i = lo; i < hi; i++) order.push_back(i);
    });
    EXPECT_FALSE(other_thread);
    EXPECT_FALSE(other_worker);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; i++) EXPECT_EQ(order[i], i);
}

TEST(ParallelFor, NestedLoopsRunInlineWithTheOuterWorker) {
    const int threads = 4;
    std::vector<std::atomic<int>> hits(40 * 30);
    std::atomic<int> mismatches{0};
    parallel_for_threads(threads, 0, 40, 1, [&](int lo, int hi, int outer) {
        std::thread::id self = std::this_thread::get_id();
        for (int y = lo; y < hi; y++)
            parallel_for_threads(threads, 0, 30, 2, [&](int l2, int h2, int inner) {
                // Both checks are needed: an inner loop given to other workers changes the thread,
                // and one run inline but numbered from 0 changes the index under any outer worker
                // but 0.
                if (inner != outer || std::this_thread::get_id() != self) mismatches++;
                for (int x = l2; x < h2; x++) hits[y * 30 + x]++;
            });
    });
    EXPECT_EQ(mismatches.load(), 0);
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(ParallelFor, CallsFromTwoThreadsAtOnceBothComplete) {
    std::vector<std::atomic<int>> a(5000), b(5000);
    // Takes a pointer because std::thread copies its arguments and a vector of atomics cannot be
    // copied.
    auto fill = [](std::vector<std::atomic<int>>* v) {
        for (int round = 0; round < 10; round++)
            parallel_for_threads(4, 0, (int)v->size(), 7, [&](int lo, int hi, int worker) {
                (void)worker;
                for (int i = lo; i < hi; i++) (*v)[i]++;
            });
    };
    std::thread t(fill, &b);
    fill(&a);
    // Joined before b is read, so all ten of its rounds are complete.
    t.join();
    for (auto& h : a) ASSERT_EQ(h.load(), 10);
    for (auto& h : b) ASSERT_EQ(h.load(), 10);
}

// One call's checks, for calls running side by side on other threads: every
// index once, workers in 0 .. threads - 1 and distinct among the call's own
// running chunks, and every chunk finished (its plain writes visible) when
// the call returns.
struct call_check {
    int threads;
    std::vector<std::atomic<int>> in_use, hits;
    std::vector<int> written;
    std::atomic<int> finished{0}, bad_worker{0}, clashes{0};
    call_check(int t, int n) : threads(t), in_use(t), hits(n), written(n, 0) {}
};

static void run_checked_call(call_check* c, int grain, int stamp) {
    parallel_for_threads(c->threads, 0, (int)c->hits.size(), grain, [&](int lo, int hi, int worker) {
        if (worker < 0 || worker >= c->threads) {
            c->bad_worker++;
            return;
        }
        if (c->in_use[worker].exchange(1)) c->clashes++;
        // Helpers' chunks dawdle before writing, so that a call that
        // returned on the last chunk handed out, not finished, reads stale
        // values.
        if (worker != 0)
            for (int i = 0; i < 50; i++) std::this_thread::yield();
        for (int i = lo; i < hi; i++) {
            c->hits[i]++;
            c->written[i] = stamp;
        }
        c->in_use[worker] = 0;
        c->finished++;
    });
}

TEST(ParallelFor, CallsFromSeveralThreadsKeepTheirGuaranteesPerCall) {
    // Three driver threads with different thread counts, each making many
    // calls; the 3-thread calls must never see worker 3 or above although
    // the pool has helpers up to 14 busy in the others' calls.
    const int thread_counts[] = {3, 15, 8};
    const int rounds = 150;
    std::atomic<int> ready{0};
    std::atomic<int> failures[3] = {};
    auto drive = [&](int which) {
        int threads = thread_counts[which];
        ready++;
        while (ready.load() < 3) std::this_thread::yield();
        for (int round = 0; round < rounds; round++) {
            // Sizes and grains vary with the round, some calls one chunk long.
            int n = 1 + (round * 37 + which * 101) % 700;
            int grain = 1 + (round * 7 + which) % 13;
            call_check c(threads, n);
            run_checked_call(&c, grain, round + 1);
            int chunks = (n + grain - 1) / grain;
            bool ok = c.bad_worker == 0 && c.clashes == 0 && c.finished == chunks;
            for (int i = 0; i < n; i++) ok = ok && c.hits[i] == 1 && c.written[i] == round + 1;
            if (!ok) failures[which]++;
        }
    };
    std::thread a(drive, 0), b(drive, 1);
    drive(2);
    a.join();
    b.join();
    for (int which = 0; which < 3; which++)
        EXPECT_EQ(failures[which].load(), 0) << "calls with " << thread_counts[which] << " threads";
}

TEST(ParallelFor, CallsSideBySideBothGetHelpers) {
    // Thread A's call holds the pool with both its chunks blocked until B is
    // done; B's call must still be served by pool threads, not run alone on
    // B's thread. The waits are bounded so that a fault fails, not hangs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
    std::atomic<int> a_entered{0}, a_finished{0};
    std::atomic<bool> release{false};
    std::thread a([&] {
        parallel_for_threads(2, 0, 2, 1, [&](int, int, int) {
            a_entered++;
            while (!release.load() && in_time()) std::this_thread::yield();
            a_finished++;
        });
    });
    while (a_entered.load() < 2 && in_time()) std::this_thread::yield();
    ASSERT_EQ(a_entered.load(), 2) << "thread A's call never had both chunks running";

    std::atomic<unsigned> b_workers{0};
    std::vector<std::atomic<int>> b_hits(1000);
    parallel_for_threads(15, 0, 1000, 1, [&](int lo, int hi, int worker) {
        b_workers |= 1u << worker;
        while (__builtin_popcount(b_workers.load()) < 2 && in_time()) std::this_thread::yield();
        for (int i = lo; i < hi; i++) b_hits[i]++;
    });
    // A is still blocked here, so whatever helped B helped beside it.
    EXPECT_EQ(a_finished.load(), 0);
    EXPECT_NE(b_workers.load() & ~1u, 0u) << "B's call ran on its own thread only";
    release = true;
    a.join();
    EXPECT_EQ(a_finished.load(), 2);
    for (auto& h : b_hits) ASSERT_EQ(h.load(), 1);
}

TEST(ParallelFor, PoolThreadsMoveToACallThatJoinsLater) {
    // A's call has every pool thread it may use inside it and many chunks
    // left; B's call, made meanwhile, must get pool threads while A still has
    // chunks to hand out, not only once A's have all been taken. A's chunks
    // pause until B is done, so A cannot run out first; bounded waits again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
    const int a_chunks = 200000;
    std::atomic<int> a_done{0};
    std::atomic<unsigned> a_workers{0};
    std::atomic<bool> b_finished{false};
    std::thread a([&] {
        parallel_for_threads(8, 0, a_chunks, 1, [&](int, int, int worker) {
            a_workers |= 1u << worker;
            if (!b_finished.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            a_done++;
        });
    });
    while (__builtin_popcount(a_workers.load()) < 8 && in_time()) std::this_thread::yield();
    ASSERT_EQ(__builtin_popcount(a_workers.load()), 8) << "A's call never had its eight workers";

    std::atomic<bool> helped_early{false};
    parallel_for_threads(8, 0, 100000, 1, [&](int, int, int worker) {
        if (worker != 0 && a_done.load() < a_chunks / 2) helped_early = true;
        // B's own thread keeps going until a pool thread has come by.
        if (worker == 0 && !helped_early.load() && in_time()) std::this_thread::sleep_for(std::chrono::microseconds(20));
    });
    b_finished = true;
    a.join();
    EXPECT_TRUE(helped_early.load()) << "pool threads stayed with A's call";
    EXPECT_EQ(a_done.load(), a_chunks);
}

TEST(ParallelFor, ExitFromAChunkEndsTheProcessWhileAnotherCallIsRunning) {
    // A fatal error inside a chunk calls exit(); with a second thread's call
    // busy in the pool at the same time, the process must still end with
    // that status instead of waiting for either call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
            std::atomic<int> other_running{0};
            std::thread other([&] {
                // Two chunks, both held: its caller and pool thread 1.
                parallel_for_threads(2, 0, 2, 1, [&](int, int, int) {
                    other_running++;
                    while (in_time()) std::this_thread::yield();
                });
            });
            while (other_running.load() < 2 && in_time()) std::this_thread::yield();
            std::atomic<bool> exiting{false};
            parallel_for_threads(4, 0, 400, 1, [&](int, int, int worker) {
                // One exit, on a pool thread: two threads in exit() at once
                // would be a fault of the test, not of the pool.
                if (worker != 0 && !exiting.exchange(true)) exit(7);
                while (in_time()) std::this_thread::yield();
            });
            other.join();
        },
        testing::ExitedWithCode(7), "");
}

TEST(ThreadCount, ParsesOnlyPlainCountsInRange) {
    struct parse_case {
        const char* text;
        bool ok;
        int value;
    };
    // Both ends of 1 to 1024 are tested with their neighbours; leading zeros stay decimal, and the
    // twenty-digit text is too large even for 64 bits.
    const parse_case cases[] = {
        {"1", true, 1},     {"8", true, 8},     {"15", true, 15}, {"1024", true, 1024}, {"007", true, 7},
        {"0", false, 0},    {"1025", false, 0}, {"", false, 0},   {"-2", false, 0},     {"+2", false, 0},
        {" 4", false, 0},   {"4 ", false, 0},   {"4x", false, 0}, {"four", false, 0},   {"2.5", false, 0},
        {"99999999999999999999", false, 0},    {"0x10", false, 0},
    };
    for (const parse_case& c : cases) {
        // A refused text must leave the output untouched, so -1 has to survive.
        int v = -1;
        EXPECT_EQ(parse_thread_count(c.text, &v), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(v, c.ok ? c.value : -1) << '"' << c.text << '"';
    }
    int v = -1;
    EXPECT_FALSE(parse_thread_count(nullptr, &v));
}

TEST(ThreadCount, EnvironmentValueOrFallbackWithWarning) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(thread_count_from_env(nullptr, 6), 6);
    EXPECT_EQ(thread_count_from_env("3", 6), 3);
    EXPECT_EQ(thread_count_from_env("1", 6), 1);
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "");

    testing::internal::CaptureStderr();
    EXPECT_EQ(thread_count_from_env("lots", 6), 6);
    std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warned, "**WARNING** LUMAWEAVE_THREADS=lots is not a thread count from 1 to 1024; using 6 threads\n");

    // Set but empty is a setting too, and not a count.
    testing::internal::CaptureStderr();
    EXPECT_EQ(thread_count_from_env("", 6), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "**WARNING** LUMAWEAVE_THREADS= is not a thread count from 1 to 1024; using 6 threads\n");
}

TEST(ThreadCount, DefaultIsTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread's mask, which can hold fewer CPUs than the machine has.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(affinity_cpu_count(), CPU_COUNT(&set));
    EXPECT_GE(parallel_threads(), 1);
}
