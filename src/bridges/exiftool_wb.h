// The camera's own white balance, read from the input raw file by exiftool.
#pragma once

// Runs exiftool on path (one argument, never through a shell) and writes the
// red and blue gains (relative to green) when they are found; leaves them
// untouched otherwise. Prints where the values came from, or a warning.
void read_white_balance(const char* path, float* red, float* blue);
