// Work beside the conversion of the next file: a file's last steps (the
// metadata copy and what follows it), and the camera id of the file after.
// The work runs on a thread of its own with its report lines in a buffer.
// With `hold`, the calling thread's standard output is held back meanwhile
// (in memory, its programs' output included), so that when the work is
// finished its lines come out first and everything stays in file order.
#pragma once

#include <cstddef>
#include <cstdio>
#include <pthread.h>

struct background_step {
    bool running = false;
    bool joined = false;
    bool hold = false;
    pthread_t thread{};
    void (*work)(void* arg) = nullptr;
    void* arg = nullptr;
    char* report = nullptr;  // the work's report lines
    size_t report_size = 0;
    FILE* stream = nullptr;
    int saved_stdout = -1;   // the real standard output while held
    int held = -1;           // memory file holding this thread's output meanwhile
};

// Starts work(arg). Returns false (nothing started, nothing held) when no
// thread could be had; the caller then does the work itself.
bool background_start(background_step* step, void (*work)(void*), void* arg, bool hold);

// Waits for the work to end (it stays to be finished).
void background_join(background_step* step);

// Waits for the work, prints its report lines (or, with print = false,
// drops them), then what this thread printed meanwhile, and ends the hold.
// Nothing happens when it is not running.
void background_finish(background_step* step, bool print = true);
