// Walks only the directories of a TIFF/DNG (IFD0's chain and the SubIFDs
// below them), reading each entry where it lies, so that a pass over
// thousands of full-size frames reads a few kilobytes of each.
#include "dng/dng_levels.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dng/tiff_tags.h"

namespace {

enum : uint16_t { type_short = 3, type_long = 4, type_rational = 5, type_ifd = 13 };

// Enough for any real DNG; a looping or hostile chain stops here.
const int max_directories = 64;
const uint32_t max_entries = 4096;

struct dng_file {
    int fd;
    uint64_t size;
    int big;  // "MM" byte order

    bool read(uint64_t pos, void* out, size_t n) const {
        if (pos > size || n > size - pos) return false;
        return pread(fd, out, n, (off_t)pos) == (ssize_t)n;
    }
    uint32_t u16(const uint8_t* p) const { return big ? (p[0] << 8 | p[1]) : (p[0] | p[1] << 8); }
    uint32_t u32(const uint8_t* p) const {
        return big ? ((uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3])
                   : (p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
    }
};

struct entry {
    uint16_t tag, type;
    uint32_t count;
    uint8_t field[4];  // the value, or its offset when longer than four bytes
};

struct directory {
    std::vector<entry> entries;
    uint32_t next;
    const entry* find(uint16_t tag) const {
        for (const entry& e : entries)
            if (e.tag == tag) return &e;
        return nullptr;
    }
};

bool read_directory(const dng_file& f, uint32_t off, directory* d) {
    uint8_t b[12];
    if (!f.read(off, b, 2)) return false;
    uint32_t n = f.u16(b);
    if (n == 0 || n > max_entries) return false;
    std::vector<uint8_t> raw((size_t)n * 12 + 4);
    if (!f.read(off + 2, raw.data(), raw.size())) return false;
    d->entries.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* p = raw.data() + (size_t)i * 12;
        entry& e = d->entries[i];
        e.tag = (uint16_t)f.u16(p);
        e.type = (uint16_t)f.u16(p + 2);
        e.count = f.u32(p + 4);
        memcpy(e.field, p + 8, 4);
    }
    d->next = f.u32(raw.data() + (size_t)n * 12);
    return true;
}

// Value i of a SHORT, LONG or IFD entry; false for other types or when it
// cannot be read.
bool integer_value(const dng_file& f, const entry& e, uint32_t i, uint32_t* v) {
    size_t width = e.type == type_short ? 2 : (e.type == type_long || e.type == type_ifd) ? 4 : 0;
    if (!width || i >= e.count) return false;
    uint8_t b[4];
    if ((uint64_t)e.count * width <= 4) {
        memcpy(b, e.field + i * width, width);
    } else if (!f.read((uint64_t)f.u32(e.field) + (uint64_t)i * width, b, width)) {
        return false;
    }
    *v = width == 2 ? f.u16(b) : f.u32(b);
    return true;
}

// The one value of a level entry: SHORT, LONG, or a RATIONAL that is a whole
// number. Other types and other counts are not levels lumaweave wrote.
bool single_level(const dng_file& f, const entry& e, int32_t* level) {
    if (e.count != 1) return false;
    uint32_t v;
    if (e.type == type_rational) {
        uint8_t b[8];
        if (!f.read(f.u32(e.field), b, 8)) return false;
        uint32_t num = f.u32(b), den = f.u32(b + 4);
        if (den == 0 || num % den != 0) return false;
        v = num / den;
    } else if (e.type == type_short || e.type == type_long) {
        if (!integer_value(f, e, 0, &v)) return false;
    } else {
        return false;
    }
    if (v > (uint32_t)INT32_MAX) return false;
    *level = (int32_t)v;
    return true;
}

// lumaweave's metadata copy marks every output with the keyword Twingain
// (dc:subject); other DNGs, the inputs among them, are not its to rewrite.
bool has_output_keyword(const dng_file& f, uint32_t ifd0) {
    directory d;
    if (!read_directory(f, ifd0, &d)) return false;
    const entry* e = d.find(tag_xmp);
    const uint32_t max_xmp = 16u << 20;
    if (!e || (e->type != 1 && e->type != 7) || e->count == 0 || e->count > max_xmp) return false;
    std::string xmp(e->count, '\0');
    if (e->count <= 4) memcpy(xmp.data(), e->field, e->count);
    else if (!f.read(f.u32(e->field), xmp.data(), e->count)) return false;
    size_t open = xmp.find("<dc:subject>");
    size_t close = xmp.find("</dc:subject>", open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return false;
    size_t mark = xmp.find("<rdf:li>Twingain</rdf:li>", open);
    return mark != std::string::npos && mark < close;
}

bool is_full_size_cfa(const dng_file& f, const directory& d) {
    uint32_t subfile = 0, photometric = 0;
    const entry* e = d.find(tag_new_subfile_type);
    if (e && !integer_value(f, *e, 0, &subfile)) return false;
    e = d.find(tag_photometric);
    if (!e || !integer_value(f, *e, 0, &photometric)) return false;
    return subfile == 0 && photometric == (uint32_t)photometric_cfa;
}

// Depth-first over IFD0's chain and each directory's SubIFDs; the first
// full-size CFA directory wins.
bool find_raw_directory(const dng_file& f, uint32_t first, directory* raw, bool* dng_version) {
    std::vector<uint32_t> pending{first};
    std::vector<uint32_t> seen;
    while (!pending.empty() && (int)seen.size() < max_directories) {
        uint32_t off = pending.back();
        pending.pop_back();
        bool again = false;
        for (uint32_t s : seen) again = again || s == off;
        if (off == 0 || again) continue;
        seen.push_back(off);
        directory d;
        if (!read_directory(f, off, &d)) continue;
        if (d.find(tag_dng_version)) *dng_version = true;
        if (is_full_size_cfa(f, d)) {
            *raw = d;
            return true;
        }
        // The chain's next directory after this one's SubIFDs.
        if (d.next) pending.push_back(d.next);
        if (const entry* sub = d.find(tag_sub_ifds)) {
            uint32_t n = sub->count < (uint32_t)max_directories ? sub->count : (uint32_t)max_directories;
            for (uint32_t i = n; i-- > 0;) {
                uint32_t child;
                if (integer_value(f, *sub, i, &child)) pending.push_back(child);
            }
        }
    }
    return false;
}

}  // namespace

int dng_read_levels(const char* path, int32_t* black, int32_t* white, std::string* why) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = std::string("cannot be read (") + strerror(errno) + ")";
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = "is not a regular file";
        return 0;
    }
    dng_file f{fd, (uint64_t)st.st_size, 0};
    uint8_t head[8];
    bool tiff = f.read(0, head, 8) && head[0] == head[1] && (head[0] == 'I' || head[0] == 'M');
    f.big = tiff && head[0] == 'M';
    int ok = 0;
    directory raw;
    bool dng_version = false;
    if (!tiff || f.u16(head + 2) != 42) {
        *why = "is not a DNG";
    } else if (!find_raw_directory(f, f.u32(head + 4), &raw, &dng_version) || !dng_version) {
        *why = dng_version ? "has no raw image" : "is not a DNG";
    } else if (!has_output_keyword(f, f.u32(head + 4))) {
        *why = "is not a DNG written by lumaweave";
    } else {
        const entry* b = raw.find(tag_black_level);
        const entry* w = raw.find(tag_white_level);
        if (!b || !w) {
            *why = "has no BlackLevel or WhiteLevel";
        } else if (b->count != 1 || raw.find(tag_black_level_delta_h) || raw.find(tag_black_level_delta_v)) {
            *why = "has more than one black level";
        } else if (!single_level(f, *b, black) || !single_level(f, *w, white)) {
            *why = "has a BlackLevel or WhiteLevel that is not one whole number";
        } else {
            ok = 1;
        }
    }
    close(fd);
    return ok;
}
