// Worker threads for row and tile loops.
//
// parallel_for(begin, end, grain, fn) splits [begin, end) into chunks of
// `grain` indices (the last one shorter) and calls fn(lo, hi, worker) once
// per chunk, on the calling thread and on a pool of long-lived threads. Every
// index is covered exactly once; which thread runs which chunk, and in what
// order, is not fixed. `worker` lies in 0 .. parallel_threads() - 1 and is
// unique among the chunks running at the same moment of one call, so a caller
// can give each worker its own scratch (sized by parallel_threads()).
//
// The result must never depend on the thread count: each chunk writes only
// its own rows or tiles, and whatever a loop accumulates (counts, lists in
// scan order, floating-point sums) is collected per chunk or per row and
// joined in index order by the caller after the call returns.
//
// Runs inline on the calling thread, as one chunk sequence with worker 0,
// when one thread is configured and when the range fits in one chunk; called
// from inside a chunk, it runs inline in the worker that reached it, with that
// worker's index. Calls made at the same time from different threads all use
// the pool: a pool thread joins, of the calls whose thread count exceeds its
// index, the one with the fewest pool threads in it, and stays until that
// call's chunks are all handed out; a calling thread
// works only on its own call, is its worker 0, and returns once every chunk
// of it has finished. `worker` keeps its meaning within each call.
//
// Thread count: the CPUs of the process's affinity mask, or
// LUMAWEAVE_THREADS=N (1 .. 1024); any other value is ignored with a warning
// on standard error. Read once, on first use.
#pragma once

#include <type_traits>
#include <utility>

// A chunk body: ctx is the caller's callable.
typedef void (*parallel_body)(void* ctx, int lo, int hi, int worker);

void parallel_run(int threads, int begin, int end, int grain, parallel_body body, void* ctx);

// The configured thread count (at least 1).
int parallel_threads();

// Reads LUMAWEAVE_THREADS (warning once when it is not a count, an empty
// value included) and, when it was not, sets it to the count in use for
// the programs started later. Called once, before any other thread runs.
void parallel_threads_settle_environment();

// For tests: makes parallel_threads() return `threads` (1 .. 1024) from now
// on; 0 returns to the configured count.
void parallel_set_threads_for_tests(int threads);

// CPUs in this process's affinity mask (at least 1).
int affinity_cpu_count();

// Parses a LUMAWEAVE_THREADS value: decimal 1 .. 1024, nothing else around
// it. Returns false (and leaves *threads alone) for anything else.
bool parse_thread_count(const char* text, int* threads);

// The thread count for an environment value (null when unset): the parsed
// value, or `fallback` with a one-line warning on standard error when the
// value is set but unusable (an empty value counts as unset).
int thread_count_from_env(const char* value, int fallback);

template <typename Fn>
void parallel_for_threads(int threads, int begin, int end, int grain, Fn&& fn) {
    auto body = [](void* ctx, int lo, int hi, int worker) { (*static_cast<std::remove_reference_t<Fn>*>(ctx))(lo, hi, worker); };
    parallel_run(threads, begin, end, grain, body, (void*)&fn);
}

template <typename Fn>
void parallel_for(int begin, int end, int grain, Fn&& fn) {
    parallel_for_threads(parallel_threads(), begin, end, grain, std::forward<Fn>(fn));
}
