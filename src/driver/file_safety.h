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

// The last component of a path (all of it without a '/').
std::string base_name(const std::string& path);

// Where a file derived from input goes: with_extension(input, ext) beside
// the input, or, with an output folder, that name's last component inside
// out_dir.
std::string output_name_for(const char* input, const char* ext, const std::string& out_dir);

// Every input mapped to its output name (in out_dir when not empty) before
// anything runs. refusal[i] is non-empty for an input that must not be
// converted: its output would be another input of the run (other than
// itself) or the output of an earlier input.
struct output_plan {
    std::vector<std::string> refusal;  // indexed like the inputs
};
void plan_outputs(const std::vector<std::string>& inputs, const std::string& out_dir, output_plan* plan);

// Inputs and outputs of this run; a diagnostic image of the same name (same
// path, or same device and inode) is not written.
void protect_run_files(const std::vector<std::string>& inputs, const std::string& out_dir);
int is_protected_file(const char* name);

// Failed files and the reason, reported at the end of the run.
void note_failure(const char* name, const char* reason);
// Files left as they were without a failure (rejected as not interlaced or
// unreadable, or skipped by an overwrite rule), with the reason.
void note_not_converted(const char* name, const char* reason);

// Notes of a file converted beside others, kept until its turn.
struct held_note {
    bool failed;  // note_failure, else note_not_converted
    std::string name, reason;
};
typedef std::vector<held_note> held_notes;
// The calling thread's notes go to `held` from now on (null: noted at once).
void notes_hold(held_notes* held);
// Notes them now, in their order.
void notes_replay(const held_notes& held);

struct batch_counts {
    int converted, not_converted, failed;
};
// Prints one line per failed file and the count on standard error; returns
// the count.
int report_failures();
// report_failures, then one line per file not converted and the counts of
// the three kinds, on standard error (the counts not for a run whose one file
// was converted).
batch_counts report_batch_summary(int converted);

// Takes this run's hold on the input name (an advisory lock on the file
// itself, kept in *fd until closed), so that two runs never convert, replace
// or delete the same file at once. Returns an empty string with the hold
// taken, or the one line that says why not ("Busy: converted by another
// run" when another run holds it).
std::string lock_input(const char* name, int* fd);

// Waits for and takes this run's hold on the folder of `name` (an advisory
// lock on the folder itself), for the last check of an output and the
// rename onto it, and the removal of an original moved into it: another
// run's, or another lane's, check cannot fall between them. Returns the
// descriptor to close, or -1 when the folder cannot be locked.
int lock_folder_of(const char* name);

// lock_folder_of for the life of a scope: every step that replaces a file
// in the folder under its name (a run's rename onto an output, a level
// rewrite) holds it.
struct folder_hold {
    int fd;
    explicit folder_hold(const char* name) : fd(lock_folder_of(name)) {}
    ~folder_hold();
    folder_hold(const folder_hold&) = delete;
    folder_hold& operator=(const folder_hold&) = delete;
};
