// Helpers shared by the tests: private temporary folders, running the built
// programs and capturing what they print, fake tools first on PATH, small
// DNGs and their tags through the real exiftool.
#pragma once
#include <functional>
#include <string>
#include <vector>

struct run_result {
    int status;          // exit status (128 + signal when killed), -1 if not started
    std::string out;     // standard output
    std::string err;     // standard error
};

// Creates a fresh folder under the system temporary folder and returns its
// path. The folders a test program made are removed when it ends, unless a
// test failed (they are kept for a look) or LUMAWEAVE_KEEP_TEST_FILES is set.
std::string make_temp_dir(const std::string& tag = "lw");

// Runs argv (argv[0] looked up on PATH unless it contains '/') in the folder
// cwd (empty: current), with extra_path prepended to PATH when not empty.
// Standard input is /dev/null. in_child, when given, runs in the child just
// before the program starts (limits, environment); it may _exit(code) to
// report that it could not set something up.
run_result run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                       const std::string& extra_path = "", const std::function<void()>& in_child = {});

// Runs the built lumaweave with the given arguments.
run_result run_lumaweave(const std::vector<std::string>& args, const std::string& cwd = "",
                         const std::string& extra_path = "");
// The same with entries ("NAME=value") added to its environment.
run_result run_lumaweave_env(const std::vector<std::string>& args, const std::string& cwd,
                             const std::string& extra_path, const std::vector<std::string>& env);

// A 400 x 300 interlaced-ISO frame from the sample generator (no truth
// file), with further generator options.
void make_sample_frame(const std::string& path, int seed, const std::vector<std::string>& opts = {});

// Writes an executable script (content should start with "#!/bin/sh").
void write_script(const std::string& path, const std::string& content);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
long file_size(const std::string& path);

// Prepends dir to this process's own PATH (for in-process calls of the
// bridges); returns the previous PATH so the test can restore it.
std::string prepend_path(const std::string& dir);
void set_path(const std::string& path);

// True when the named program is found on PATH.
bool have_program(const std::string& name);

// Where PATH finds the named program ("" when nowhere), for fakes that hand
// on to the real one.
std::string program_path(const std::string& name);

// True while a process of that id exists and is not a zombie.
bool process_alive(int pid);

// Waits up to 5 s for the process to be gone (a signalled process ends only
// once it runs again, which on a loaded machine takes a moment); true when
// it is.
bool process_ends(int pid);

// Runs fn with this process's standard output (and so that of every program
// it starts) going into a file, and returns what was printed.
std::string capture_stdout(const std::function<void()>& fn);
// The same for standard error.
std::string capture_stderr(const std::function<void()>& fn);

// The lines of a text, without their newlines.
std::vector<std::string> split_lines(const std::string& text);
// The same, sorted (for messages whose order may vary).
std::vector<std::string> sorted_lines(const std::string& text);

// A report with the AMaZE timing line left out and the random part of
// temporary names (which exiftool's warnings quote) masked, to compare runs.
std::string masked_report(const std::string& out);

// A report label padded to the 16-character label column.
std::string pad16(const std::string& s);

// Sorted names in a folder, without "." and "..".
std::vector<std::string> folder_entries(const std::string& dir);

// A 64 x 40 frame (8 masked columns, 4 masked rows, black 2048) written as
// DNG by the frame generator.
void make_small_dng(const std::string& path, int white = 15000);

// Tags as exiftool prints them with -s3 (values only), one string per name,
// "-" for a missing tag; one exiftool run for all of them.
std::vector<std::string> exiftool_tags(const std::string& file, const std::vector<std::string>& names);

// Writes tag assignments ("-Tag=value") into file in place with exiftool.
void exiftool_write(const std::string& file, const std::vector<std::string>& assignments);
