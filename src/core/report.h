// Where the report lines of the calling thread go: standard output, or, for
// a file's last steps finished beside the next file's conversion, a buffer
// that the driver prints in the file's turn. The outside-program and
// metadata steps print through it; the stages print to standard output.
#pragma once

#include <cstdio>

FILE* report_out();

// Sends the calling thread's report lines to `stream` (null: standard
// output again).
void report_set_stream(FILE* stream);

// True while the calling thread's lines go to a buffer.
bool report_buffered();

// printf onto report_out(): the report lines of a file's conversion, which
// go to its buffer when the file is converted beside another.
int report_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
