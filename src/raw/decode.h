// Raw decoding through dcraw: a size query, then the undemosaiced 14-bit
// samples (masked borders included) as a 16-bit binary PGM stream.
#pragma once
#include <cstdint>
#include <string>

#include "core/raw_record.h"
#include "raw/process.h"

struct dcraw_size {
    int32_t full_width, full_height;     // whole sensor readout
    int32_t output_width, output_height; // image area without the borders
    const char* problem;                 // the line printed when the file was given up
};

// Starts "dcraw -v -i -t 0 <input>". Cannot start: "Error: <input>" on
// standard error and exit 1.
void dcraw_query_start(const char* input, process_pipe* query);

// Reads the size reply and closes the pipe. Returns 1 and prints the
// "Full size" and "Active area" lines, or 0 (file given up) after printing
// why. A malformed size line ends the run ("Error: sscanf (dcraw, FILE)").
// A dcraw killed meanwhile fails the file: 0 with the reason in *failure.
int dcraw_query_finish(process_pipe* query, dcraw_size* size, std::string* failure = nullptr);

// Parses a binary PGM header byte by byte; returns 1 with width, height and
// maximum value, 0 when the signature or header is invalid. The stream is
// left at the first sample byte.
int read_pgm_header(FILE* f, int32_t* width, int32_t* height, int32_t* maxval);

// The sample stream of "dcraw -4 -E -c -t 0 <input>", started before it is
// read so that the decode overlaps other work. dcraw's standard error is
// held and shown when the samples are read.
struct sample_transfer;
struct dcraw_samples {
    process_pipe stream;
    int messages;              // memory file holding dcraw's standard error, or -1
    sample_transfer* transfer; // the thread reading a stream started ahead, or null
};

// Starts the stream. ahead = 0: it is read next, its time limit runs from
// now, and a dcraw that cannot be started ends the run as below. ahead = 1:
// for a later file; it is read into memory on a thread of its own, its time
// limit starts when its file reads it, and a failed start returns 0
// silently (the file then starts its own).
int dcraw_samples_start(const char* input, dcraw_samples* s, int ahead);

// Reads a started stream of input as dcraw_read_samples does, and closes it.
uint16_t* dcraw_samples_read(dcraw_samples* s, const dcraw_size* size, raw_info_record* raw, const char* input,
                             std::string* failure = nullptr);

// Stops a started stream that will not be read; nothing is shown.
void dcraw_samples_discard(dcraw_samples* s);

// Runs "dcraw -4 -E -c -t 0 <input>", reads the samples into a new buffer of
// (height + 1) rows and describes it in raw (geometry, borders, black 2048,
// white 15000; other fields as they are). Returns the buffer (owned by the
// caller), or null after "dcraw output is not a valid PGM file" (raw
// untouched), or null with the reason in *failure when dcraw died or its
// stream ended short (the file fails, the batch goes on). Fatal conditions
// (cannot start, size mismatch) end the run.
uint16_t* dcraw_read_samples(const char* input, const dcraw_size* size, raw_info_record* raw,
                             std::string* failure = nullptr);
