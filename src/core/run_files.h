// Files a run makes for itself (temporary DNGs, metadata backups, an
// extracted original) while it works: a run stopped by a signal removes
// every one still listed, and starts no new one once it is stopping.
#pragma once
#include <string>

// Creates a new file from a mkstemps pattern (suffix_len characters after
// the XXXXXX) and lists it, with what exiftool or a compressor may leave
// beside it. Returns 0 (pattern unusable or the run is stopping) on failure.
int run_temp_make(std::string* pattern, int suffix_len);

// Lists a file this run is about to create (or has just created).
void run_temp_adopt(const char* name);

// Takes a file off the list (it became an output, was removed, or is the
// user's to keep).
void run_temp_forget(const char* name);

// For the way out of a stopped run: from now on nothing new is made (and
// no program started)...
void run_stop_begin();
// ... and, once its programs have ended, every listed file and its
// companions are removed.
void run_temp_remove_all();

// 1 once the run is stopping.
int run_stopping();

// For a thread that must not go on once the run is stopping: waits until
// the stopping thread ends the process.
[[noreturn]] void run_wait_for_stop();
