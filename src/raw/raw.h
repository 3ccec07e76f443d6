// The one raw image record, its sample encodings and the per-sample accessors.
//
// Encodings held in the record's buffer during a conversion:
//   14-bit camera data  - uint16 containers, 0..16383, black near 2048
//   20-bit working data - int32, 0..0xFFFFF, the 14-bit value * 64
//   16-bit output data  - uint16, the 20-bit value / 16
// Samples are in host byte order except during the hand-over to the DNG
// writer, which receives them big-endian and turns them back.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/frame.h"
#include "core/raw_record.h"

// Puts every field of rec back to its initial value (buffer null, RGGB,
// 2048/15000, baseline exposure 0/1).
void raw_info_reset(raw_info_record* rec);

// The same initial values as a record of its own.
raw_info_record raw_info_initial_values();

// Describes a width x height frame of 16-bit samples in buffer whose first
// `left` columns and `top` rows are the masked borders: buffer, size, pitch,
// frame size, the active area from (left, top) to the frame's end and the
// crop covering all of it. Other fields stay as they are.
void set_frame_geometry(raw_info_record* rec, void* buffer, int width, int height, int left, int top);

// Accessors on a given record (stride rec->width).
inline int raw_get_pixel(const raw_info_record* rec, int x, int y) {
    return ((const uint16_t*)rec->buffer)[(ptrdiff_t)y * rec->width + x];
}
inline int raw_get_pixel16(const raw_info_record* rec, int x, int y) {
    return ((const uint16_t*)rec->buffer)[(ptrdiff_t)y * rec->width + x];
}
inline int raw_get_pixel32(const raw_info_record* rec, int x, int y) {
    return ((const int32_t*)rec->buffer)[(ptrdiff_t)y * rec->width + x];
}
inline int raw_get_pixel_14to16(const raw_info_record* rec, int x, int y) {
    return (raw_get_pixel16(rec, x, y) << 2) & 0xFFFF;
}
inline int raw_get_pixel_14to20(const raw_info_record* rec, int x, int y) {
    return (raw_get_pixel16(rec, x, y) << 6) & 0xFFFFF;
}
inline int raw_get_pixel_20to16(const raw_info_record* rec, int x, int y) {
    return (raw_get_pixel32(rec, x, y) >> 4) & 0xFFFF;
}
inline void raw_set_pixel_20to16(raw_info_record* rec, int x, int y, int value) {
    ((uint16_t*)rec->buffer)[(ptrdiff_t)y * rec->width + x] = (uint16_t)((value >> 4) & 0xFFFF);
}
void raw_set_pixel_20to16_rand(raw_info_record* rec, int x, int y, int value);

// Gaussian dither source: a fixed table of 1024 N(0, 0.5) values read in a
// circular order. The read position is the calling thread's (the thread that
// converts the frame), shared by every stage of its frame.
void fast_randn_init();
float fast_randn05();
// Puts the calling thread's read position, and its generator of the exposure
// plot's points, back where a run starts. Called before every file, so that
// a file's output is the same whether it is converted alone or as any file
// of any batch, beside another file or not.
void fast_randn_reset();
// The exposure plot's draws: the C library's rand() sequence (seed 1), per
// thread.
int plot_rand();
// The same sequence by position, for loops split over threads: a loop that
// would draw once per pixel reads fast_randn05_at(pos0 + pixel index) with
// pos0 = fast_randn_position(), then moves the shared position on by the
// number of draws with fast_randn_advance. Positions wrap around freely.
unsigned fast_randn_position();
float fast_randn05_at(unsigned pos);
void fast_randn_advance(unsigned n);
// raw_set_pixel_20to16_rand with the dither value given.
void raw_set_pixel_20to16_dither(raw_info_record* rec, int x, int y, int value, float dither);

// Allocation rule of the conversion stages: a failed allocation ends the run.
void* malloc_or_die(size_t size);
void* calloc_or_die(size_t count, size_t size);

// Swaps the two bytes of each of byte_count / 2 16-bit values in place.
void reverse_bytes_order(void* buffer, int byte_count);
