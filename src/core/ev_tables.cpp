// The 20-bit working scale's EV lookup tables.
#include "core/ev_tables.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "core/fatal.h"
#include "core/parallel.h"

static int32_t default_raw2ev[1048576];
static int32_t default_ev2raw[24 * 65536];
static double default_fullres_curve[1048576];
static double default_mix_curve[1048576];

ev_tables* default_ev_tables() {
    static ev_tables tables = {default_raw2ev, default_ev2raw + 10 * 65536, default_fullres_curve, default_mix_curve,
                               {}, {}, {}, false, {}};
    return &tables;
}

// A table of a shared set: its memory, what it was built for, and how many
// sets read it. Kept in one list; a table is freed when no set reads it.
struct ev_table_buffer {
    ev_table_part part;
    void* data;
    double key[4];
    bool built;  // false while its one set builds it
    int readers;
    ev_table_buffer* next;
};

namespace {

std::mutex& buffers_mutex = *new std::mutex;  // reached at exit too
ev_table_buffer* buffers = nullptr;

const size_t part_bytes[ev_part_count] = {sizeof(int32_t) * (1048576 + 24 * 65536), sizeof(double) * 1048576,
                                          sizeof(double) * 1048576};

// Points the set's names at the buffer (or at nothing).
void show(ev_tables* t, ev_table_part part, ev_table_buffer* b) {
    t->held[part] = b;
    void* d = b ? b->data : nullptr;
    switch (part) {
        case ev_part_ev:
            t->raw2ev = (int32_t*)d;
            t->ev2raw = d ? (int32_t*)d + 1048576 + 10 * 65536 : nullptr;
            break;
        case ev_part_fullres: t->fullres_curve = (double*)d; break;
        default: t->mix_curve = (double*)d; break;
    }
}

// Called with the mutex held.
void let_go(ev_table_buffer* b) {
    if (!b || --b->readers > 0) return;
    ev_table_buffer** link = &buffers;
    while (*link != b) link = &(*link)->next;
    *link = b->next;
    free(b->data);
    free(b);
}

bool same_key(const ev_table_buffer* b, const double* key, int n) {
    for (int i = 0; i < 4; i++)
        if (b->key[i] != (i < n ? key[i] : 0)) return false;
    return true;
}

}  // namespace

ev_tables* ev_tables_new() {
    ev_tables* t = (ev_tables*)calloc(1, sizeof(ev_tables));
    if (t) t->shared = true;
    return t;
}

void ev_tables_free(ev_tables* t) {
    if (!t || t == default_ev_tables()) return;
    {
        std::lock_guard<std::mutex> lock(buffers_mutex);
        for (int part = 0; part < ev_part_count; part++) let_go(t->held[part]);
    }
    free(t);
}

bool ev_tables_acquire(ev_tables* t, ev_table_part part, const double* key, int n) {
    if (!t->shared) {
        ev_tables_built* built[ev_part_count] = {&t->ev_built, &t->fullres_built, &t->mix_built};
        return ev_tables_reuse(built[part], key, n);
    }
    std::lock_guard<std::mutex> lock(buffers_mutex);
    ev_table_buffer* held = t->held[part];
    if (held && held->built && same_key(held, key, n)) return true;
    for (ev_table_buffer* b = buffers; b; b = b->next) {
        if (b->part != part || !b->built || !same_key(b, key, n)) continue;
        b->readers++;
        let_go(held);
        show(t, part, b);
        return true;
    }
    // Built by no set: a table of this set's own, reused in place when no
    // other set reads it.
    if (!held || held->readers > 1) {
        ev_table_buffer* b = (ev_table_buffer*)calloc(1, sizeof(ev_table_buffer));
        void* data = b ? malloc(part_bytes[part]) : nullptr;
        if (!data) fatal_exit("Error: malloc\n");
        b->part = part;
        b->data = data;
        b->readers = 1;
        b->next = buffers;
        buffers = b;
        let_go(held);
        held = b;
        show(t, part, b);
    }
    held->built = false;
    for (int i = 0; i < 4; i++) held->key[i] = i < n ? key[i] : 0;
    return false;
}

void ev_tables_publish(ev_tables* t, ev_table_part part) {
    if (!t->shared) return;
    std::lock_guard<std::mutex> lock(buffers_mutex);
    if (t->held[part]) t->held[part]->built = true;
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
    if (ev_tables_acquire(tables, ev_part_ev, key, 2)) return;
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
    ev_tables_publish(tables, ev_part_ev);
}
