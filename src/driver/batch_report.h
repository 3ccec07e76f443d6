// The machine-readable report of a batch (--report=FILE): one JSON object
// per input file (JSON Lines), in input order, written as each file ends; with
// --same-levels held until the level pass has given each output its levels.
#pragma once
#include <cstdint>
#include <string>

#include "core/frame.h"

struct file_record {
    std::string input, output;
    std::string status;  // "converted", "not converted", "skipped", "failed"
    std::string reason;  // why not converted, skipped or failed
    report_facts facts = report_facts_unset();
    int has_levels = 0;  // the 16-bit levels the DNG was written with
    int32_t black_level = 0, white_level = 0;
    int has_same_levels = 0;  // the white level after --same-levels
    int32_t same_white_level = 0;
    double seconds = 0;
};

// Opens the report ("-": standard output, as it was at the start). Returns 1,
// or 0 after a one-line message on standard error. hold: keep the records
// until batch_report_release.
int batch_report_open(const std::string& path, bool hold);

// Writes (or holds) one file's record; nothing without an open report.
void batch_report_file(const file_record& record);

// The held record of the input with that index (null when none).
file_record* batch_report_held(size_t index);

// Writes the held records, then closes the report.
void batch_report_close();

// One record as its JSON text (without the newline). Names that are not
// UTF-8 come out with U+FFFD for each bad byte, and their exact bytes as hex
// in "input_hex" / "output_hex".
std::string file_record_json(const file_record& record);
