// Lossless JPEG (process 14, SOF3) for DNG raw tiles.
//
// A CFA tile of tile_w x tile_h 16-bit samples is coded the way raw readers
// expect for DNG: a frame of tile_w / components columns, tile_h rows and
// `components` interleaved components, so that one JPEG row is one tile row
// (R G R G ... read as component 0, 1, 0, 1). Predictor 1 (left neighbour
// of the same component), precision 16, no point transform, one Huffman
// table built per tile from that tile's difference categories. Differences
// are taken modulo 2^16, so any 16-bit input codes losslessly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Appends the complete JPEG stream (SOI ... EOI) of the tile to out.
// samples: tile_w x tile_h values, row after row. tile_w must be a multiple
// of components; components 1 to 4.
void ljpeg_encode_tile(const uint16_t* samples, int tile_w, int tile_h, int components,
                       std::vector<uint8_t>* out);

// Decodes a lossless JPEG stream (SOF3, predictor 1 to 7, precision 2 to 16)
// into tile_w x tile_h samples, where tile_w = frame columns x components.
// Returns 1, or 0 when the stream is malformed or its frame is not
// tile_w x tile_h (nothing is read outside data[0 .. size)).
int ljpeg_decode_tile(const uint8_t* data, size_t size, int tile_w, int tile_h, uint16_t* samples);
