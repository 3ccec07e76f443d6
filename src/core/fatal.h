// The way out of a run on an error that leaves nothing sensible to do (no
// memory, a program's malformed data): one line on standard error, status 1.
// When files are converted side by side, the end first waits for the file's
// turn (every earlier file finished and reported), so that the run ends at
// the file, and with the report, of a run converting one file after another.
#pragma once

[[noreturn]] void fatal_exit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Installed by the driver while files are converted side by side (null:
// none): waits for the calling thread's file's turn.
void fatal_set_turn_wait(void (*wait)());
