// The 20-bit working scale's lookup tables, rebuilt for every file from its
// levels and read by the analysis and the reconstruction stages.
//
// EV values are int32 in 1/65536 EV, 0 at the black level: a sample x 14-bit
// units above black has EV log2(1 + x), mirrored below black, saturating at
// -10 EV.
//
// Each frame reads the set its frame state names (frame_tables): two frames
// converted side by side each have their own. A frame that names none uses
// the run's first set (default_ev_tables).
#pragma once
#include <cstdint>

// What a table was last built for: a frame with the same values (the next
// frame of a batch from one camera, mostly) reads it as it is.
struct ev_tables_built {
    bool valid;
    double key[4];
};

struct ev_tables {
    int32_t* raw2ev;        // 20-bit value -> EV (1048576 entries)
    int32_t* ev2raw;        // EV (-655360 .. 917503) -> 20-bit value
    double* fullres_curve;  // 20-bit value -> full-res weight 0..1
    double* mix_curve;      // 20-bit value -> half-res mix (built by the half-res stage)
    ev_tables_built ev_built, fullres_built, mix_built;
};

// True when `built` holds the key given (n values); otherwise notes it and
// returns false, for the caller to build the table.
bool ev_tables_reuse(ev_tables_built* built, const double* key, int n);

// The run's first set, in static storage.
ev_tables* default_ev_tables();

// A set of its own (about 26 MiB), or null when there is no memory.
ev_tables* ev_tables_new();
void ev_tables_free(ev_tables* tables);

// Fills raw2ev and ev2raw of `tables` for the 20-bit black and white levels
// given; without a set, those of the default set.
void build_ev_tables(ev_tables* tables, int32_t black20, int32_t white20);
inline void build_ev_tables(int32_t black20, int32_t white20) { build_ev_tables(default_ev_tables(), black20, white20); }
