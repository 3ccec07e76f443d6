// Lossless JPEG encoder for DNG raw tiles (see ljpeg.h for the layout).
//
// Per tile: one pass collects the difference categories (0..16) of both
// components into one histogram, the code lengths follow the JPEG
// procedure for an optimal table limited to 16 bits (with the all-ones code
// kept free), and a second pass writes the entropy-coded segment.
#include "dng/ljpeg.h"

#include <cstring>

// Difference of a sample from its prediction, modulo 2^16, as -32768..32767.
static inline int wrapped_diff(int value, int pred) {
    int d = (value - pred) & 0xFFFF;
    return d >= 32768 ? d - 65536 : d;
}

static inline int category_of(int diff) {
    unsigned a = (unsigned)(diff < 0 ? -diff : diff);
    return a ? 32 - __builtin_clz(a) : 0;
}

// Calls f(category, diff) for every sample of the tile in coding order with
// the predictor-1 rule: left neighbour of the same component; at a row start
// the first sample of that component in the row above; 2^15 for the very
// first samples.
template <typename F>
static void for_each_diff(const uint16_t* s, int tile_w, int tile_h, int comps, F f) {
    for (int y = 0; y < tile_h; y++) {
        const uint16_t* row = s + (size_t)y * tile_w;
        for (int c = 0; c < comps && c < tile_w; c++) {
            int pred = y ? row[c - tile_w] : 32768;
            int d = wrapped_diff(row[c], pred);
            f(category_of(d), d);
        }
        for (int x = comps; x < tile_w; x++) {
            int d = wrapped_diff(row[x], row[x - comps]);
            f(category_of(d), d);
        }
    }
}

struct huff_table {
    uint8_t bits[17];     // bits[k]: number of codes of length k (1..16)
    uint8_t values[17];   // symbols in order of increasing code length
    int nvalues;
    uint16_t code[17];    // per symbol
    uint8_t size[17];     // per symbol; 0 = not used
};

// Optimal code lengths for the 17 categories, limited to 16 bits, one code
// point reserved so that no code consists of ones only.
static void build_table(const uint32_t freq_in[17], huff_table* t) {
    // Index 17 is the reserved symbol.
    long freq[18];
    int codesize[18], others[18];
    for (int i = 0; i < 17; i++) freq[i] = freq_in[i];
    freq[17] = 1;
    for (int i = 0; i < 18; i++) {
        codesize[i] = 0;
        others[i] = -1;
    }
    for (;;) {
        int c1 = -1, c2 = -1;
        for (int i = 0; i < 18; i++)
            if (freq[i] && (c1 < 0 || freq[i] <= freq[c1])) c1 = i;
        for (int i = 0; i < 18; i++)
            if (freq[i] && i != c1 && (c2 < 0 || freq[i] <= freq[c2])) c2 = i;
        if (c2 < 0) break;
        freq[c1] += freq[c2];
        freq[c2] = 0;
        codesize[c1]++;
        while (others[c1] >= 0) {
            c1 = others[c1];
            codesize[c1]++;
        }
        others[c1] = c2;
        codesize[c2]++;
        while (others[c2] >= 0) {
            c2 = others[c2];
            codesize[c2]++;
        }
    }
    int count[40] = {0};
    for (int i = 0; i < 18; i++)
        if (codesize[i]) count[codesize[i]]++;
    // Limit to 16 bits (JPEG Annex K.3 adjustment).
    for (int i = 39; i > 16; i--) {
        while (count[i] > 0) {
            int j = i - 2;
            while (count[j] == 0) j--;
            count[i] -= 2;
            count[i - 1]++;
            count[j + 1] += 2;
            count[j]--;
        }
    }
    int i = 16;
    while (count[i] == 0) i--;
    count[i]--;  // drop the reserved code point
    memset(t, 0, sizeof *t);
    for (int k = 1; k <= 16; k++) t->bits[k] = (uint8_t)count[k];
    // Symbols sorted by their (unlimited) code size, then by value; the
    // reserved symbol is left out.
    t->nvalues = 0;
    for (int len = 1; len < 40; len++)
        for (int s = 0; s < 17; s++)
            if (codesize[s] == len) t->values[t->nvalues++] = (uint8_t)s;
    // Canonical codes in that order.
    int k = 0;
    uint16_t code = 0;
    for (int len = 1; len <= 16; len++) {
        for (int n = 0; n < t->bits[len]; n++, k++) {
            t->code[t->values[k]] = code++;
            t->size[t->values[k]] = (uint8_t)len;
        }
        code <<= 1;
    }
}

