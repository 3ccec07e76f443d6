// Lossless compression of an uncompressed DNG (see dng_pack.h for the layout).
//
// The input is walked as a TIFF tree: IFD0 and its chain, SubIFDs, the EXIF,
// GPS and interoperability directories, out-of-line values and the image
// strips. Every byte range found is a span; every 32-bit field that holds the
// offset of a span is a pointer. Spans before the raw image stay where they
// are; spans after it move down and their pointers are rewritten. Maker notes
// and DNG private data carry offsets of their own and are never moved.
#include "dng/dng_pack.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/parallel.h"
#include "dng/ljpeg.h"
#include "dng/tiff_tags.h"

namespace {

const int max_directories = 64;

struct file_view {
    const uint8_t* d;
    size_t size;
    int big;  // "MM" byte order
    uint32_t u16(size_t p) const { return big ? (d[p] << 8 | d[p + 1]) : (d[p] | d[p + 1] << 8); }
    uint32_t u32(size_t p) const {
        return big ? ((uint32_t)d[p] << 24 | d[p + 1] << 16 | d[p + 2] << 8 | d[p + 3])
                   : (d[p] | d[p + 1] << 8 | d[p + 2] << 16 | (uint32_t)d[p + 3] << 24);
    }
};

void put16(std::vector<uint8_t>* v, size_t p, uint32_t x, int big) {
    if (big) {
        (*v)[p] = (uint8_t)(x >> 8);
        (*v)[p + 1] = (uint8_t)x;
    } else {
        (*v)[p] = (uint8_t)x;
        (*v)[p + 1] = (uint8_t)(x >> 8);
    }
}

void put32(std::vector<uint8_t>* v, size_t p, uint32_t x, int big) {
    for (int i = 0; i < 4; i++) (*v)[p + i] = (uint8_t)(big ? x >> (24 - 8 * i) : x >> (8 * i));
}

int type_size(int type) {
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
    }
}

struct entry {
    uint16_t tag, type;
    uint32_t count;
    size_t pos;        // of the 12-byte entry
    size_t value_pos;  // of the value: pos + 8 when inline
    size_t size;       // bytes of the value
};

struct directory {
    size_t off;
    std::vector<entry> entries;
    uint32_t next;
    int in_main_chain;  // IFD0 chain or a SubIFD (not EXIF, GPS, interop)
    const entry* find(uint16_t tag) const {
        for (const entry& e : entries)
            if (e.tag == tag) return &e;
        return nullptr;
    }
};

struct span {
    size_t off, size;
    int movable;     // 0 never, 1 as it is, 2 a maker note: only if it reads as an IFD (below)
    int owner;       // directory index whose entry owns it, -1 for directories
    size_t new_off;
};

struct pointer {
    size_t pos;      // of the 32-bit field
    size_t target;
    int patchable;   // a 32-bit offset (SHORT strip offsets cannot be rewritten)
    int owner;       // directory whose entry or next field holds it
};

int is_ifd_tag(const entry& e) {
    return e.tag == tag_sub_ifds || e.tag == tag_exif_ifd || e.tag == tag_gps_ifd || e.tag == tag_interop_ifd ||
           e.type == 13;
}

int count_tag_of(uint16_t offsets_tag) {
    if (offsets_tag == tag_strip_offsets) return tag_strip_byte_counts;
    if (offsets_tag == tag_tile_offsets) return tag_tile_byte_counts;
    if (offsets_tag == tag_jpeg_offset) return tag_jpeg_length;
    return 0;
}

