/*
 * Parses classic TIFF structure by position, so image data is never loaded. The header check
 * settles the byte order that later decoding relies on, so it must come first; its offset leads to
 * a directory, whose entries then yield value positions or integers. File accesses go through one
 * bounds-checked read.
 */
#include "dng/tiff_directory.h"

#include <cstring>
#include <unistd.h>

bool tiff_source::read(uint64_t pos, void* out, size_t n) const {
    // Testing pos first keeps size - pos from wrapping, and comparing n with the remainder avoids
    // overflow in pos + n.
    if (pos > size || n > size - pos) return false;
    if (mem) {
        memcpy(out, mem + pos, n);
        return true;
    }
    return pread(fd, out, n, (off_t)pos) == (ssize_t)n;
}

bool tiff_open_header(tiff_source* f, uint32_t* first) {
    uint8_t head[8];
    if (!f->read(0, head, 8) || head[0] != head[1] || (head[0] != 'I' && head[0] != 'M')) return false;
    f->big = head[0] == 'M';
    if (f->u16(head + 2) != 42) return false;
    *first = f->u32(head + 4);
    return true;
}

bool tiff_read_directory(const tiff_source& f, uint32_t off, tiff_directory* d) {
    uint8_t b[12];
    if (!f.read(off, b, 2)) return false;
    uint32_t n = f.u16(b);
    if (n == 0 || n > tiff_max_entries) return false;
    // The extra 4 bytes hold the next-directory offset, so a directory cut off before it is
    // refused.
    std::vector<uint8_t> raw((size_t)n * 12 + 4);
    if (!f.read(off + 2, raw.data(), raw.size())) return false;
    d->entries.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* p = raw.data() + (size_t)i * 12;
        tiff_entry& e = d->entries[i];
        e.tag = (uint16_t)f.u16(p);
        e.type = (uint16_t)f.u16(p + 2);
        e.count = f.u32(p + 4);
        memcpy(e.field, p + 8, 4);
        // With off = 8, entry 1 lies at 8 + 2 + 12 = 22 and its value cell at 30.
        e.at = (uint64_t)off + 2 + (uint64_t)i * 12;
    }
    d->next = f.u32(raw.data() + (size_t)n * 12);
    return true;
}

size_t tiff_type_size(uint16_t type) {
    switch (type) {
    case 3: case 8: return 2;              // SHORT, SSHORT
    case 4: case 9: case 11: case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5: case 10: case 12: return 8;    // RATIONAL, SRATIONAL, DOUBLE
    }
    return 1;
}

bool tiff_value_position(const tiff_source& f, const tiff_entry& e, uint64_t* pos, uint64_t* bytes) {
    uint64_t n = (uint64_t)e.count * tiff_type_size(e.type);
    // Two SHORTs (4 bytes) sit in the cell; three (6 bytes) are reached through the offset.
    uint64_t p = n <= 4 ? e.at + 8 : f.u32(e.field);
    if (p > f.size || n > f.size - p) return false;
    *pos = p;
    *bytes = n;
    return true;
}

bool tiff_integer_value(const tiff_source& f, const tiff_entry& e, uint32_t i, uint32_t* v) {
    size_t width = e.type == tiff_type_short ? 2 : (e.type == tiff_type_long || e.type == tiff_type_ifd) ? 4 : 0;
    if (!width || i >= e.count) return false;
    uint8_t b[4];
    if ((uint64_t)e.count * width <= 4) {
        // Values pack from the cell's first byte in either byte order, so SHORT 1 starts at field
        // + 2.
        memcpy(b, e.field + i * width, width);
    } else if (!f.read((uint64_t)f.u32(e.field) + (uint64_t)i * width, b, width)) {
        return false;
    }
    *v = width == 2 ? f.u16(b) : f.u32(b);
    return true;
}
