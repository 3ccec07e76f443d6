// One-line batch progress on standard error when it is a terminal: file k of
// N, its name, the time elapsed and an estimate of the rest, redrawn in place
// at the start of every file and cleared at the end. Nothing at all when
// standard error is not a terminal or the batch has only one file. When
// standard output is the same terminal, the line is taken away before each
// report line and drawn again after it (standard output then passes through
// a line-buffered stream of the progress line's own).
#pragma once
#include <cstddef>

// Decides once, for a batch of `files` input files.
void progress_begin(int files);

// Redraws the line for file k (1-based) of the batch.
void progress_file(int k, const char* name);

// Clears the line (also done at exit if the run ends early).
void progress_end();

// Writes text to fd; when fd is the terminal of the progress line, the line
// is taken away first and drawn again after a finished line (for output that
// does not go through stdout or stderr, such as a report on a copy of
// standard output).
void progress_write(int fd, const char* text, size_t size);
