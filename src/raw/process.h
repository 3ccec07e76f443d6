// Starting outside programs with an argument list (never through a shell).
//
// Every file name travels as one argv element exactly as given, so spaces,
// quotes, ';', '$(...)', newlines or a leading dash reach the program
// unchanged and nothing else runs.
//
// Every program runs in a process group of its own and is given
// LUMAWEAVE_TOOL_TIMEOUT seconds (600 by default): past that the whole group
// is killed, so that a hanging tool cannot stall a batch.
#pragma once
#include <cstdio>
#include <sys/types.h>

struct process_pipe {
    pid_t pid;
    FILE* out; // the program's standard output, opened in binary mode
    char name[32]; // program name for the messages
};

// Starts argv[0] (looked up on PATH) with argv (null-terminated) and its
// standard output connected to p->out. Returns 0 when it could not be started.
int process_open_read(const char* const* argv, process_pipe* p);

// Writes everything the descriptor holds, from its start, to out: for
// output held in a memory file until its turn.
void copy_held_output(int fd, FILE* out);

// Flags of process_open_read_with.
enum {
    process_deferred = 1, // no time limit until process_start_clock
    process_quiet = 2,    // a start failure prints nothing (errno still kept)
};

// As process_open_read, with the program's standard error written to err_fd
// (-1: inherited).
int process_open_read_with(const char* const* argv, process_pipe* p, int err_fd, int flags);

// Starts the time limit of a program opened with process_deferred.
void process_start_clock(process_pipe* p);

// Kills the program's group; the pipe stays open and the program unreaped.
void process_stop(process_pipe* p);

// Stops the program and its group at once and reaps it: for output nobody
// will read. Neither counted as a time-out nor reported.
void process_discard(process_pipe* p);

// Closes the pipe, waits for the program and returns its exit status
// (128 + signal number when it was killed).
int process_close(process_pipe* p);

// Starts argv, waits, returns its exit status; -1 when it could not be started.
// Its standard output is the program's own.
int process_run(const char* const* argv);

// As process_run, with the program's standard output written into out_path
// (created or truncated). -1 when the file or the program could not be opened.
int process_run_to_file(const char* const* argv, const char* out_path);
// As process_run_to_file, with the program's standard error written to
// err_fd (-1: inherited).
int process_run_to_file_with(const char* const* argv, const char* out_path, int err_fd);

// Fixed diagnostic command lines (octave plots, dcraw viewer) only: they
// carry no user-supplied names, so they may go through the shell. They have
// no time limit: "octave --persist" waits for the user.
int run_shell_command(const char* command);

// Number of programs killed for exceeding the time limit since the start.
int process_timeouts();

// The time limit in seconds (LUMAWEAVE_TOOL_TIMEOUT, default 600).
double process_timeout_seconds();

// For programs run outside the functions above (the long-lived exiftool):
// a run stopped at the time limit (counted and reported as the others), and
// a program that could not be started.
void process_note_timeout(const char* name);
void process_note_start_failure(const char* name, int err);

// errno of the last start that failed (ENOENT: the program is not installed
// or not on PATH), 0 when none failed yet.
int process_last_start_error();

// Reads LUMAWEAVE_TOOL_TIMEOUT. Returns 0 after a one-line message on
// standard error when it is set but is not a positive number of seconds.
int process_check_timeout_setting();

// A program group started outside the functions above (the long-lived
// exiftool): stopped with the others by process_stop_all.
void process_track_group(pid_t pid);
void process_untrack_group(pid_t pid);

// For a run that is being stopped (after run_stop_begin, so that nothing
// new starts): asks every running program's group
// to end, kills what is left after a short grace, and returns once they
// have ended.
void process_stop_all();