// A maker note laid out as a Canon-style IFD at its start, whose
// out-of-line values are file offsets inside the note itself: it can move as
// a whole when those offsets move with it. Fills the positions of the offset
// fields and of a trailing "II*\0" + note-offset marker (0 when there is
// none). Anything else (offsets relative to the note, values outside it,
// another layout) returns 0, and such a note is never moved.
int maker_note_offsets(const file_view& f, size_t off, size_t size, std::vector<size_t>* fields, size_t* trailer) {
    fields->clear();
    *trailer = 0;
    if (size < 6) return 0;
    uint32_t n = f.u16(off);
    if (n == 0 || n > 1000 || 2 + 12 * (size_t)n > size) return 0;
    for (uint32_t i = 0; i < n; i++) {
        size_t p = off + 2 + 12 * (size_t)i;
        int ts = type_size((int)f.u16(p + 2));
        if (!ts) return 0;
        size_t bytes = (size_t)f.u32(p + 4) * ts;
        if (bytes <= 4) continue;
        size_t v = f.u32(p + 8);
        if (v < off + 2 + 12 * (size_t)n || v + bytes > off + size) return 0;
        fields->push_back(p + 8);
    }
    if (size >= 2 + 12 * (size_t)n + 8) {
        size_t t = off + size - 8;
        if (((f.d[t] == 'I' && f.d[t + 1] == 'I' && f.d[t + 2] == 42 && f.d[t + 3] == 0) ||
             (f.d[t] == 'M' && f.d[t + 1] == 'M' && f.d[t + 2] == 0 && f.d[t + 3] == 42)) &&
            f.u32(t + 4) == off)
            *trailer = t + 4;
    }
    return 1;
}

struct tiff_tree {
    file_view f;
    std::vector<directory> dirs;
    std::vector<span> spans;
    std::vector<pointer> pointers;
    char why[200] = "";

    int fail(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(why, sizeof why, fmt, ap);
        va_end(ap);
        return 0;
    }

    uint32_t value(const entry& e, uint32_t i) const {
        size_t p = e.value_pos + (size_t)i * type_size(e.type);
        switch (e.type) {
        case 1: case 7: return f.d[p];
        case 3: return f.u16(p);
        default: return f.u32(p);
        }
    }

    std::vector<size_t> path;  // the directories being walked, outermost first

    // Each directory is read once; one that points back at a directory it
    // was reached from is a loop and refused, as is a tree deeper than a
    // file of ours can be.
    int walk(size_t off, int main_chain, int depth) {
        for (size_t p : path)
            if (p == off) return fail("directory loop");
        for (const directory& d : dirs)
            if (d.off == off) return 1;  // already seen
        if ((int)dirs.size() >= max_directories || depth > 8) return fail("too many directories");
        path.push_back(off);
        int ok = walk_new(off, main_chain, depth);
        path.pop_back();
        return ok;
    }

    int walk_new(size_t off, int main_chain, int depth) {
        if (off < 8 || off + 2 > f.size) return fail("directory offset outside the file");
        uint32_t n = f.u16(off);
        if (n == 0 || off + 2 + 12 * (size_t)n + 4 > f.size) return fail("directory outside the file");
        directory d;
        d.off = off;
        d.in_main_chain = main_chain;
        d.next = f.u32(off + 2 + 12 * (size_t)n);
        int index = (int)dirs.size();
        spans.push_back({off, 2 + 12 * (size_t)n + 4, 1, -1, 0});
        for (uint32_t i = 0; i < n; i++) {
            size_t p = off + 2 + 12 * (size_t)i;
            entry e;
            e.tag = (uint16_t)f.u16(p);
            e.type = (uint16_t)f.u16(p + 2);
            e.count = f.u32(p + 4);
            e.pos = p;
            int ts = type_size(e.type);
            if (!ts) return fail("unknown field type %d in tag %d", e.type, e.tag);
            if (e.count > f.size) return fail("tag %d too long", e.tag);
            e.size = (size_t)e.count * ts;
            if (e.size > 4) {
                e.value_pos = f.u32(p + 8);
                if (e.value_pos + e.size > f.size) return fail("tag %d outside the file", e.tag);
                int movable = e.tag == tag_maker_note ? 2 : e.tag != tag_dng_private_data;
                spans.push_back({e.value_pos, e.size, movable, index, 0});
                pointers.push_back({p + 8, e.value_pos, 1, index});
            } else {
                e.value_pos = p + 8;
            }
            d.entries.push_back(e);
        }
        dirs.push_back(d);
        // Children after the directory itself, so that indices stay stable.
        const directory dd = dirs[index];
        for (const entry& e : dd.entries) {
            if (is_ifd_tag(e)) {
                if (e.type != 4 && e.type != 13) return fail("tag %d is not a directory offset", e.tag);
                for (uint32_t i = 0; i < e.count; i++) {
                    size_t child = value(e, i);
                    pointers.push_back({e.value_pos + 4 * (size_t)i, child, 1, index});
                    int main = e.tag == tag_sub_ifds || (e.type == 13 && dd.in_main_chain);
                    if (!walk(child, main, depth + 1)) return 0;
                }
            } else if (int ct = count_tag_of(e.tag)) {
                const entry* c = dd.find((uint16_t)ct);
                if (!c || c->count != e.count) return fail("tag %d without matching byte counts", e.tag);
                if (e.type != 3 && e.type != 4) return fail("tag %d is not an offset", e.tag);
                for (uint32_t i = 0; i < e.count; i++) {
                    size_t o = value(e, i), s = value(*c, i);
                    if (o + s > f.size) return fail("image data outside the file");
                    if (s) spans.push_back({o, s, e.type == 4, index, 0});
                    pointers.push_back({e.value_pos + (size_t)i * type_size(e.type), o, e.type == 4, index});
                }
            }
        }
        if (dd.next) {
            pointers.push_back({off + 2 + 12 * (size_t)n, dd.next, 1, index});
            if (!walk(dd.next, main_chain, depth + 1)) return 0;
        }
        return 1;
    }