struct bit_writer {
    std::vector<uint8_t>* out;
    uint64_t acc = 0;
    int nbits = 0;
    void put(uint32_t v, int n) {
        if (n == 0) return;
        acc = (acc << n) | (v & ((1u << n) - 1));
        nbits += n;
        if (nbits < 32) return;
        while (nbits >= 8) {
            uint8_t b = (uint8_t)(acc >> (nbits - 8));
            out->push_back(b);
            if (b == 0xFF) out->push_back(0);  // byte stuffing
            nbits -= 8;
        }
    }
    void flush() {
        if (nbits % 8) put(0x7F, 8 - nbits % 8);  // pad with ones
        while (nbits >= 8) {
            uint8_t b = (uint8_t)(acc >> (nbits - 8));
            out->push_back(b);
            if (b == 0xFF) out->push_back(0);
            nbits -= 8;
        }
    }
};

static void put16(std::vector<uint8_t>* out, int v) {
    out->push_back((uint8_t)(v >> 8));
    out->push_back((uint8_t)v);
}

void ljpeg_encode_tile(const uint16_t* samples, int tile_w, int tile_h, int components,
                       std::vector<uint8_t>* out) {
    uint32_t freq[17] = {0};
    for_each_diff(samples, tile_w, tile_h, components, [&](int cat, int) { freq[cat]++; });
    huff_table t;
    build_table(freq, &t);
    out->reserve(out->size() + (size_t)tile_w * tile_h * 2 + 256);

    out->push_back(0xFF);
    out->push_back(0xD8);  // SOI

    out->push_back(0xFF);
    out->push_back(0xC4);  // DHT: one table, class 0, id 0
    put16(out, 2 + 1 + 16 + t.nvalues);
    out->push_back(0x00);
    for (int k = 1; k <= 16; k++) out->push_back(t.bits[k]);
    for (int k = 0; k < t.nvalues; k++) out->push_back(t.values[k]);

    out->push_back(0xFF);
    out->push_back(0xC3);  // SOF3
    put16(out, 8 + 3 * components);
    out->push_back(16);
    put16(out, tile_h);
    put16(out, tile_w / components);
    out->push_back((uint8_t)components);
    for (int c = 0; c < components; c++) {
        out->push_back((uint8_t)(c + 1));
        out->push_back(0x11);
        out->push_back(0);
    }

    out->push_back(0xFF);
    out->push_back(0xDA);  // SOS
    put16(out, 6 + 2 * components);
    out->push_back((uint8_t)components);
    for (int c = 0; c < components; c++) {
        out->push_back((uint8_t)(c + 1));
        out->push_back(0x00);
    }
    out->push_back(1);  // predictor 1
    out->push_back(0);
    out->push_back(0);

    bit_writer bw;
    bw.out = out;
    for_each_diff(samples, tile_w, tile_h, components, [&](int cat, int d) {
        bw.put(t.code[cat], t.size[cat]);
        // Category 16 (difference -32768) carries no extra bits.
        if (cat && cat < 16) bw.put((uint32_t)(d < 0 ? d - 1 : d), cat);
    });
    bw.flush();

    out->push_back(0xFF);
    out->push_back(0xD9);  // EOI
}
