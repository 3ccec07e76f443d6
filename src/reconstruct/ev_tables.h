// The 20-bit working scale and its lookup tables, rebuilt for every file.
//
// EV values are int32 in 1/65536 EV, 0 at the black level: a sample x 14-bit
// units above black has EV log2(1 + x), mirrored below black, saturating at
// -10 EV.
#pragma once
#include <cstdint>

extern int32_t raw2ev[1048576];      // 20-bit value -> EV
extern int32_t* const ev2raw;        // EV (-655360 .. 917503) -> 20-bit value
extern double fullres_curve[1048576]; // 20-bit value -> full-res weight 0..1
extern double mix_curve[1048576];     // 20-bit value -> half-res mix (built by the half-res stage)

void build_ev_tables(int32_t black20, int32_t white20);

// Allocates the int32 working image, fills it with sample16 << 6 (masked to
// 20 bits) and makes it the raw_info buffer. The caller keeps the 16-bit one.
void convert_to_20bit();

void build_fullres_curve(double black14);
