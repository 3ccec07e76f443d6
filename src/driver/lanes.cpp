/*
 * Two process-wide gates let threads work side by side: a pixel budget that holds back large
 * frames, and a turn counter that runs closing work in index order. Each has its own mutex and
 * condition variable. Until lane_budget_start sets a total, takes return zero at once.
 */
#include "driver/lanes.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

namespace {

struct budget_state {
    std::mutex m;
    std::condition_variable freed;
    long long total = 0, free = 0;
};
// What the calling thread holds of the budget.
thread_local long long held_here = 0;

budget_state& budget() {
    static budget_state* b = new budget_state;  // reached at exit too
    return *b;
}

struct turn_state {
    std::mutex m;
    std::condition_variable advanced;
    int next = 0;
    std::map<int, std::function<void()>> waiting;
};
turn_state& turns() {
    static turn_state* t = new turn_state;
    return *t;
}

// True on the thread running a turn's work.
thread_local bool in_turn = false;

// Runs the waiting work from `next` on, in order; called with the lock held.
void run_ready(turn_state& t) {
    // Work for index 1 that arrives first stays in the map; when 0 arrives, both run in this one
    // call, on the thread that brought 0.
    for (auto it = t.waiting.find(t.next); it != t.waiting.end(); it = t.waiting.find(t.next)) {
        std::function<void()> work = std::move(it->second);
        t.waiting.erase(it);
        in_turn = true;
        work();
        in_turn = false;
        t.next++;
        t.advanced.notify_all();
    }
}

}  // namespace

int lane_count_from_env(const char* value, int fallback) {
    if (!value) return fallback;
    const char* s = value;
    int v = 0;
    // Just one digit counts: "4" gives 4, while "0" and "12" fall back with the warning.
    if (*s >= '1' && *s <= '8' && s[1] == 0) v = *s - '0';
    if (v) return v;
    fprintf(stderr, "**WARNING** LUMAWEAVE_LANES=%s is not a lane count from 1 to 8; using %d\n", value, fallback);
    return fallback;
}

void lane_budget_start(long long pixels) {
    budget_state& b = budget();
    std::lock_guard<std::mutex> lock(b.m);
    b.total = b.free = pixels > 0 ? pixels : 0;
}

long long lane_budget_take(long long pixels) {
    budget_state& b = budget();
    std::unique_lock<std::mutex> lock(b.m);
    if (b.total == 0) return 0;
    // Capped at the total, or the wait below could never end: with a total of 24000000, a request
    // for 30000000 takes 24000000.
    long long want = pixels < 1 ? 1 : (pixels > b.total ? b.total : pixels);
    b.freed.wait(lock, [&] { return b.free >= want; });
    b.free -= want;
    held_here += want;
    return want;
}

// Belongs on the thread that took the pixels, since held_here is per thread.
void lane_budget_give(long long taken) {
    if (taken <= 0) return;
    budget_state& b = budget();
    {
        std::lock_guard<std::mutex> lock(b.m);
        b.free += taken;
        held_here -= taken;
    }
    b.freed.notify_all();
}

void lane_budget_give_all() { lane_budget_give(held_here); }

void in_order_start() {
    turn_state& t = turns();
    std::lock_guard<std::mutex> lock(t.m);
    t.next = 0;
    t.waiting.clear();
}

void in_order_done(int index, std::function<void()> work) {
    turn_state& t = turns();
    std::lock_guard<std::mutex> lock(t.m);
    t.waiting.emplace(index, std::move(work));
    run_ready(t);
}

void in_order_wait_turn(int index) {
    // Turn work runs with the mutex held, so locking it again here would deadlock.
    if (in_turn) return;
    turn_state& t = turns();
    std::unique_lock<std::mutex> lock(t.m);
    t.advanced.wait(lock, [&] { return t.next >= index; });
}

void in_order_flush_ready() {
    turn_state& t = turns();
    if (in_turn) return;
    // Blocks until a turn running on another thread has ended.
    std::unique_lock<std::mutex> lock(t.m);
    run_ready(t);
}
