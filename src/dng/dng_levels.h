// The black and white level of a finished DNG's raw image, read from its
// directories without loading the image: what the level equalisation needs
// from outputs converted in other runs.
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
