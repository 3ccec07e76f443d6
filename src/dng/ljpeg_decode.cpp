// Lossless JPEG decoder (SOF3), used to verify every compressed tile before
// a file is written. Reads only inside the given buffer; any marker or code
// it does not expect makes the stream invalid.
#include <cstring>

#include "dng/ljpeg.h"

namespace {

// Index width of the direct look-up table: 9 bits give 512 entries, and codes of 10 to 16 bits
// take the length-by-length search in decode_symbol.
enum { fast_bits = 9 };

// Only present is initialised. The arrays hold nothing usable until a DHT segment fills them, so
// the scan header is refused unless every table it names is present.
struct decode_table {
    int present = 0;
    // Canonical decoding: for each length, the first code, the last code
    // (-1: none) and the index of its first symbol.
    int mincode[17], maxcode[18], valptr[17];
    uint8_t values[256];
    // Codes of up to fast_bits bits by direct look-up: length << 8 | symbol,
    // 0 when longer.
    uint16_t fast[1 << fast_bits];
};

// A short code owns every index that begins with it. The 2-bit code 10 has shift 7 and fills
// entries 256 to 383, so whatever bits follow it, one look-up finds it. Lengths start at 1, so a
// filled entry is never 0.
void build_fast(decode_table* t) {
    memset(t->fast, 0, sizeof t->fast);
    for (int len = 1; len <= fast_bits; len++) {
        if (t->maxcode[len] < 0) continue;
        for (int code = t->mincode[len]; code <= t->maxcode[len]; code++) {
            int sym = t->values[t->valptr[len] + code - t->mincode[len]];
            int shift = fast_bits - len;
            for (int k = 0; k < (1 << shift); k++) t->fast[(code << shift) | k] = (uint16_t)(len << 8 | sym);
        }
    }
}

// Reads bits most significant first, removing the zero byte after each 0xFF.
// Past the end of the data (or at a marker) it supplies zero bits and
// counts them, so that a stream that needed them is rejected.
struct bit_reader {
    const uint8_t* p;
    const uint8_t* end;
    // Unread bits sit at the top, the next one in bit 63; nbits counts them, including made-up
    // zeros.
    uint64_t acc = 0;
    int nbits = 0;
    long missing = 0;
    void fill() {
        while (nbits <= 56) {
            uint8_t b = 0;
            // At a marker or the end p stays put, so all later bytes are zeros too and made-up
            // bits always lie behind the real ones.
            if (p < end && !(p[0] == 0xFF && (p + 1 >= end || p[1] != 0))) {
                b = *p++;
                if (b == 0xFF) p++;
            } else {
                missing += 8;
            }
            acc |= (uint64_t)b << (56 - nbits);
            nbits += 8;
        }
    }
    // n must be 1 to 32: a shift by 64 is undefined, which is why bits() returns early for 0.
    uint32_t peek(int n) {
        if (nbits < n) fill();
        return (uint32_t)(acc >> (64 - n));
    }
    void skip(int n) {
        acc <<= n;
        nbits -= n;
    }
    int bits(int n) {
        if (!n) return 0;
        // Made-up bits are consumed last, so some were used once fewer remain than were added:
        // with missing 24 and nbits 20, four were used.
        int v = (int)peek(n);
        skip(n);
        return v;
    }
    // Bits consumed that were not in the data.
    int overrun() const { return missing > nbits; }
};

// Peeking past the end is harmless, since only skipped bits count towards overrun(). Returns -1,
// consuming nothing, when no code matches.
int decode_symbol(bit_reader* br, const decode_table* t) {
    uint32_t look = br->peek(16);
    uint16_t f = t->fast[look >> (16 - fast_bits)];
    if (f) {
        br->skip(f >> 8);
        return f & 0xFF;
    }
    for (int len = fast_bits + 1; len <= 16; len++) {
        int code = (int)(look >> (16 - len));
        if (t->maxcode[len] >= 0 && code <= t->maxcode[len] && code >= t->mincode[len]) {
            br->skip(len);
            return t->values[t->valptr[len] + code - t->mincode[len]];
        }
    }
    return -1;
}

int read16(const uint8_t* p) { return p[0] << 8 | p[1]; }

}  // namespace

