// The camera's original raw file carried inside a converted DNG
// (OriginalRawFileData), through exiftool.
#pragma once

#include <string>

// 1 when exiftool reports embedded original raw data in dng, else 0.
int dng_has_original_raw(const char* dng);

// The question of dng_has_original_raw asked ahead of the file's turn: only
// through an exiftool keeper, printing nothing. 1 with the answer in *has
// when exiftool answered cleanly (no error, no time limit reached); 0 when
// the question must be asked again in the file's turn, so that what it
// prints comes there.
int dng_has_original_raw_ahead(const char* dng, int* has);

// As dng_has_original_raw, with the name the original was stored under
// (OriginalRawFileName, empty when absent) in *name.
int dng_original_raw_name(const char* dng, std::string* name);

// Writes the embedded original of dng into the file raw. 1 on success.
int extract_original_raw(const char* dng, const char* raw);

// Embeds the file raw into dng, reads it back and compares byte for byte;
// deletes raw only when move is nonzero and the copy proved identical.
// 1 when the copy is in place (and raw deleted if asked).
int embed_original_raw(const char* dng, const char* raw, int move);

// Embeds and verifies as embed_original_raw, reporting under the name shown
// (dng may be a temporary file that becomes shown), and never deletes raw.
// 1 when the verified copy is in dng.
int embed_original_raw_into(const char* dng, const char* shown, const char* raw, int move);

// Verifies the copy of raw inside dng once more and deletes raw when it is
// identical. For a DNG that has just been put under its final name.
int remove_embedded_original(const char* dng, const char* raw);
