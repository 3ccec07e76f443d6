// Writing generated frames as DNG files, with a Canon maker note so that the
// camera model id can be read back like from a camera file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dng/dng.h"
#include "framegen.h"

namespace {

uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
void put16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

int read_at(FILE* f, long offset, void* dst, size_t size) {
    return fseek(f, offset, SEEK_SET) == 0 && fread(dst, 1, size, f) == size;
}

// Adds a MakerNote (a Canon-style IFD holding CanonModelID) to the EXIF
// directory of a little-endian TIFF. The EXIF directory is rewritten at the
// end of the file with the extra entry (its out-of-line values keep their
// offsets) and IFD0's ExifIFD pointer is moved to it.
int add_canon_maker_note(const char* path, uint32_t model_id) {
    FILE* f = fopen(path, "r+b");
    if (!f) return 0;
    int ok = 0;
    uint8_t head[8];
    do {
        if (!read_at(f, 0, head, 8) || head[0] != 'I' || head[1] != 'I' || get16(head + 2) != 42) break;
        uint32_t ifd0 = get32(head + 4);
        uint8_t cnt[2];
        if (!read_at(f, ifd0, cnt, 2)) break;
        int n0 = get16(cnt);
        std::vector<uint8_t> e0(12 * (size_t)n0);
        if (n0 == 0 || !read_at(f, ifd0 + 2, e0.data(), e0.size())) break;
        long exif_entry_pos = -1;
        uint32_t exif_ifd = 0;
        for (int i = 0; i < n0; i++)
            if (get16(&e0[12 * i]) == 34665) {
                exif_entry_pos = ifd0 + 2 + 12 * i;
                exif_ifd = get32(&e0[12 * i + 8]);
            }
        if (exif_entry_pos < 0) break;
        if (!read_at(f, exif_ifd, cnt, 2)) break;
        int ne = get16(cnt);
        std::vector<uint8_t> ee(12 * (size_t)ne);
        if (!read_at(f, exif_ifd + 2, ee.data(), ee.size())) break;
        if (fseek(f, 0, SEEK_END) != 0) break;
        long end = ftell(f);
        if (end < 0) break;
        uint32_t new_ifd = (uint32_t)((end + 3) & ~3L);
        uint32_t new_ifd_size = 2 + 12 * (ne + 1) + 4;
        uint32_t note_pos = new_ifd + new_ifd_size;

        // The maker note: one entry, CanonModelID (0x0010), LONG.
        uint8_t note[18] = {0};
        put16(note, 1);
        put16(note + 2, 0x0010);
        put16(note + 4, 4);
        put32(note + 6, 1);
        put32(note + 10, model_id);
        put32(note + 14, 0);

        std::vector<uint8_t> ifd(new_ifd_size, 0);
        put16(ifd.data(), ne + 1);
        int out = 0, inserted = 0;
        uint8_t mk[12];
        put16(mk, 37500);
        put16(mk + 2, 7);
        put32(mk + 4, sizeof(note));
        put32(mk + 8, note_pos);
        for (int i = 0; i < ne; i++) {
            if (!inserted && get16(&ee[12 * i]) > 37500) {
                memcpy(&ifd[2 + 12 * out++], mk, 12);
                inserted = 1;
            }
            memcpy(&ifd[2 + 12 * out++], &ee[12 * i], 12);
        }
        if (!inserted) memcpy(&ifd[2 + 12 * out++], mk, 12);

        std::vector<uint8_t> pad(new_ifd - end, 0);
        if (!pad.empty() && fwrite(pad.data(), 1, pad.size(), f) != pad.size()) break;
        if (fwrite(ifd.data(), 1, ifd.size(), f) != ifd.size()) break;
        if (fwrite(note, 1, sizeof(note), f) != sizeof(note)) break;
        uint8_t ptr[4];
        put32(ptr, new_ifd);
        if (fseek(f, exif_entry_pos + 8, SEEK_SET) != 0 || fwrite(ptr, 1, 4, f) != 4) break;
        ok = 1;
    } while (0);
    if (fclose(f) != 0) ok = 0;
    return ok;
}

}  // namespace

