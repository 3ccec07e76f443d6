// Troubleshooting outputs: stage images as DNG, Octave plots, dcraw viewer.
#pragma once

#include "core/diagnostics.h"

// The sink the stages write their diagnostics through: files in the current
// folder, the shell command lines below, and the debug exit.
diagnostics_sink driver_diagnostics();

// 1 when a diagnostic image may be written under filename; 0, after one
// line, when that name is an input or output of this run.
int diagnostic_name_free(const char* filename);

// Writes raw as a DNG under filename with the given levels (16-bit scale)
// and puts the record's levels back; no check of the name.
void write_debug_dng(const char* filename, raw_info_record* raw, int black, int white);

// Runs the fixed command line "octave [--persist ]<script>" through the shell;
// its result is ignored.
void run_octave(const char* script, int persist);

// Runs "dcraw -d -r 1 1 1 1 <file>" through the shell; result ignored.
void view_with_dcraw(const char* filename);

// Prints "debug exit" and ends the run with status 1.
[[noreturn]] void debug_exit();
