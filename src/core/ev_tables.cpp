// The 20-bit working scale's EV lookup tables.
#include "core/ev_tables.h"

#include <cmath>

#include "core/parallel.h"

int32_t raw2ev[1048576];
static int32_t ev2raw_0[24 * 65536];
int32_t* const ev2raw = ev2raw_0 + 10 * 65536;

void build_ev_tables(int32_t black20, int32_t white20) {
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