    int parse(const uint8_t* data, size_t size) {
        f.d = data;
        f.size = size;
        if (f.size < 8) return fail("not a TIFF/DNG file");
        if (f.d[0] == 'I' && f.d[1] == 'I') f.big = 0;
        else if (f.d[0] == 'M' && f.d[1] == 'M') f.big = 1;
        else return fail("not a TIFF/DNG file");
        if (f.u16(2) != 42) return fail("not a TIFF/DNG file");
        pointers.push_back({4, f.u32(4), 1, -1});
        return walk(f.u32(4), 1, 0);
    }

    // The full-resolution CFA image: NewSubfileType 0 and CFA photometry.
    int raw_directory() const {
        for (size_t i = 0; i < dirs.size(); i++) {
            const directory& d = dirs[i];
            const entry* ph = d.find(tag_photometric);
            const entry* nst = d.find(tag_new_subfile_type);
            if (d.in_main_chain && ph && value(*ph, 0) == photometric_cfa && (!nst || value(*nst, 0) == 0))
                return (int)i;
        }
        return -1;
    }

    uint32_t get(const directory& d, uint16_t tag, uint32_t fallback) const {
        const entry* e = d.find(tag);
        return e && e->count ? value(*e, 0) : fallback;
    }
};

// Geometry and sample access of the raw image, whatever its storage.
struct raw_image {
    int width, height;
    uint32_t compression;
};

int check_raw(const tiff_tree& t, const directory& d, raw_image* r, char* why, size_t why_size) {
    r->width = (int)t.get(d, tag_image_width, 0);
    r->height = (int)t.get(d, tag_image_length, 0);
    r->compression = t.get(d, tag_compression, 1);
    if (r->width <= 0 || r->height <= 0 || r->width > 65535 || r->height > 65535) {
        snprintf(why, why_size, "raw image size %d x %d not supported", r->width, r->height);
        return 0;
    }
    const entry* bps = d.find(tag_bits_per_sample);
    if (!bps || bps->count != 1 || t.value(*bps, 0) != 16 || t.get(d, tag_samples_per_pixel, 1) != 1 ||
        t.get(d, tag_planar_configuration, 1) != 1) {
        snprintf(why, why_size, "raw image is not one 16-bit sample per pixel");
        return 0;
    }
    return 1;
}

