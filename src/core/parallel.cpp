// A small pool of POSIX threads behind parallel_for (see parallel.h), with
// the standard library's mutex and condition variables.
//
// The pool threads start on first need and live until the process ends; they
// are detached and the pool is never destroyed, so that an exit() from any
// thread (a fatal error inside a chunk included) never waits for or joins a
// worker. Each top-level call is a job with its own atomic chunk counter;
// the jobs of calls made at the same time from different threads sit in one
// list, and a pool thread serves whichever of them has chunks left, using its
// own fixed index as the worker index in every job.
#include "core/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int max_threads = 1024;

struct parallel_job {
    parallel_body body;
    void* ctx;
    long long end, grain;
    std::atomic<long long> next;
    int helpers;                    // pool threads 1 .. helpers may take chunks
    int inside = 0;                 // pool threads in run_chunks for this job (under m)
    parallel_job* later = nullptr;  // the next active job
};

struct thread_pool {
    std::mutex m;
    std::condition_variable wake, done;
    int started = 0;               // pool threads running (workers 1 .. started)
    parallel_job* jobs = nullptr;  // active top-level calls, newest first
    std::atomic<unsigned> listed{0};  // bumped whenever a call joins the list
};

thread_pool& pool() {
    static thread_pool* p = new thread_pool;  // never destroyed, see above
    return *p;
}

// The worker index of the running chunk on this thread, -1 outside chunks.
thread_local int current_worker = -1;

// Chunks of the job until none is left, or, with `listed`, until a call
// joins the list after `seen` (the pool thread then picks again, so that
// calls side by side share the pool instead of taking turns).
void run_chunks(parallel_job* job, int worker, const std::atomic<unsigned>* listed = nullptr, unsigned seen = 0) {
    current_worker = worker;
    for (;;) {
        long long lo = job->next.fetch_add(job->grain, std::memory_order_relaxed);
        if (lo >= job->end) break;
        long long hi = lo + job->grain < job->end ? lo + job->grain : job->end;
        job->body(job->ctx, (int)lo, (int)hi, worker);
        if (listed && listed->load(std::memory_order_relaxed) != seen) break;
    }
    current_worker = -1;
}

// The active job pool thread `index` should help next (under m), or null: of
// the jobs it may serve that have chunks left, the one with the fewest pool
// threads inside, so that calls running side by side all get helpers.
parallel_job* pick_job(thread_pool& p, int index) {
    parallel_job* best = nullptr;
    for (parallel_job* job = p.jobs; job; job = job->later) {
        if (index > job->helpers || job->next.load(std::memory_order_relaxed) >= job->end) continue;
        if (!best || job->inside < best->inside) best = job;
    }
    return best;
}

void worker_main(int index) {
    thread_pool& p = pool();
    std::unique_lock<std::mutex> lock(p.m);
    for (;;) {
        parallel_job* job = pick_job(p, index);
        if (!job) {
            p.wake.wait(lock);
            continue;
        }
        // Counted while inside, so that the caller waits for this thread's
        // last chunk and not just for the chunks to be handed out.
        job->inside++;
        unsigned seen = p.listed.load(std::memory_order_relaxed);
        lock.unlock();
        run_chunks(job, index, &p.listed, seen);
        lock.lock();
        if (--job->inside == 0) p.done.notify_all();
    }
}

void* worker_entry(void* arg) {
    worker_main((int)(intptr_t)arg);
    return nullptr;
}

// A detached pool thread with the given index; false when the system has no
// thread to give (std::thread would throw instead).
bool start_worker(int index) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, worker_entry, (void*)(intptr_t)index);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

void run_inline(int begin, int end, int grain, parallel_body body, void* ctx, int worker) {
    for (long long lo = begin; lo < end; lo += grain) {
        long long hi = lo + grain < end ? lo + grain : end;
        body(ctx, (int)lo, (int)hi, worker);
    }
}

}  // namespace

void parallel_run(int threads, int begin, int end, int grain, parallel_body body, void* ctx) {
    if (end <= begin) return;
    if (grain < 1) grain = 1;
    if (threads > max_threads) threads = max_threads;
    long long chunks = ((long long)end - begin + grain - 1) / grain;
    if (current_worker >= 0) {
        // Nested: this thread's worker index is still the one to use.
        int worker = current_worker;
        run_inline(begin, end, grain, body, ctx, worker);
        current_worker = worker;
        return;
    }
    if (threads <= 1 || chunks <= 1) {
        current_worker = 0;
        run_inline(begin, end, grain, body, ctx, 0);
        current_worker = -1;
        return;
    }
    thread_pool& p = pool();
    int helpers = (int)(chunks < threads ? chunks : threads) - 1;
    parallel_job job{body, ctx, end, grain, {begin}, 0};
    {
        std::lock_guard<std::mutex> lock(p.m);
        while (p.started < helpers && start_worker(p.started + 1)) p.started++;
        // Threads the system would not give are simply not used.
        job.helpers = helpers < p.started ? helpers : p.started;
        job.later = p.jobs;
        p.jobs = &job;
        p.listed.fetch_add(1, std::memory_order_relaxed);
    }
    p.wake.notify_all();
    run_chunks(&job, 0);
    // Every chunk is handed out; unlisted, the job gets no new helpers, and
    // it ends when the ones inside have finished their last chunk.
    std::unique_lock<std::mutex> lock(p.m);
    parallel_job** link = &p.jobs;
    while (*link != &job) link = &(*link)->later;
    *link = job.later;
    p.done.wait(lock, [&] { return job.inside == 0; });
}

int affinity_cpu_count() {
    // The mask may be larger than the default cpu_set_t on big machines.
    for (int cpus = 1024; cpus <= 1 << 16; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n > 0 ? n : 1;
        }
        CPU_FREE(set);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 1;
}

bool parse_thread_count(const char* text, int* threads) {
    if (!text) return false;
    int v = 0;
    const char* s = text;
    if (*s < '0' || *s > '9') return false;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > max_threads) return false;
    }
    if (*s || v < 1) return false;
    *threads = v;
    return true;
}

int thread_count_from_env(const char* value, int fallback) {
    if (!value) return fallback;
    int n;
    if (parse_thread_count(value, &n)) return n;
    fprintf(stderr, "**WARNING** LUMAWEAVE_THREADS=%s is not a thread count from 1 to %d; using %d threads\n", value,
            max_threads, fallback);
    return fallback;
}

namespace {
std::atomic<int> threads_for_tests{0};
}

void parallel_set_threads_for_tests(int threads) {
    threads_for_tests.store(threads >= 0 && threads <= max_threads ? threads : 0, std::memory_order_relaxed);
}

int parallel_threads() {
    int override_count = threads_for_tests.load(std::memory_order_relaxed);
    if (override_count > 0) return override_count;
    static const int threads = thread_count_from_env(getenv("LUMAWEAVE_THREADS"), affinity_cpu_count());
    return threads;
}

void parallel_threads_settle_environment() {
    const char* value = getenv("LUMAWEAVE_THREADS");
    int threads = parallel_threads();
    int n;
    // The programs this one starts (the companion compressor) then use the
    // count in use here, and do not warn about the setting once more.
    if (value && !parse_thread_count(value, &n)) setenv("LUMAWEAVE_THREADS", std::to_string(threads).c_str(), 1);
}
