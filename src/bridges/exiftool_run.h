// Every exiftool run of the bridges goes through here: a long-lived
// exiftool ("exiftool -stay_open True -@ -", started on first use) takes
// each argument list in turn and gives back the same output and exit status
// as a run of its own would.
//
// Commands from several threads at once (a file's last steps beside the
// next file's queries) go to a small pool of such keepers, at most
// LUMAWEAVE_EXIFTOOL_KEEPERS (1 to 8, default 1): the first keeper that is
// free takes a command, and another one is started only while all running
// ones are busy and one of them has answered. A run that never asks two at
// once has one keeper.
//
// An argument that an argument file cannot carry unchanged (a newline, white
// space at its start, a leading '#', ...) makes that one run a run of its
// own. A keeper that died is replaced; one that does not answer within
// LUMAWEAVE_TOOL_TIMEOUT seconds is killed (and counted as any timed-out
// program) and replaced on the next use. It is closed at exit, fatal exits
// included, and dies with this process. LUMAWEAVE_EXIFTOOL_KEEPER=0 turns it
// off: every run is then a run of its own.
#pragma once
#include <string>
#include <sys/types.h>

#include "raw/process.h"

// As process_open_read / process_close, for argv[0] == "exiftool".
int exiftool_open_read(const char* const* argv, process_pipe* p);
int exiftool_close(process_pipe* p);

// As process_run / process_run_to_file.
int exiftool_run(const char* const* argv);
int exiftool_run_to_file(const char* const* argv, const char* out_path);

// As exiftool_run, through the keeper only, with what exiftool says on
// standard error kept in *errors (for exiftool_write_errors) rather than
// passed on: for a run made ahead of its turn. 0 when the keeper cannot take
// it (turned off, an argument it cannot be given, not startable): nothing
// ran.
int exiftool_run_kept(const char* const* argv, int* status, std::string* errors);
// Passes errors kept by exiftool_run_kept on to standard error.
void exiftool_write_errors(const std::string& errors);

// 1 when exiftool would read arg from an argument-file line exactly as it is.
int exiftool_line_passes(const char* arg);

// Closes the keepers (also done at exit).
void exiftool_keeper_stop();

// Registers the closing at exit now rather than at the keeper's start, so
// that exit handlers registered later (which may still send it commands)
// run before it.
void exiftool_keeper_close_at_exit();

// The first keeper's process id, -1 when none runs (for tests).
pid_t exiftool_keeper_pid();
// The process id of keeper i of the pool (0 .. 7), -1 when none runs there
// (for tests).
pid_t exiftool_keeper_pid_at(int i);

// How many keepers may run at once (LUMAWEAVE_EXIFTOOL_KEEPERS, read once).
int exiftool_keeper_count();

// The count a LUMAWEAVE_EXIFTOOL_KEEPERS value asks for (null: unset): 1 to
// 8, or the default of 3 with a one-line warning on standard error for any
// other value.
int exiftool_keeper_count_from(const char* value);

// For tests: at most count keepers from now on (1 .. 8); 0 returns to the
// configured count.
void exiftool_keeper_set_count_for_tests(int count);