// Samples of uncompressed strips.
int read_strips(const tiff_tree& t, const directory& d, const raw_image& r, std::vector<uint16_t>* s, char* why,
                size_t why_size) {
    const entry* offs = d.find(tag_strip_offsets);
    const entry* cnts = d.find(tag_strip_byte_counts);
    uint32_t rps = t.get(d, tag_rows_per_strip, (uint32_t)r.height);
    if (rps == 0 || rps > (uint32_t)r.height) rps = (uint32_t)r.height;
    uint32_t strips = ((uint32_t)r.height + rps - 1) / rps;
    if (!offs || !cnts || offs->count != strips) {
        snprintf(why, why_size, "raw image strips do not match its size");
        return 0;
    }
    // The samples must be in the file before anything is allocated for them.
    if ((size_t)r.width * r.height * 2 > t.f.size) {
        snprintf(why, why_size, "raw image larger than the file");
        return 0;
    }
    s->assign((size_t)r.width * r.height, 0);
    size_t row_bytes = (size_t)r.width * 2;
    for (uint32_t i = 0; i < strips; i++) {
        size_t o = t.value(*offs, i), c = t.value(*cnts, i);
        uint32_t y0 = i * rps, y1 = std::min((uint32_t)r.height, y0 + rps);
        if (c < (y1 - y0) * row_bytes || o + (y1 - y0) * row_bytes > t.f.size) {
            snprintf(why, why_size, "raw image strip %u is too short", i);
            return 0;
        }
        for (uint32_t y = y0; y < y1; y++) {
            const uint8_t* p = t.f.d + o + (y - y0) * row_bytes;
            uint16_t* out = s->data() + (size_t)y * r.width;
            for (int x = 0; x < r.width; x++, p += 2)
                out[x] = t.f.big ? (uint16_t)(p[0] << 8 | p[1]) : (uint16_t)(p[0] | p[1] << 8);
        }
    }
    return 1;
}

// Samples of lossless JPEG tiles (or strips, as tiles of full width),
// decoded on `threads` threads; each tile writes only its own samples.
int read_ljpeg(const tiff_tree& t, const directory& d, const raw_image& r, std::vector<uint16_t>* s, int threads,
               char* why, size_t why_size) {
    const entry* offs = d.find(tag_tile_offsets);
    const entry* cnts = d.find(tag_tile_byte_counts);
    uint32_t tw = t.get(d, tag_tile_width, 0), th = t.get(d, tag_tile_length, 0);
    if (!offs) {
        offs = d.find(tag_strip_offsets);
        cnts = d.find(tag_strip_byte_counts);
        tw = (uint32_t)r.width;
        th = t.get(d, tag_rows_per_strip, (uint32_t)r.height);
    }
    if (!offs || !cnts || tw == 0 || th == 0 || tw > 65535 || th > 65535) {
        snprintf(why, why_size, "compressed raw image without tiles");
        return 0;
    }
    uint32_t across = ((uint32_t)r.width + tw - 1) / tw, down = ((uint32_t)r.height + th - 1) / th;
    if (offs->count != across * down || cnts->count != offs->count) {
        snprintf(why, why_size, "tile count does not match the raw image size");
        return 0;
    }
    // Lossless JPEG needs at least one bit per sample: a size the file cannot
    // hold is refused before it is allocated, and so is a tile far larger
    // than the image (what is allocated stays within a small multiple of
    // the file's size).
    size_t area = (size_t)r.width * r.height, tile_area = (size_t)tw * th;
    if (area > 8 * t.f.size || tile_area > std::max(4 * area, (size_t)1 << 16)) {
        snprintf(why, why_size, "raw image larger than the file");
        return 0;
    }
    s->assign(area, 0);
    const int ntiles = (int)offs->count;
    // One flag per tile, joined after the loop.
    std::vector<char> failed(ntiles, 0);
    parallel_for_threads(threads, 0, ntiles, 1, [&](int lo, int hi, int) {
        std::vector<uint16_t> tile((size_t)tw * th);
        for (int i = lo; i < hi; i++) {
            size_t o = t.value(*offs, i), c = t.value(*cnts, i);
            if (o + c > t.f.size || !ljpeg_decode_tile(t.f.d + o, c, (int)tw, (int)th, tile.data())) {
                failed[i] = 1;
                continue;
            }
            uint32_t x0 = (i % across) * tw, y0 = (i / across) * th;
            for (uint32_t y = y0; y < std::min((uint32_t)r.height, y0 + th); y++)
                for (uint32_t x = x0; x < std::min((uint32_t)r.width, x0 + tw); x++)
                    (*s)[(size_t)y * r.width + x] = tile[(size_t)(y - y0) * tw + (x - x0)];
        }
    });
    int bad = -1;
    for (int i = ntiles - 1; i >= 0; i--)
        if (failed[i]) bad = i;
    if (bad >= 0) {
        snprintf(why, why_size, "tile %d cannot be decoded", bad);
        return 0;
    }
    return 1;
}

