// Raw decoding through dcraw: a size query, then the undemosaiced 14-bit
// samples (masked borders included) as a 16-bit binary PGM stream.
#pragma once
#include <cstdint>

#include "core/raw_record.h"
#include "raw/process.h"

struct dcraw_size {
    int32_t full_width, full_height;     // whole sensor readout
    int32_t output_width, output_height; // image area without the borders
};

// Starts "dcraw -v -i -t 0 <input>". Cannot start: "Error: <input>" on
// standard error and exit 1.
void dcraw_query_start(const char* input, process_pipe* query);

// Reads the size reply and closes the pipe. Returns 1 and prints the
// "Full size" and "Active area" lines, or 0 (file given up) after printing
// why. A malformed size line ends the run ("Error: sscanf").
int dcraw_query_finish(process_pipe* query, dcraw_size* size);

// Parses a binary PGM header byte by byte; returns 1 with width, height and
// maximum value, 0 when the signature or header is invalid. The stream is
// left at the first sample byte.
int read_pgm_header(FILE* f, int32_t* width, int32_t* height, int32_t* maxval);

// Runs "dcraw -4 -E -c -t 0 <input>", reads the samples into a new buffer of
// (height + 1) rows and describes it in raw (geometry, borders, black 2048,
// white 15000; other fields as they are). Returns the buffer (owned by the
// caller), or null after "dcraw output is not a valid PGM file" (raw
// untouched). Fatal conditions (cannot start, size mismatch, short read) end
// the run.
uint16_t* dcraw_read_samples(const char* input, const dcraw_size* size, raw_info_record* raw);
