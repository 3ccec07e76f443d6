// What keeps a batch from losing or overwriting a user's file: the kind of
// a named path, the map of every input to its output before the first
// conversion, the names the diagnostic images must not take, and the list
// of files that failed.
#pragma once
#include <string>
#include <vector>

enum path_kind {
    path_missing,  // nothing of that name
    path_regular,  // a regular file (through symbolic links)
    path_folder,
    path_other,    // a fifo, device, socket or dangling link
};

// The kind of name (errno tells why when it is path_missing).
path_kind path_kind_of(const char* name);

// One line on why name cannot be read as an input, or an empty string when
// it is a regular file that can be opened for reading.
std::string input_problem(const char* name);

// name with its last three characters replaced by ext (three letters).
std::string with_extension(const char* name, const char* ext);

// Every file argument (those not starting with '-') mapped to its output
// name before anything runs. refusal[i] is non-empty for an argument that
// must not be converted: its output would be another input of the run (other
// than itself) or the output of an earlier input.
struct output_plan {
    std::vector<std::string> refusal;  // indexed by argument
};
void plan_outputs(int argc, char** argv, output_plan* plan);

// Inputs and outputs of this run; a diagnostic image of the same name (same
// path, or same device and inode) is not written.
void protect_run_files(int argc, char** argv);
int is_protected_file(const char* name);

// Failed files and the reason, reported at the end of the run.
void note_failure(const char* name, const char* reason);
// Prints one line per failed file and the count on standard error; returns
// the count.
int report_failures();

// Takes this run's hold on the input name (an advisory lock on the file
// itself, kept in *fd until closed), so that two runs never convert, replace
// or delete the same file at once. Returns an empty string with the hold
// taken, or the one line that says why not ("Busy: converted by another
// run" when another run holds it).
std::string lock_input(const char* name, int* fd);