int is_image_data_tag(uint16_t tag) {
    return tag == tag_compression || tag == tag_strip_offsets || tag == tag_rows_per_strip ||
           tag == tag_strip_byte_counts || (tag >= tag_tile_width && tag <= tag_tile_byte_counts);
}

// Everything a reader sees in the file, independent of where it is stored:
// per directory its entries with their values, directories reached through
// pointers in place of their offsets, image strips by content. For the raw
// image directory the image-data tags are left out.
// A directory reached a second time is described by the order in which it
// was first reached (seen[index], 1 based), so that each is described once.
void describe(const tiff_tree& t, size_t off, int raw_index, std::vector<uint8_t>* out, int depth,
              std::vector<uint32_t>* seen, uint32_t* order) {
    int index = -1;
    for (size_t i = 0; i < t.dirs.size(); i++)
        if (t.dirs[i].off == off) index = (int)i;
    auto add32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) out->push_back((uint8_t)(v >> (8 * i)));
    };
    if (index < 0 || depth > 8) {
        add32(0xFFFFFFFF);
        return;
    }
    if ((*seen)[index]) {
        add32(0x52454621u);
        add32((*seen)[index]);
        return;
    }
    (*seen)[index] = ++*order;
    const directory& d = t.dirs[index];
    int is_raw = index == raw_index;
    add32(is_raw ? 0x52415721u : 0x49464421u);
    for (const entry& e : d.entries) {
        if (is_raw && is_image_data_tag(e.tag)) continue;
        add32(e.tag);
        add32(e.type);
        add32(e.count);
        if (is_ifd_tag(e)) {
            for (uint32_t i = 0; i < e.count; i++) describe(t, t.value(e, i), raw_index, out, depth + 1, seen, order);
        } else if (int ct = count_tag_of(e.tag)) {
            const entry* c = d.find((uint16_t)ct);
            for (uint32_t i = 0; i < e.count; i++) {
                size_t o = t.value(e, i), s = t.value(*c, i);
                add32((uint32_t)s);
                out->insert(out->end(), t.f.d + o, t.f.d + o + s);
            }
        } else {
            size_t at = out->size();
            out->insert(out->end(), t.f.d + e.value_pos, t.f.d + e.value_pos + e.size);
            // A maker note's own offsets, relative to the note.
            std::vector<size_t> fields;
            size_t trailer;
            if (e.tag == tag_maker_note && e.size > 4 &&
                maker_note_offsets(t.f, e.value_pos, e.size, &fields, &trailer)) {
                if (trailer) fields.push_back(trailer);
                for (size_t p : fields) {
                    uint32_t rel = t.f.u32(p) - (uint32_t)e.value_pos;
                    for (int i = 0; i < 4; i++) (*out)[at + (p - e.value_pos) + i] = (uint8_t)(rel >> (8 * i));
                }
            }
        }
    }
    add32(0x454E4421u);
    if (d.next) describe(t, d.next, raw_index, out, depth + 1, seen, order);
}

void describe(const tiff_tree& t, int raw_index, std::vector<uint8_t>* out) {
    std::vector<uint32_t> seen(t.dirs.size(), 0);
    uint32_t order = 0;
    describe(t, t.f.u32(4), raw_index, out, 0, &seen, &order);
}

