// The black and white level of a finished DNG's raw image, read from its
// directories without loading the image: what the level equalisation needs
// from outputs converted in other runs. Also whether a DNG may hold an
// embedded original, read the same way.
#pragma once
#include <cstdint>
#include <string>

// Reads the BlackLevel and WhiteLevel of the raw CFA image of the DNG at
// path (the first directory, in IFD0's chain or its SubIFDs, holding a
// full-size CFA image). Returns 1 with both levels when the file is a
// lumaweave output (its XMP holds the keyword Twingain) and each level is
// one integer value; otherwise 0 with a short reason in why (unreadable, not
// a DNG, no raw image, not lumaweave's, no levels, more than one black
// level).
int dng_read_levels(const char* path, int32_t* black, int32_t* white, std::string* why);

// False only when the file at path reads as a TIFF whose first directory has
// no OriginalRawFileData entry (where an embedded original's tag lies); true
// for anything else, unreadable files included. A cheap hint for work that
// may be started ahead: the embedded original itself is found in the file's
// turn through exiftool.
bool dng_may_hold_original_raw(const char* path);
