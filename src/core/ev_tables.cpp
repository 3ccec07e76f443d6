// The 20-bit working scale's EV lookup tables.
#include "core/ev_tables.h"

#include <cmath>
#include <cstdlib>

#include "core/parallel.h"

static int32_t default_raw2ev[1048576];
static int32_t default_ev2raw[24 * 65536];
static double default_fullres_curve[1048576];
static double default_mix_curve[1048576];

ev_tables* default_ev_tables() {
    static ev_tables tables = {default_raw2ev, default_ev2raw + 10 * 65536, default_fullres_curve, default_mix_curve,
                               {}, {}, {}};
    return &tables;
}

ev_tables* ev_tables_new() {
    ev_tables* t = (ev_tables*)calloc(1, sizeof(ev_tables));
    int32_t* ev_block = (int32_t*)malloc(sizeof(int32_t) * (1048576 + 24 * 65536));
    double* curves = (double*)malloc(sizeof(double) * 2 * 1048576);
    if (!t || !ev_block || !curves) {
        free(t);
        free(ev_block);
        free(curves);
        return nullptr;
    }
    t->raw2ev = ev_block;
    t->ev2raw = ev_block + 1048576 + 10 * 65536;
    t->fullres_curve = curves;
    t->mix_curve = curves + 1048576;
    return t;
}

void ev_tables_free(ev_tables* t) {
    if (!t || t == default_ev_tables()) return;
    free(t->raw2ev);
    free(t->fullres_curve);
    free(t);
}

bool ev_tables_reuse(ev_tables_built* built, const double* key, int n) {
    bool same = built->valid;
    for (int i = 0; i < n; i++) same = same && built->key[i] == key[i];
    if (same) return true;
    built->valid = true;
    for (int i = 0; i < 4; i++) built->key[i] = i < n ? key[i] : 0;
    return false;
}

void build_ev_tables(ev_tables* tables, int32_t black20, int32_t white20) {
    const double key[2] = {(double)black20, (double)white20};
    if (ev_tables_reuse(&tables->ev_built, key, 2)) return;
    int32_t* const raw2ev = tables->raw2ev;
    int32_t* const ev2raw = tables->ev2raw;
    double black14 = black20 / 64.0;
    // Every entry depends on its own index only, so the tables are filled in
    // ranges side by side.
    const int grain = 16384;
    parallel_for(0, 1048576, grain, [&](int lo, int hi, int) {
        for (int i = lo; i < hi; i++) {
            double x = i / 64.0 - black14;
            if (x > 0)
                raw2ev[i] = (int32_t)round(log2(1 + x) * 65536);
            else if (x > -1023)
                raw2ev[i] = -(int32_t)round(log2(1 - x) * 65536);
            else
                raw2ev[i] = -(int32_t)round(log2(1024.0) * 65536);
        }
    });

    parallel_for(-10 * 65536, 0, grain, [&](int lo, int hi, int) {
        for (int e = lo; e < hi; e++) {
            double v = black20 + 64 - round(64 * pow(2, -e / 65536.0));
            if (v > black20) v = black20;
            ev2raw[e] = v > 0 ? (int32_t)v : 0;
        }
    });
    const int32_t white_ev = raw2ev[white20 & 0xFFFFF];
    parallel_for(0, 14 * 65536, grain, [&](int lo, int hi, int) {
        for (int e = lo; e < hi; e++) {
            double v = round(64 * pow(2, e / 65536.0)) + (black20 - 64);
            if (v > 1048575) v = 1048575;
            if (v < black20) v = black20;
            ev2raw[e] = (int32_t)v;
            if (e >= white_ev && ev2raw[e] < white20) ev2raw[e] = white20;
        }
    });
    // After the fill: this entry lies inside the range filled above.
    ev2raw[raw2ev[0]] = 0;
}
