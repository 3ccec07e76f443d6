// The camera's own white balance, read from the input raw file by exiftool.
#pragma once

// Runs exiftool on path (one argument, never through a shell) and writes the
// red and blue gains (relative to green) when they are found; leaves them
// untouched otherwise. Prints where the values came from, or a warning.
void read_white_balance(const char* path, float* red, float* blue);

// A DNG's own AsShotNeutral as red and blue gains relative to green. Returns
// 1 after the line "White balance   : from AsShotNeutral" when the file
// carries a usable one; 0, silently, when it carries none (a CR2).
int read_as_shot_neutral(const char* path, float* red, float* blue);
