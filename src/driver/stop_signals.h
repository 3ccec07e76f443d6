// SIGINT, SIGTERM and SIGHUP end a run cleanly: the outside programs are
// stopped, every temporary file of the run (ours, exiftool's, the
// compressor's) is removed, every input and every finished output stays,
// one line says so on standard error, and the exit status is 128 plus the
// signal number (130, 143, 129).
#pragma once

// Installs the handlers and the thread that does the stopping. Called once,
// before the first file.
void stop_signals_install();
