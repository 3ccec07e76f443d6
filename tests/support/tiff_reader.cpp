/*
 * Parses little-endian TIFF data held in memory. A directory is copied out entry by entry, keeping
 * both the content of each value cell and its file position, so the value functions can decide
 * later where the bytes lie. A lookup by tag then leads to numbers or raw bytes. The tag helpers
 * report a missing tag as a test failure, while the DNG reader just returns with ok still false.
 */
#include "support/tiff_reader.h"

#include <gtest/gtest.h>

uint16_t tiff_file::u16(size_t off) const {
    EXPECT_LE(off + 2, data.size());
    if (off + 2 > data.size()) return 0;
    // The uint8_t casts stop bytes from 0x80 up being sign-extended; bytes 34 12 give 0x1234.
    return (uint16_t)((uint8_t)data[off] | (uint8_t)data[off + 1] << 8);
}

uint32_t tiff_file::u32(size_t off) const {
    EXPECT_LE(off + 4, data.size());
    if (off + 4 > data.size()) return 0;
    return (uint32_t)u16(off) | (uint32_t)u16(off + 2) << 16;
}

tiff_ifd tiff_file::ifd(uint32_t off) const {
    tiff_ifd d;
    d.offset = off;
    uint16_t n = u16(off);
    for (uint16_t i = 0; i < n; i++) {
        // Entries of 12 bytes follow the 2-byte count: for off 8, entry 1 starts at 22 and its
        // cell at 30.
        size_t p = off + 2 + 12 * (size_t)i;
        d.entries.push_back({u16(p), u16(p + 2), u32(p + 4), u32(p + 8), (uint32_t)(p + 8)});
    }
    d.next = u32(off + 2 + 12 * (size_t)n);
    return d;
}

int tiff_type_size(int type) {
    static const int sizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type >= 1 && type <= 12 ? sizes[type] : 0;
}

uint32_t value_size(const tiff_entry& e) { return e.count * (uint32_t)tiff_type_size(e.type); }

// Two 16-bit values fill the cell exactly and are read there; three need 6 bytes, so the cell
// holds their offset.
uint32_t value_offset(const tiff_entry& e) { return value_size(e) > 4 ? e.cell : e.cell_offset; }

std::string value_bytes(const tiff_file& f, const tiff_entry& e) {
    uint32_t off = value_offset(e), n = value_size(e);
    if ((size_t)off + n > f.data.size()) {
        ADD_FAILURE() << "value of tag " << e.tag << " outside the file";
        return "";
    }
    return f.data.substr(off, n);
}

std::vector<uint32_t> values(const tiff_file& f, const tiff_entry& e) {
    std::vector<uint32_t> v;
    uint32_t off = value_offset(e);
    int sz = tiff_type_size(e.type);
    if (sz == 1) {
        for (uint32_t i = 0; i < e.count; i++) v.push_back((uint8_t)f.data[off + i]);
    } else if (sz == 2) {
        for (uint32_t i = 0; i < e.count; i++) v.push_back(f.u16(off + 2 * i));
    } else {
        // An 8-byte type yields two words per value, an unknown type (size 0) none.
        for (uint32_t i = 0; i < e.count * (uint32_t)(sz / 4); i++) v.push_back(f.u32(off + 4 * i));
    }
    return v;
}

const tiff_entry* find(const tiff_ifd& d, uint16_t tag) {
    for (auto& e : d.entries)
        if (e.tag == tag) return &e;
    return nullptr;
}

std::vector<uint32_t> tag_values(const tiff_file& f, const tiff_ifd& d, uint16_t tag) {
    const tiff_entry* e = find(d, tag);
    if (!e) {
        ADD_FAILURE() << "tag " << tag << " missing";
        return {};
    }
    return values(f, *e);
}

std::string tag_bytes(const tiff_file& f, const tiff_ifd& d, uint16_t tag) {
    const tiff_entry* e = find(d, tag);
    if (!e) {
        ADD_FAILURE() << "tag " << tag << " missing";
        return "";
    }
    return value_bytes(f, *e);
}

dng_raw_image read_dng_raw(const std::string& data) {
    dng_raw_image img;
    // The explicit length 4 keeps the zero byte inside the literal.
    if (data.size() < 8 || data.compare(0, 4, std::string("II\x2a\0", 4)) != 0) return img;
    tiff_file f{data};
    tiff_ifd ifd0 = f.ifd(f.u32(4));
    const tiff_entry* sub = find(ifd0, 330);
    if (!sub) return img;
    tiff_ifd raw = f.ifd(values(f, *sub)[0]);
    const uint16_t tags[5] = {256, 257, 50714, 50717, 273};
    uint32_t v[5];
    for (int i = 0; i < 5; i++) {
        const tiff_entry* e = find(raw, tags[i]);
        if (!e) return img;
        v[i] = values(f, *e)[0];
    }
    img.width = v[0];
    img.height = v[1];
    img.black = v[2];
    img.white = v[3];
    size_t count = (size_t)img.width * img.height;
    // On this return ok stays false although size and levels are already set.
    if (v[4] + 2 * count > data.size()) return img;
    img.samples.resize(count);
    for (size_t i = 0; i < count; i++) img.samples[i] = f.u16(v[4] + 2 * i);
    img.ok = true;
    return img;
}
