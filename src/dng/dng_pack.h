// Lossless compression of an uncompressed DNG: the raw CFA image becomes
// tiled lossless JPEG (Compression 7), everything else stays as it was.
//
// Layout of the result: the input's bytes up to the raw image unchanged (so
// directories, maker notes and values there keep their offsets), then every
// value, directory and image strip that followed the raw image (moved, with
// the offsets that point at them rewritten), then the compressed tiles and a
// new raw-image directory that replaces the old one (same entries, with
// Compression 7 and the tile tags in place of the strip tags). A file whose
// data after the raw image cannot all be accounted for and moved safely is
// refused, never guessed at.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Tiles are dng_pack_tile_size rows high and dng_pack_tile_width(width)
// samples wide: 256 for frames of 256 and more samples (240 for exactly 512),
// else the width rounded down to a multiple of 16; 0 below 16.
enum { dng_pack_tile_size = 256 };
int dng_pack_tile_width(int width);

// Compresses the DNG held in `in` into *out. Every tile of the result is
// decoded again and compared with the input, and every other directory entry, value and
// strip of the result is compared with the input's, before it returns 1.
// Returns 0 with a one-line reason in why (no trailing newline) otherwise.
// threads: number of worker threads for the tiles (at least 1); the result
// does not depend on it.
int dng_pack(const uint8_t* in, size_t in_size, std::vector<uint8_t>* out, int threads, char* why, size_t why_size);
inline int dng_pack(const std::vector<uint8_t>& in, std::vector<uint8_t>* out, int threads, char* why,
                    size_t why_size) {
    return dng_pack(in.data(), in.size(), out, threads, why, why_size);
}

// Reads the raw CFA samples of a DNG (uncompressed strips, or lossless JPEG
// tiles or strips) into *samples (width x height, row after row). Returns 0
// with a reason in why when the file has no raw image this can read.
// Compressed tiles are decoded on `threads` threads.
int dng_read_cfa(const uint8_t* file, size_t size, std::vector<uint16_t>* samples, int* width, int* height,
                 char* why, size_t why_size, int threads = 1);
inline int dng_read_cfa(const std::vector<uint8_t>& file, std::vector<uint16_t>* samples, int* width, int* height,
                        char* why, size_t why_size, int threads = 1) {
    return dng_read_cfa(file.data(), file.size(), samples, width, height, why, why_size, threads);
}
