// --help, -h and --version: answered before anything else is done.
#pragma once

// When an argument is --help or -h (usage text) or --version (program name
// and version), prints the answer for the first such argument and returns 1;
// the caller then exits with status 0. Returns 0 otherwise.
int answer_help_or_version(int argc, char** argv);