static int save_frame_dng(const char* path, const uint16_t* frame, int width, int height, int left, int top,
                          int gbrg, int black, int white, uint32_t model_id) {
    if (width <= 0 || height <= 0 || left < 0 || top < 0 || left >= width || top >= height) return 0;
    size_t count = (size_t)width * height;
    // The writer reverses the samples in place; work on a copy so the
    // caller's frame stays untouched.
    uint16_t* copy = (uint16_t*)malloc_or_die(count * sizeof(uint16_t));
    memcpy(copy, frame, count * sizeof(uint16_t));

    raw_info_record rec;
    raw_info_reset(&rec);
    set_frame_geometry(&rec, copy, width, height, left, top);
    rec.bits_per_pixel = 16;
    rec.black_level = black;
    rec.white_level = white;
    rec.baseline_exposure[0] = 0;
    rec.baseline_exposure[1] = 1;
    // The colour filter pattern of the 2x2 cell at the active area's corner,
    // which is what DNG readers take CFAPattern to describe.
    static const uint8_t rggb[4] = {0, 1, 1, 2};
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) rec.cfa_pattern[i * 2 + j] = rggb[((top + i + (gbrg ? 1 : 0)) & 1) * 2 + ((left + j) & 1)];
    framegen_color_matrix1(rec.color_matrix1);

    // DNG readers take the largest image in the file as the raw one, so the
    // preview must stay smaller than the frame.
    int tw = 384, th = 252;
    if ((long)width * height <= 2L * tw * th) {
        tw = width / 4 > 0 ? width / 4 : 1;
        th = height / 4 > 0 ? height / 4 : 1;
    }
    dng_set_thumbnail_size(tw, th);
    reverse_bytes_order(copy, rec.frame_size);
    int ok = save_dng(path, &rec);
    dng_set_thumbnail_size(384, 252);  // what every conversion uses
    free(copy);
    if (!ok) return 0;
    return model_id ? add_canon_maker_note(path, model_id) : 1;
}

int framegen_save_frame_dng(const char* path, const uint16_t* frame, int width, int height, int left, int top,
                            int gbrg, int black, int white) {
    return save_frame_dng(path, frame, width, height, left, top, gbrg, black, white, framegen_canon_model_id);
}

// The rendering of p at `bits` bits: every sample shifted right by 14 - bits.
static uint16_t* render_at(const framegen_params* p, framegen_truth* t, int bits) {
    if (bits < 1 || bits > 14) return nullptr;
    uint16_t* frame = framegen_render(p, nullptr, t);
    if (!frame) return nullptr;
    size_t n = (size_t)p->width * p->height;
    for (size_t i = 0; i < n; i++) frame[i] = (uint16_t)(frame[i] >> (14 - bits));
    return frame;
}

int framegen_write_dng_as(const char* path, const framegen_params* p, framegen_truth* truth, int bits,
                          uint32_t model_id) {
    framegen_truth local;
    framegen_truth* t = truth ? truth : &local;
    uint16_t* frame = render_at(p, t, bits);
    if (!frame) return 0;
    int shift = 14 - bits;
    int ok = save_frame_dng(path, frame, p->width, p->height, p->left, p->top, p->gbrg, (int)t->black_dark >> shift,
                            t->clip_dark >> shift, model_id);
    free(frame);
    return ok;
}

int framegen_write_dng(const char* path, const framegen_params* p, framegen_truth* truth) {
    return framegen_write_dng_as(path, p, truth, 14, framegen_canon_model_id);
}

int framegen_write_cr2(const char* path, const framegen_params* p, framegen_truth* truth, int bits,
                       uint32_t model_id, const char* model) {
    framegen_truth local;
    framegen_truth* t = truth ? truth : &local;
    uint16_t* frame = render_at(p, t, bits);
    if (!frame) return 0;
    int ok = framegen_save_frame_cr2(path, frame, p->width, p->height, model_id, model);
    free(frame);
    return ok;
}
