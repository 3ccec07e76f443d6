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

#include "dng/tiff_directory.h"
#include "dng/tiff_tags.h"

namespace {

// The one value of a level entry: SHORT, LONG, or a RATIONAL that is a whole
// number. Other types and other counts are not levels lumaweave wrote.
bool single_level(const tiff_source& f, const tiff_entry& e, int32_t* level) {
    if (e.count != 1) return false;
    uint32_t v;
    if (e.type == tiff_type_rational) {
        // A RATIONAL takes eight bytes and so never fits the entry's four-byte field, which holds
        // its file offset instead. 4096/2 gives 2048, while 4095/2 leaves a remainder and is
        // refused. The zero test must come before the modulo.
        uint8_t b[8];
        if (!f.read(f.u32(e.field), b, 8)) return false;
        uint32_t num = f.u32(b), den = f.u32(b + 4);
        if (den == 0 || num % den != 0) return false;
        v = num / den;
    } else if (e.type == tiff_type_short || e.type == tiff_type_long) {
        if (!tiff_integer_value(f, e, 0, &v)) return false;
    } else {
        return false;
    }
    // A LONG above INT32_MAX would turn negative in the cast.
    if (v > (uint32_t)INT32_MAX) return false;
    *level = (int32_t)v;
    return true;
}

// lumaweave's metadata copy marks every output with the keyword Twingain
// (dc:subject); other DNGs, the inputs among them, are not its to rewrite.
bool has_output_keyword(const tiff_source& f, uint32_t ifd0) {
    tiff_directory d;
    if (!tiff_read_directory(f, ifd0, &d)) return false;
    const tiff_entry* e = d.find(tag_xmp);
    const uint32_t max_xmp = 16u << 20;
    // Types 1 and 7 are BYTE and UNDEFINED. The count comes from the file, so it is capped before
    // the string is allocated from it.
    if (!e || (e->type != 1 && e->type != 7) || e->count == 0 || e->count > max_xmp) return false;
    std::string xmp(e->count, '\0');
    // TIFF keeps a value of up to four bytes in the entry itself; a longer one lies at the offset
    // stored there.
    if (e->count <= 4) memcpy(xmp.data(), e->field, e->count);
    else if (!f.read(f.u32(e->field), xmp.data(), e->count)) return false;
    size_t open = xmp.find("<dc:subject>");
    // The search for the end starts at the opening tag, so a closing tag before it cannot pair
    // with it. The keyword must then lie between the two: the same text in another property does
    // not count.
    size_t close = xmp.find("</dc:subject>", open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return false;
    size_t mark = xmp.find("<rdf:li>Twingain</rdf:li>", open);
    return mark != std::string::npos && mark < close;
}

bool is_full_size_cfa(const tiff_source& f, const tiff_directory& d) {
    uint32_t subfile = 0, photometric = 0;
    // A missing NewSubfileType keeps the default 0, a full-size image; a missing photometric tag
    // rules the directory out.
    const tiff_entry* e = d.find(tag_new_subfile_type);
    if (e && !tiff_integer_value(f, *e, 0, &subfile)) return false;
    e = d.find(tag_photometric);
    if (!e || !tiff_integer_value(f, *e, 0, &photometric)) return false;
    return subfile == 0 && photometric == (uint32_t)photometric_cfa;
}

// Depth-first over IFD0's chain and each directory's SubIFDs; the first
// full-size CFA directory wins.
bool find_raw_directory(const tiff_source& f, uint32_t first, tiff_directory* raw, bool* dng_version) {
    // Used as a stack: the offset pushed last is visited next.
    std::vector<uint32_t> pending{first};
    std::vector<uint32_t> seen;
    while (!pending.empty() && (int)seen.size() < tiff_max_directories) {
        uint32_t off = pending.back();
        pending.pop_back();
        bool again = false;
        for (uint32_t s : seen) again = again || s == off;
        if (off == 0 || again) continue;
        // Recorded before the read, so that unreadable directories also count towards the limit
        // and are not tried twice.
        seen.push_back(off);
        tiff_directory d;
        if (!tiff_read_directory(f, off, &d)) continue;
        // Collected over the directories visited up to and including the raw one, since the tag
        // may sit in IFD0 while the CFA image is in a SubIFD.
        if (d.find(tag_dng_version)) *dng_version = true;
        if (is_full_size_cfa(f, d)) {
            *raw = d;
            return true;
        }
        // The chain's next directory after this one's SubIFDs.
        if (d.next) pending.push_back(d.next);
        if (const tiff_entry* sub = d.find(tag_sub_ifds)) {
            uint32_t n = sub->count < (uint32_t)tiff_max_directories ? sub->count : (uint32_t)tiff_max_directories;
            // Pushed in reverse so that child 0 is popped first: with three children the pushes
            // are 2, 1, 0. A count of zero ends the loop before the unsigned index can wrap.
            for (uint32_t i = n; i-- > 0;) {
                uint32_t child;
                if (tiff_integer_value(f, *sub, i, &child)) pending.push_back(child);
            }
        }
    }
    return false;
}

}  // namespace

int dng_read_levels(const char* path, int32_t* black, int32_t* white, std::string* why) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular-file test
    // below then turns it away.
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
    tiff_source f{fd, nullptr, (uint64_t)st.st_size, 0};
    uint8_t head[8];
    // Both bytes must agree, II or MM. When the read fails, head is left unset and the short
    // circuit keeps it from being looked at, here and below.
    bool tiff = f.read(0, head, 8) && head[0] == head[1] && (head[0] == 'I' || head[0] == 'M');
    f.big = tiff && head[0] == 'M';
    int ok = 0;
    tiff_directory raw;
    bool dng_version = false;
    if (!tiff || f.u16(head + 2) != 42) {
        *why = "is not a DNG";
    } else if (!find_raw_directory(f, f.u32(head + 4), &raw, &dng_version) || !dng_version) {
        *why = dng_version ? "has no raw image" : "is not a DNG";
    } else if (!has_output_keyword(f, f.u32(head + 4))) {
        *why = "is not a DNG written by lumaweave";
    } else {
        const tiff_entry* b = raw.find(tag_black_level);
        const tiff_entry* w = raw.find(tag_white_level);
        // Four black levels, one per CFA position, are refused even when equal, as are per-column
        // or per-row deltas. black is stored before white is checked, so the outputs count only
        // when 1 is returned.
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

bool dng_may_hold_original_raw(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    struct stat st;
    bool may = true;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        tiff_source f{fd, nullptr, (uint64_t)st.st_size, 0};
        uint32_t first = 0;
        tiff_directory ifd0;
        const uint16_t tag_original_raw_file_data = 50828;
        // The directory is read only once the header has been accepted, and only success in both
        // steps can turn the answer to false.
        if (tiff_open_header(&f, &first) && tiff_read_directory(f, first, &ifd0))
            may = ifd0.find(tag_original_raw_file_data) != nullptr;
    }
    close(fd);
    return may;
}
