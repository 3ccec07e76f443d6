#include "raw/raw.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/fatal.h"
#include "core/parallel.h"

static const raw_info_record raw_info_initial = {
    // Baseline exposure 0/1: a 0/0 rational would be undefined for readers.
    nullptr, 0, 0, 0, 0, 16, 2048, 15000, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 1}, {0, 1, 1, 2}, {0}, {0}, 0, 0,
};

void raw_info_reset(raw_info_record* rec) { *rec = raw_info_initial; }
raw_info_record raw_info_initial_values() { return raw_info_initial; }

void set_frame_geometry(raw_info_record* rec, void* buffer, int width, int height, int left, int top) {
    rec->buffer = buffer;
    rec->width = width;
    rec->height = height;
    rec->pitch = 2 * width;
    rec->frame_size = rec->pitch * height;
    // The crop counts from the active area's corner, hence the 0, 0, while the active area is in
    // frame coordinates as top, left, bottom, right.
    rec->crop = {0, 0, width - left, height - top};
    rec->active_area = {top, left, height, width};
}

static float randn_table[1024];
// The read position, and the generator of the exposure plot's sample
// points, belong to the thread that converts a frame: two frames converted
// side by side each draw their own sequence.
static thread_local unsigned randn_pos = 0;
struct plot_generator {
    random_data data;
    char state[128];  // the C library's default state size: rand()'s sequence
    bool seeded;
};
static thread_local plot_generator plot_draws = {};

static void plot_seed() {
    plot_draws.data = {};
    initstate_r(1, plot_draws.state, sizeof plot_draws.state, &plot_draws.data);
    plot_draws.seeded = true;
}

int plot_rand() {
    if (!plot_draws.seeded) plot_seed();
    int32_t v = 0;
    random_r(&plot_draws.data, &v);
    return v;
}

void fast_randn_init() {
    // Filled once, before any frame, from the unseeded C library generator.
    for (int i = 0; i < 1024; i++) {
        // Draws on the 0..32767 scale whatever the C library's RAND_MAX is;
        // a zero would make log(u1) infinite, so it takes the smallest
        // non-zero step instead.
        int r1 = rand() & 0x7FFF;
        int r2 = rand() & 0x7FFF;
        double u1 = (r1 == 0 ? 1 : r1) / 32767.0;
        double u2 = r2 / 32767.0;
        // Box-Muller: two uniform draws give one normal value. With u1 at least 1/32767 no entry
        // exceeds about 2.28 in size.
        randn_table[i] = (float)(0.5 * sqrt(-2.0 * log(u1)) * cos(2.0 * M_PI * u2));
    }
}

// 1024 divides the unsigned range, so the masked index runs on without a jump when randn_pos
// overflows to 0.
float fast_randn05() { return randn_table[(randn_pos++) & 1023]; }

void fast_randn_reset() {
    randn_pos = 0;
    // The plot's generator continues the sequence that filled the table:
    // seed 1 (the unseeded state), past the table's two draws per entry.
    plot_seed();
    for (int i = 0; i < 2 * 1024; i++) plot_rand();
}

unsigned fast_randn_position() { return randn_pos; }

float fast_randn05_at(unsigned pos) { return randn_table[pos & 1023]; }

void fast_randn_advance(unsigned n) { randn_pos += n; }

void raw_set_pixel_20to16_rand(raw_info_record* rec, int x, int y, int value) {
    raw_set_pixel_20to16_dither(rec, x, y, value, fast_randn05());
}

void raw_set_pixel_20to16_dither(raw_info_record* rec, int x, int y, int value, float dither) {
    double r = dither;
    // Divides by 16 and rounds: 131072 with dither 0.3 gives 8192.8, stored as 8192. The top value
    // 1048575 gives 65536.4 even without dither, hence the clamp.
    double t = value * 0.0625 + r + 0.5;
    long v = (long)t;
    if (v < 0) v = 0;
    if (v > 65535) v = 65535;
    ((uint16_t*)rec->buffer)[(ptrdiff_t)y * rec->width + x] = (uint16_t)v;
}

void* malloc_or_die(size_t size) {
    void* p = malloc(size ? size : 1);
    if (!p) fatal_exit("Error: malloc\n");
    return p;
}

void* calloc_or_die(size_t count, size_t size) {
    void* p = calloc(count ? count : 1, size ? size : 1);
    if (!p) fatal_exit("Error: malloc\n");
    return p;
}

void reverse_bytes_order(void* buffer, int byte_count) {
    uint16_t* p = (uint16_t*)buffer;
    int n = byte_count / 2;
    // Every sample on its own: in chunks on all workers.
    const int chunk = 1 << 16;
    // Rounds up: 65537 samples make two chunks, the second holding one sample.
    int chunks = (n + chunk - 1) / chunk;
    parallel_for(0, chunks, 1, [&](int lo, int hi, int) {
        int end = hi * chunk < n ? hi * chunk : n;
        for (int i = lo * chunk; i < end; i++) p[i] = (uint16_t)((p[i] >> 8) | (p[i] << 8));
    });
}