// Walks the segments up to the scan header, then decodes samples row by row. On failure samples
// may already be partly overwritten.
int ljpeg_decode_tile(const uint8_t* data, size_t size, int tile_w, int tile_h, uint16_t* samples) {
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    if (size < 4 || p[0] != 0xFF || p[1] != 0xD8) return 0;
    p += 2;
    decode_table tables[4];
    int precision = 0, height = 0, width = 0, comps = 0;
    int comp_id[4] = {0}, comp_table[4] = {0};
    int predictor = 0, point_transform = 0;
    for (;;) {
        if (end - p < 4 || p[0] != 0xFF) return 0;
        int marker = p[1];
        int len = read16(p + 2);
        // The length counts its own two bytes but not the marker.
        if (len < 2 || end - p < 2 + len) return 0;
        const uint8_t* seg = p + 4;
        const uint8_t* seg_end = p + 2 + len;
        // Advancing before parsing leaves p on the entropy-coded data when the scan header ends
        // the loop.
        p = seg_end;
        if (marker == 0xC4) {
            // One segment may define several tables back to back.
            while (seg < seg_end) {
                if (seg_end - seg < 17) return 0;
                int id = seg[0] & 15;
                if ((seg[0] >> 4) != 0 || id > 3) return 0;
                decode_table& t = tables[id];
                int total = 0;
                for (int k = 1; k <= 16; k++) total += seg[k];
                if (total > 256 || seg_end - seg < 17 + total) return 0;
                memcpy(t.values, seg + 17, total);
                int code = 0, k = 0;
                for (int len2 = 1; len2 <= 16; len2++) {
                    int n = seg[len2];
                    t.valptr[len2] = k;
                    t.mincode[len2] = code;
                    t.maxcode[len2] = n ? code + n - 1 : -1;
                    code += n;
                    k += n;
                    // Refuses more codes than a length can hold, such as three of length 1 (3 >
                    // 2). This also keeps the indices in build_fast inside the table.
                    if (code > (1 << len2)) return 0;
                    code <<= 1;
                }
                t.present = 1;
                build_fast(&t);
                seg += 17 + total;
            }
        } else if (marker == 0xC3) {
            if (seg_end - seg < 6) return 0;
            precision = seg[0];
            height = read16(seg + 1);
            width = read16(seg + 3);
            comps = seg[5];
            if (comps < 1 || comps > 4 || seg_end - seg < 6 + 3 * comps) return 0;
            for (int c = 0; c < comps; c++) comp_id[c] = seg[6 + 3 * c];
        } else if (marker == 0xDA) {
            // comps is still 0 if no frame header came first, so such a scan is refused.
            if (!comps || seg_end - seg < 1 || seg[0] != comps || seg_end - seg < 1 + 2 * comps + 3) return 0;
            for (int c = 0; c < comps; c++) {
                if (seg[1 + 2 * c] != comp_id[c]) return 0;
                comp_table[c] = seg[2 + 2 * c] >> 4;
                if (comp_table[c] > 3 || !tables[comp_table[c]].present) return 0;
            }
            predictor = seg[1 + 2 * comps];
            point_transform = seg[3 + 2 * comps] & 15;
            break;
        } else if (marker == 0xD9 || marker == 0xD8) {
            return 0;
        }
        // Other segments (application data, comments) are skipped.
    }
    // These ranges also keep the shift for the first prediction from going negative.
    if (precision < 2 || precision > 16 || predictor < 1 || predictor > 7 || point_transform >= precision)
        return 0;
    // The caller's buffer is sized by tile_w and tile_h, so the frame must match before anything
    // is written.
    if (width * comps != tile_w || height != tile_h) return 0;

    bit_reader br;
    br.p = p;
    br.end = end;
    const int mask = (1 << precision) - 1;
    for (int y = 0; y < tile_h; y++) {
        uint16_t* row = samples + (size_t)y * tile_w;
        const uint16_t* up = y ? row - tile_w : nullptr;
        for (int x = 0; x < tile_w; x++) {
            int c = x % comps;
            int cat = decode_symbol(&br, &tables[comp_table[c]]);
            if (cat < 0 || cat > 16) return 0;
            int diff;
            // Category 16 has no extra bits; modulo 2^16, 32768 and -32768 are the same
            // difference.
            if (cat == 0) diff = 0;
            else if (cat == 16) diff = 32768;
            else {
                diff = br.bits(cat);
                // A leading 0 bit marks a negative difference: in category 3, 101 is 5, while 010
                // is 2 - 7 = -5.
                if ((diff & (1 << (cat - 1))) == 0) diff -= (1 << cat) - 1;
            }
            int pred;
            // Row starts predict from above whatever the predictor; the very first samples use
            // mid-range, 32768 at precision 16 without point transform.
            if (x < comps) pred = y ? up[x] : 1 << (precision - point_transform - 1);
            else if (!y) pred = row[x - comps];
            else {
                int a = row[x - comps], b = up[x], cc = up[x - comps];
                switch (predictor) {
                case 1: pred = a; break;
                case 2: pred = b; break;
                case 3: pred = cc; break;
                case 4: pred = a + b - cc; break;
                case 5: pred = a + ((b - cc) >> 1); break;
                case 6: pred = b + ((a - cc) >> 1); break;
                default: pred = (a + b) >> 1; break;
                }
            }
            // The mask wraps sums that leave the range: at 16 bits, 65535 + 1 becomes 0.
            row[x] = (uint16_t)((pred + diff) & mask);
        }
        // Checking once per row is enough, because the reader supplies zeros instead of reading
        // past the end.
        if (br.overrun()) return 0;
    }
    return 1;
}