void align2(std::vector<uint8_t>* v) {
    if (v->size() & 1) v->push_back(0);
}

struct new_entry {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> bytes;  // value in file byte order
};

new_entry make_long_entry(uint16_t tag, const std::vector<uint32_t>& values, int big) {
    new_entry e{tag, 4, (uint32_t)values.size(), std::vector<uint8_t>(values.size() * 4)};
    for (size_t i = 0; i < values.size(); i++) put32(&e.bytes, 4 * i, values[i], big);
    return e;
}

int set_why(char* why, size_t why_size, const char* text) {
    snprintf(why, why_size, "%s", text);
    return 0;
}

}  // namespace

int dng_pack_tile_width(int width) {
    // A multiple of 16 (TIFF) and at most the image width (readers place the
    // samples of a tile row by the tile width), but not exactly half of it:
    // LibRaw 0.20 misreads a frame exactly two tiles wide.
    int tw = std::min((int)dng_pack_tile_size, width / 16 * 16);
    if (tw && 2 * tw == width) tw -= 16;
    return tw;
}

int dng_read_cfa(const uint8_t* file, size_t size, std::vector<uint16_t>* samples, int* width, int* height,
                 char* why, size_t why_size, int threads) {
    tiff_tree t;
    if (!t.parse(file, size)) return set_why(why, why_size, t.why);
    int ri = t.raw_directory();
    if (ri < 0) return set_why(why, why_size, "no raw CFA image in the file");
    raw_image r;
    if (!check_raw(t, t.dirs[ri], &r, why, why_size)) return 0;
    *width = r.width;
    *height = r.height;
    if (r.compression == 1) return read_strips(t, t.dirs[ri], r, samples, why, why_size);
    if (r.compression == 7) return read_ljpeg(t, t.dirs[ri], r, samples, threads, why, why_size);
    snprintf(why, why_size, "raw image compression %u not supported", r.compression);
    return 0;
}

