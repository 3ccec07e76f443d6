// The 20-bit working scale's EV lookup tables, rebuilt for every file from
// its levels and read by the analysis and the reconstruction stages.
//
// EV values are int32 in 1/65536 EV, 0 at the black level: a sample x 14-bit
// units above black has EV log2(1 + x), mirrored below black, saturating at
// -10 EV.
#pragma once
#include <cstdint>

extern int32_t raw2ev[1048576]; // 20-bit value -> EV
extern int32_t* const ev2raw;   // EV (-655360 .. 917503) -> 20-bit value

// Fills both tables for the 20-bit black and white levels given.
void build_ev_tables(int32_t black20, int32_t white20);
