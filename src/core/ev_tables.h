// The 20-bit working scale's lookup tables, rebuilt for every file from its
// levels and read by the analysis and the reconstruction stages.
//
// EV values are int32 in 1/65536 EV, 0 at the black level: a sample x 14-bit
// units above black has EV log2(1 + x), mirrored below black, saturating at
// -10 EV.
//
// Each frame reads the set its frame state names (frame_tables): two frames
// converted side by side each have their own. A frame that names none uses
// the run's first set (default_ev_tables). The sets made by ev_tables_new
// share their tables: a table built for the same values by another such
// set is read where it is (files of one camera side by side hold one copy,
// not one per lane), and a table is never rebuilt while a set reads it.
#pragma once
#include <cstdint>

// What a table was last built for: a frame with the same values (the next
// frame of a batch from one camera, mostly) reads it as it is.
struct ev_tables_built {
    bool valid;
    double key[4];
};

// The parts of a set that are built on their own, each from its own values.
enum ev_table_part { ev_part_ev, ev_part_fullres, ev_part_mix, ev_part_count };

struct ev_table_buffer;

struct ev_tables {
    int32_t* raw2ev;        // 20-bit value -> EV (1048576 entries)
    int32_t* ev2raw;        // EV (-655360 .. 917503) -> 20-bit value
    double* fullres_curve;  // 20-bit value -> full-res weight 0..1
    double* mix_curve;      // 20-bit value -> half-res mix (built by the half-res stage)
    ev_tables_built ev_built, fullres_built, mix_built;  // the first set's
    bool shared;                                       // made by ev_tables_new
    ev_table_buffer* held[ev_part_count];              // a shared set's tables
};

// True when `built` holds the key given (n values); otherwise notes it and
// returns false, for the caller to build the table.
bool ev_tables_reuse(ev_tables_built* built, const double* key, int n);

// Readies `part` of the set for the key given (n values, at most 4). True:
// the set's table holds it (built for it before, here or by another set);
// false: the table is the set's alone and the caller builds it now, then
// calls ev_tables_publish. Ends the run with "Error: malloc" when there is
// no memory for a table.
bool ev_tables_acquire(ev_tables* tables, ev_table_part part, const double* key, int n);
// The set's table for `part` is built: other sets may read it from now on.
void ev_tables_publish(ev_tables* tables, ev_table_part part);

// The run's first set, in static storage.
ev_tables* default_ev_tables();

// A set of its own, its tables taken as they are first built (about 26 MiB
// unless shared), or null when there is no memory.
ev_tables* ev_tables_new();
void ev_tables_free(ev_tables* tables);

// Fills raw2ev and ev2raw of `tables` for the 20-bit black and white levels
// given; without a set, those of the default set.
void build_ev_tables(ev_tables* tables, int32_t black20, int32_t white20);
inline void build_ev_tables(int32_t black20, int32_t white20) { build_ev_tables(default_ev_tables(), black20, white20); }
