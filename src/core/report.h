// Where the report lines of the calling thread go: standard output, or a
// buffer that the driver prints in the file's turn (for a file's last steps
// finished beside the next file's conversion, and for every line of a file
// converted on a lane beside other files). Every line of a file's
// conversion, the stages' included, goes through it; lines printed from
// inside a parallel loop's chunk would not (none are).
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
