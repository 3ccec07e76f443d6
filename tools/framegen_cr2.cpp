// Writing generated frames as CR2 files: a little-endian TIFF with the CR2
// signature, Make and Model, an EXIF directory whose maker note carries
// CanonModelID, and the raw frame as one lossless-JPEG strip of two
// interleaved components (one JPEG row is one sensor row), which is how
// dcraw and exiftool find a camera's raw data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dng/ljpeg.h"
#include "framegen.h"

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

struct tiff_entry {
    uint16_t tag, type;
    uint32_t count, value;
};

// Writes a directory of n entries at `at` (entries sorted by tag, next
// directory 0).
void write_ifd(std::vector<uint8_t>& b, size_t at, const tiff_entry* e, int n) {
    put16(b, at, (uint32_t)n);
    for (int i = 0; i < n; i++) {
        size_t p = at + 2 + 12 * (size_t)i;
        put16(b, p, e[i].tag);
        put16(b, p + 2, e[i].type);
        put32(b, p + 4, e[i].count);
        if (e[i].type == 3 && e[i].count == 1)
            put16(b, p + 8, e[i].value);
        else
            put32(b, p + 8, e[i].value);
    }
    put32(b, at + 2 + 12 * (size_t)n, 0);
}

size_t ifd_bytes(int n) { return 2 + 12 * (size_t)n + 4; }

}  // namespace

int framegen_save_frame_cr2(const char* path, const uint16_t* frame, int width, int height, uint32_t model_id,
                            const char* model) {
    if (width <= 0 || height <= 0 || width % 2 || !model) return 0;
    std::vector<uint8_t> jpeg;
    ljpeg_encode_tile(frame, width, height, 2, &jpeg);

    std::string make("Canon");
    std::string model_text(model);
    enum { n0 = 9, n_exif = 1, n_note = 1 };
    // Header (8), CR2 signature and raw directory offset (8), IFD0, the EXIF
    // directory, the maker note, the texts, then the JPEG strip.
    size_t ifd0 = 16;
    size_t exif = ifd0 + ifd_bytes(n0);
    size_t note = exif + ifd_bytes(n_exif);
    size_t make_at = note + ifd_bytes(n_note);
    size_t model_at = make_at + make.size() + 1;
    size_t strip = (model_at + model_text.size() + 1 + 15) & ~(size_t)15;
    std::vector<uint8_t> b(strip, 0);
    b[0] = 'I';
    b[1] = 'I';
    put16(b, 2, 42);
    put32(b, 4, (uint32_t)ifd0);
    b[8] = 'C';
    b[9] = 'R';
    b[10] = 2;
    b[11] = 0;
    put32(b, 12, (uint32_t)ifd0);

    const tiff_entry e0[n0] = {
        {0x0100, 4, 1, (uint32_t)width},
        {0x0101, 4, 1, (uint32_t)height},
        {0x0103, 3, 1, 6},  // lossless JPEG
        {0x010f, 2, (uint32_t)make.size() + 1, (uint32_t)make_at},
        {0x0110, 2, (uint32_t)model_text.size() + 1, (uint32_t)model_at},
        {0x0111, 4, 1, (uint32_t)strip},
        {0x0112, 3, 1, 1},
        {0x0117, 4, 1, (uint32_t)jpeg.size()},
        {0x8769, 4, 1, (uint32_t)exif},
    };
    write_ifd(b, ifd0, e0, n0);
    const tiff_entry ex[n_exif] = {{0x927c, 7, (uint32_t)ifd_bytes(n_note), (uint32_t)note}};
    write_ifd(b, exif, ex, n_exif);
    const tiff_entry mk[n_note] = {{0x0010, 4, 1, model_id}};  // CanonModelID
    write_ifd(b, note, mk, n_note);
    memcpy(&b[make_at], make.c_str(), make.size());
    memcpy(&b[model_at], model_text.c_str(), model_text.size());

    FILE* f = fopen(path, "wb");
    if (!f) return 0;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size() && fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
    if (fclose(f) != 0) ok = false;
    return ok ? 1 : 0;
}
