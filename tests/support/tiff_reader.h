// A small little-endian TIFF reader for the files the tests write or get
// back (DNGs, previews): directories, entries and their values, plus the raw
// image of a DNG's first SubIFD. Reads past the end count as test failures
// and give zeros.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct tiff_entry {
    uint16_t tag, type;
    uint32_t count;
    uint32_t cell;        // the raw 4-byte value/offset field
    uint32_t cell_offset; // file offset of that field
};

struct tiff_ifd {
    uint32_t offset = 0;
    std::vector<tiff_entry> entries;
    uint32_t next = 0xFFFFFFFF;
};

struct tiff_file {
    std::string data;

    uint16_t u16(size_t off) const;
    uint32_t u32(size_t off) const;
    // The directory at off and the offset of the next one.
    tiff_ifd ifd(uint32_t off) const;
};

// Bytes per value of a TIFF type (0 for an unknown type).
int tiff_type_size(int type);
uint32_t value_size(const tiff_entry& e);
// Offset of the entry's value bytes: the cell itself, or where the cell points.
uint32_t value_offset(const tiff_entry& e);
std::string value_bytes(const tiff_file& f, const tiff_entry& e);
// All values of the entry as unsigned numbers (rationals: num, den, num, ...).
std::vector<uint32_t> values(const tiff_file& f, const tiff_entry& e);
const tiff_entry* find(const tiff_ifd& d, uint16_t tag);
// Values or bytes of a tag that must be there (a missing one is a failure).
std::vector<uint32_t> tag_values(const tiff_file& f, const tiff_ifd& d, uint16_t tag);
std::string tag_bytes(const tiff_file& f, const tiff_ifd& d, uint16_t tag);

// The raw image of a DNG as this program writes it (little-endian, the CFA
// data uncompressed in one strip of IFD0's first SubIFD): its size, levels
// and 16-bit samples. ok is false when the file is not such a DNG.
struct dng_raw_image {
    bool ok = false;
    uint32_t width = 0, height = 0, black = 0, white = 0;
    std::vector<uint16_t> samples;
};
dng_raw_image read_dng_raw(const std::string& data);
