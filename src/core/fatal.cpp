#include "core/fatal.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
std::atomic<void (*)()> turn_wait{nullptr};
}

void fatal_set_turn_wait(void (*wait)()) { turn_wait.store(wait); }

void fatal_exit(const char* format, ...) {
    void (*wait)() = turn_wait.load();
    if (wait) wait();
    fflush(stdout);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    exit(1);
}
