// The command line beyond the option table: the batch settings (quiet,
// strict, report, output folder), the file lists and "--", split from the
// words the option table parses and from the input names.
#pragma once
#include <string>
#include <vector>

struct batch_settings {
    int quiet = 0;           // -q, --quiet: nothing on standard output but a report sent there
    int strict = 0;          // --strict: a named file that was not converted counts as failed
    int null_separated = 0;  // --null: file lists are NUL-separated
    std::string report;      // --report=FILE ("-": standard output); empty: none
    std::string out_dir;     // --out-dir=DIR, -o DIR; empty: beside each input
};

struct command_line {
    std::vector<std::string> table_words;  // for the option table, in order
    std::vector<std::string> files;        // input names, in order
    batch_settings settings;
};

// Splits argv (argv[0] excluded). Names read from a --files-from list take
// the list's place among the arguments. Returns 1, or 0 after a one-line
// message on standard error (an option error: the run ends with status 1).
int split_command_line(int argc, char** argv, command_line* out);

// The help lines of these options, after the option table's.
void print_batch_option_help();