int dng_pack(const uint8_t* in, size_t in_size, std::vector<uint8_t>* out, int threads, char* why,
             size_t why_size) {
    tiff_tree t;
    if (!t.parse(in, in_size)) return set_why(why, why_size, t.why);
    int ri = t.raw_directory();
    if (ri < 0) return set_why(why, why_size, "no raw CFA image in the file");
    const directory& rd = t.dirs[ri];
    raw_image r;
    if (!check_raw(t, rd, &r, why, why_size)) return 0;
    if (r.compression != 1) return set_why(why, why_size, "raw image is already compressed");
    for (const entry& e : rd.entries)
        if (is_ifd_tag(e) || e.tag == tag_jpeg_offset || e.tag == tag_tile_offsets)
            return set_why(why, why_size, "raw image directory with sub-directories not supported");
    std::vector<uint16_t> samples;
    if (!read_strips(t, rd, r, &samples, why, why_size)) return 0;

    // Spans owned by the raw directory (itself, its values, its strips) are
    // replaced; the area its strips cover is where the file is cut.
    const entry* offs = rd.find(tag_strip_offsets);
    const entry* cnts = rd.find(tag_strip_byte_counts);
    size_t raw_off = SIZE_MAX, raw_end = 0;
    for (uint32_t i = 0; i < offs->count; i++) {
        size_t o = t.value(*offs, i), c = t.value(*cnts, i);
        raw_off = std::min(raw_off, o);
        raw_end = std::max(raw_end, o + c);
    }
    if (raw_off < 8) return set_why(why, why_size, "raw image overlaps the file header");
    auto replaced = [&](const span& s) { return s.owner == ri || s.off == rd.off; };

    std::vector<span*> tail;
    for (span& s : t.spans) {
        if (replaced(s)) continue;
        if (s.off < raw_end && s.off + s.size > raw_off)
            return set_why(why, why_size, "other data lies inside the raw image area");
        if (s.off >= raw_end) {
            std::vector<size_t> fields;
            size_t trailer;
            if (s.movable == 2 && maker_note_offsets(t.f, s.off, s.size, &fields, &trailer)) {
                // Its offsets move with it, as pointers of their own.
                for (size_t p : fields) t.pointers.push_back({p, t.f.u32(p), 1, -2});
                if (trailer) t.pointers.push_back({trailer, s.off, 1, -2});
            } else if (s.movable != 1) {
                return set_why(why, why_size, "maker notes or private data follow the raw image and cannot be moved");
            }
            tail.push_back(&s);
        }
    }
    std::sort(tail.begin(), tail.end(), [](const span* a, const span* b) {
        return a->off != b->off ? a->off < b->off : a->size > b->size;
    });
    // Two pointers to the same bytes are one span; partial overlaps are not
    // something to move blindly.
    std::vector<span*> moved;
    for (span* s : tail) {
        if (!moved.empty() && s->off == moved.back()->off && s->size == moved.back()->size) continue;
        if (!moved.empty() && s->off < moved.back()->off + moved.back()->size)
            return set_why(why, why_size, "overlapping data after the raw image");
        moved.push_back(s);
    }
    // Nothing after the raw image may be left behind unaccounted for (gaps
    // of a few padding bytes aside).
    {
        std::vector<std::pair<size_t, size_t>> cover;
        for (const span& s : t.spans)
            if (s.off + s.size > raw_off) cover.push_back({std::max(s.off, raw_off), s.off + s.size});
        std::sort(cover.begin(), cover.end());
        size_t at = raw_off;
        for (auto& c : cover) {
            if (c.first > at + 3) return set_why(why, why_size, "unknown data after the raw image");
            at = std::max(at, c.second);
        }
        if (in_size > at + 3) return set_why(why, why_size, "unknown data after the raw image");
    }

    // Tiles, padded at the right and bottom edges by repeating the last
    // column and row; coded and checked in parallel, joined in order.
    const int tw = dng_pack_tile_width(r.width), th = dng_pack_tile_size;
    if (!tw) return set_why(why, why_size, "raw image narrower than 16 samples");
    const int across = (r.width + tw - 1) / tw, down = (r.height + th - 1) / th;
    const int ntiles = across * down;
    std::vector<std::vector<uint8_t>> coded(ntiles);
    parallel_for_threads(threads, 0, ntiles, 1, [&](int lo, int hi, int) {
        std::vector<uint16_t> tile((size_t)tw * th);
        for (int i = lo; i < hi; i++) {
            int x0 = (i % across) * tw, y0 = (i / across) * th;
            for (int y = 0; y < th; y++) {
                int sy = std::min(y0 + y, r.height - 1);
                for (int x = 0; x < tw; x++) {
                    int sx = std::min(x0 + x, r.width - 1);
                    tile[(size_t)y * tw + x] = samples[(size_t)sy * r.width + sx];
                }
            }
            ljpeg_encode_tile(tile.data(), tw, th, 2, &coded[i]);
        }
    });

    // The new file: the untouched part, the moved data, the tiles, the new
    // raw directory.
    const int big = t.f.big;
    out->reserve(in_size);
    out->assign(in, in + raw_off);
    for (span* s : moved) {
        align2(out);
        s->new_off = out->size();
        out->insert(out->end(), in + s->off, in + s->off + s->size);
    }
    std::vector<uint32_t> tile_offsets(ntiles), tile_counts(ntiles);
    for (int i = 0; i < ntiles; i++) {
        align2(out);
        if (out->size() + coded[i].size() > 0xFFFFFFF0u) return set_why(why, why_size, "result exceeds 4 GB");
        tile_offsets[i] = (uint32_t)out->size();
        tile_counts[i] = (uint32_t)coded[i].size();
        out->insert(out->end(), coded[i].begin(), coded[i].end());
        std::vector<uint8_t>().swap(coded[i]);
    }

    std::vector<new_entry> entries;
    for (const entry& e : rd.entries) {
        if (is_image_data_tag(e.tag)) continue;
        new_entry n{e.tag, e.type, e.count, {}};
        n.bytes.assign(in + e.value_pos, in + e.value_pos + (e.size > 4 ? e.size : 4));
        entries.push_back(n);
    }
    {
        new_entry c{tag_compression, 3, 1, std::vector<uint8_t>(4, 0)};
        put16(&c.bytes, 0, 7, big);
        entries.push_back(c);
    }
    entries.push_back(make_long_entry(tag_tile_width, {(uint32_t)tw}, big));
    entries.push_back(make_long_entry(tag_tile_length, {(uint32_t)th}, big));
    entries.push_back(make_long_entry(tag_tile_offsets, tile_offsets, big));
    entries.push_back(make_long_entry(tag_tile_byte_counts, tile_counts, big));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const new_entry& a, const new_entry& b) { return a.tag < b.tag; });

    align2(out);
    size_t new_raw = out->size();
    out->resize(new_raw + 2 + 12 * entries.size() + 4, 0);
    put16(out, new_raw, (uint32_t)entries.size(), big);
    for (size_t i = 0; i < entries.size(); i++) {
        const new_entry& e = entries[i];
        size_t p = new_raw + 2 + 12 * i;
        put16(out, p, e.tag, big);
        put16(out, p + 2, e.type, big);
        put32(out, p + 4, e.count, big);
        if (e.bytes.size() > 4) {
            align2(out);
            size_t at = out->size();
            out->insert(out->end(), e.bytes.begin(), e.bytes.end());
            put32(out, p + 8, (uint32_t)at, big);
        } else {
            for (int k = 0; k < 4; k++) (*out)[p + 8 + k] = e.bytes[k];
        }
    }
    if (out->size() > 0xFFFFFFF0u) return set_why(why, why_size, "result exceeds 4 GB");

    // Where a byte of the input ended up; SIZE_MAX when it was dropped.
    auto moved_to = [&](size_t pos) -> size_t {
        if (pos < raw_off) return pos;
        auto it = std::upper_bound(moved.begin(), moved.end(), pos, [](size_t p, const span* s) { return p < s->off; });
        if (it == moved.begin()) return SIZE_MAX;
        const span* s = *(it - 1);
        return pos < s->off + s->size ? s->new_off + (pos - s->off) : SIZE_MAX;
    };
    size_t raw_next_field = new_raw + 2 + 12 * entries.size();
    if (rd.next) {
        size_t target = rd.next == rd.off ? SIZE_MAX : moved_to(rd.next);
        if (target == SIZE_MAX) return set_why(why, why_size, "directory after the raw image cannot be placed");
        put32(out, raw_next_field, (uint32_t)target, big);
    }
    for (const pointer& p : t.pointers) {
        if (p.owner == ri) continue;  // fields of the replaced directory
        size_t target;
        if (p.target == rd.off) target = new_raw;
        else if (p.target < raw_off) target = p.target;
        else target = moved_to(p.target);
        if (target == SIZE_MAX) return set_why(why, why_size, "an offset points into the raw image data");
        if (target == p.target) continue;
        if (!p.patchable) return set_why(why, why_size, "a 16-bit offset would have to move");
        size_t pos = moved_to(p.pos);
        if (pos == SIZE_MAX) return set_why(why, why_size, "an offset field could not be placed");
        put32(out, pos, (uint32_t)target, big);
    }

    // Check the result as a reader will see it: the same tree of entries and
    // values, and the same samples.
    tiff_tree u;
    if (!u.parse(out->data(), out->size())) return set_why(why, why_size, "the result does not parse again");
    int uri = u.raw_directory();
    std::vector<uint8_t> before, after;
    describe(t, ri, &before);
    describe(u, uri, &after);
    if (uri < 0 || before != after) return set_why(why, why_size, "the result's metadata differs from the input's");
    std::vector<uint16_t> check;
    int w, h;
    if (!dng_read_cfa(*out, &check, &w, &h, why, why_size, threads)) return 0;
    if (w != r.width || h != r.height || check != samples)
        return set_why(why, why_size, "the result's samples differ from the input's");
    return 1;
}
