// Reading the directories of a TIFF/DNG where they lie (in a file or in
// memory), one entry at a time, without loading the image: shared by the
// level pass over finished outputs and the DNG writer's second phase.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

enum : uint16_t { tiff_type_short = 3, tiff_type_long = 4, tiff_type_rational = 5, tiff_type_ifd = 13 };

// Enough for any real DNG; a looping or hostile chain stops here.
const int tiff_max_directories = 64;
const uint32_t tiff_max_entries = 4096;

// A TIFF file open for reading: a descriptor, or bytes in memory (mem).
struct tiff_source {
    int fd;
    const uint8_t* mem;
    uint64_t size;
    int big;  // "MM" byte order

    bool read(uint64_t pos, void* out, size_t n) const;
    uint32_t u16(const uint8_t* p) const { return big ? (p[0] << 8 | p[1]) : (p[0] | p[1] << 8); }
    uint32_t u32(const uint8_t* p) const {
        return big ? ((uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3])
                   : (p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
    }
};

// Checks the 8-byte TIFF header and sets the byte order; the offset of IFD0
// goes into first.
bool tiff_open_header(tiff_source* f, uint32_t* first);

struct tiff_entry {
    uint16_t tag, type;
    uint32_t count;
    uint8_t field[4];  // the value, or its offset when longer than four bytes
    uint64_t at;       // file position of the entry itself
};

struct tiff_directory {
    std::vector<tiff_entry> entries;
    uint32_t next;
    const tiff_entry* find(uint16_t tag) const {
        for (const tiff_entry& e : entries)
            if (e.tag == tag) return &e;
        return nullptr;
    }
};

bool tiff_read_directory(const tiff_source& f, uint32_t off, tiff_directory* d);

// Bytes of one value of a TIFF field type (1 for unknown types).
size_t tiff_type_size(uint16_t type);

// File position of the entry's value: the entry's value cell when it fits in
// four bytes, else the offset held there. False when the value would lie
// outside the file.
bool tiff_value_position(const tiff_source& f, const tiff_entry& e, uint64_t* pos, uint64_t* bytes);

// Value i of a SHORT, LONG or IFD entry; false for other types or when it
// cannot be read.
bool tiff_integer_value(const tiff_source& f, const tiff_entry& e, uint32_t i, uint32_t* v);
