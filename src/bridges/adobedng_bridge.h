// Compression of a finished DNG by the outside DNG converter.
//
// The converter is looked up once per run, in fixed folders: on this
// platform the entries of the search list that end in '/' ("./", the current
// folder, first), on Windows those that end in '\'. Until it is found the
// search is repeated for every file. When it is in none of them, the
// companion compressor lumaweave-dngpack is used: the one named by
// LUMAWEAVE_DNGPACK if that is set (set but empty: none), else the one beside
// the running program, else the first on PATH. It takes the same arguments.
#pragma once

// Rewrites dng compressed (lossless, or lossy when lossy is nonzero). The DNG
// is moved aside to dng + ".DNG" while the converter runs; on any failure the
// uncompressed DNG is put back under its own name. What the converter
// writes is read back with our own reader and must hold the same raw
// samples. Returns 0 when the converter reported success but its file was
// missing or not usable (kept uncompressed, one line says why); 1 otherwise
// (compressed, no converter at all, or a converter that reported its
// failure: kept uncompressed with its error line).
int dng_compress(const char* dng, int lossy);

// Forgets the converter found so far, so that the next dng_compress searches
// again (for tests that change the current folder).
void dng_compress_forget_converter();
