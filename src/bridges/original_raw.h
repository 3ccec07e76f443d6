// The camera's original raw file carried inside a converted DNG
// (OriginalRawFileData), through exiftool.
#pragma once

// 1 when exiftool reports embedded original raw data in dng, else 0.
int dng_has_original_raw(const char* dng);

// Writes the embedded original of dng into the file raw. 1 on success.
int extract_original_raw(const char* dng, const char* raw);

// Embeds the file raw into dng, reads it back and compares byte for byte;
// deletes raw only when move is nonzero and the copy proved identical.
void embed_original_raw(const char* dng, const char* raw, int move);
