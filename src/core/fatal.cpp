#include "core/fatal.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {
std::atomic<void (*)()> turn_wait{nullptr};
std::atomic<bool> ending{false};
}

void fatal_set_turn_wait(void (*wait)()) { turn_wait.store(wait); }

void fatal_exit(const char* format, ...) {
    void (*wait)() = turn_wait.load();
    if (wait) wait();
    // exit() must not run on two threads at once (its handlers and the
    // C library's clean-up would run twice): a second fatal error waits for
    // the first to end the process.
    if (ending.exchange(true))
        for (;;) pause();
    fflush(stdout);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    exit(1);
}
