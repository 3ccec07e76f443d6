// Uncompressed DNG writer.
//
// File layout: TIFF header, IFD0 (the 8-bit RGB preview) at 8, the raw-image
// SubIFD at 458, the EXIF IFD at 728, the out-of-line values from 926, zero
// padding up to the header size (a multiple of 512), the preview, then the
// 16-bit CFA samples. A record with a second colour matrix adds one IFD0
// entry (ColorMatrix2), which moves everything after IFD0 by 12 bytes.
#include "dng/dng.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/run_files.h"
#include "dng/tiff_directory.h"
#include "raw/raw.h"

static const char default_cam_name[] = "Canon EOS";
static const char dng_software[] = "lumaweave";

static void set_rational(uint32_t* r, uint32_t num, uint32_t den) {
    r[0] = num;
    r[1] = den;
}
static void set_srational(int32_t* r, int32_t num, int32_t den) {
    r[0] = num;
    r[1] = den;
}

dng_metadata_record dng_metadata_initial() {
    dng_metadata_record m;
    memset(&m, 0, sizeof m);
    m.thumbnail_width = 128;
    m.thumbnail_height = 84;
    memcpy(m.cam_name, default_cam_name, sizeof default_cam_name);
    set_rational(m.cam_shutter, 0, 1000000);
    set_rational(m.cam_aperture, 0, 10);
    set_rational(m.cam_focal_length, 0, 1000);
    set_srational(m.cam_apex_shutter, 0, 96);
    set_rational(m.cam_apex_aperture, 0, 96);
    set_srational(m.cam_exp_bias, 0, 96);
    set_rational(m.cam_max_av, 0, 96);
    set_srational(m.cam_FrameRate, 25000, 1000);
    set_rational(m.cam_AsShotNeutral + 0, 473635, 1000000);
    set_rational(m.cam_AsShotNeutral + 2, 1000000, 1000000);
    set_rational(m.cam_AsShotNeutral + 4, 624000, 1000000);
    set_rational(m.cam_Resolution, 180, 1);
    m.cam_PreviewBitsPerSample[0] = m.cam_PreviewBitsPerSample[1] = m.cam_PreviewBitsPerSample[2] = 8;
    for (int i = 0; i < 3; i++) set_rational(m.cam_AnalogBalance + 2 * i, 1, 1);
    set_rational(m.cam_BaselineNoise, 1, 1);
    set_rational(m.cam_BaselineSharpness, 4, 3);
    set_rational(m.cam_LinearResponseLimit, 1, 1);
    return m;
}

dng_metadata_record dng_metadata_for_frame() {
    dng_metadata_record m = dng_metadata_initial();
    m.thumbnail_width = 384;
    m.thumbnail_height = 252;
    return m;
}

// ---------------------------------------------------------------------------
// Setters.

static void copy_text(char* dst, size_t field, const char* text) {
    // Fills the field with zeros past the text, like a bounded string copy;
    // a text of field bytes or more is cut and keeps no terminator inside
    // the field (the spare byte behind it stays zero).
    memset(dst, 0, field);
    if (!text) return;
    size_t n = strnlen(text, field);
    memcpy(dst, text, n);
}

void dng_set_thumbnail_size(dng_metadata_record* m, int width, int height) {
    m->thumbnail_width = width;
    m->thumbnail_height = height;
}

void dng_set_wbgain(dng_metadata_record* m, int red_num, int red_den, int green_num, int green_den, int blue_num,
                    int blue_den) {
    set_rational(m->cam_AsShotNeutral + 0, red_num, red_den);
    set_rational(m->cam_AsShotNeutral + 2, green_num, green_den);
    set_rational(m->cam_AsShotNeutral + 4, blue_num, blue_den);
}

void dng_set_camname(dng_metadata_record* m, const char* text) { copy_text(m->cam_name, 32, text); }
void dng_set_camserial(dng_metadata_record* m, const char* text) { copy_text(m->cam_serial, 64, text); }
void dng_set_description(dng_metadata_record* m, const char* text) { copy_text(m->image_description, 64, text); }
void dng_set_lensmodel(dng_metadata_record* m, const char* text) { copy_text(m->lens_model, 64, text); }

void dng_set_datetime(dng_metadata_record* m, const char* datetime, const char* subsec) {
    copy_text(m->cam_datetime, 20, datetime);
    copy_text(m->cam_subsectime, 4, subsec);
}

void dng_set_focal(dng_metadata_record* m, int num, int den) { set_rational(m->cam_focal_length, num, den); }
void dng_set_aperture(dng_metadata_record* m, int num, int den) { set_rational(m->cam_aperture, num, den); }
void dng_set_shutter(dng_metadata_record* m, int num, int den) { set_rational(m->cam_shutter, num, den); }
void dng_set_framerate(dng_metadata_record* m, int fps_x1000) { set_srational(m->cam_FrameRate, fps_x1000, 1000); }
void dng_set_framerate_rational(dng_metadata_record* m, int num, int den) {
    set_srational(m->cam_FrameRate, num, den);
}
void dng_set_iso(dng_metadata_record* m, int iso) { m->iso = (uint16_t)iso; }

// ---------------------------------------------------------------------------
// Directories.

enum {
    T_BYTE = 1, T_ASCII = 2, T_SHORT = 3, T_LONG = 4, T_RATIONAL = 5, T_SBYTE = 6,
    T_UNDEFINED = 7, T_SSHORT = 8, T_SLONG = 9, T_SRATIONAL = 10, T_FLOAT = 11, T_DOUBLE = 12,
};

static int type_size(int type) {
    switch (type) {
    case T_BYTE: case T_ASCII: case T_SBYTE: case T_UNDEFINED: return 1;
    case T_SHORT: case T_SSHORT: return 2;
    case T_LONG: case T_SLONG: case T_FLOAT: return 4;
    case T_RATIONAL: case T_SRATIONAL: case T_DOUBLE: return 8;
    }
    return 1;
}

// In memory an entry either holds its (at most 4-byte, single) value or
// refers to the values to write (by_ref).
struct dng_entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
    const void* ref;
};

#define DNG_IFD0_ENTRIES 37
#define DNG_RAW_ENTRIES 22
#define DNG_EXIF_ENTRIES 16
#define DNG_IFD0_OFFSET 8

static uint16_t cfa_repeat_dim[2] = {2, 2};
static const uint8_t tiff_ep_standard_id[4] = {1, 0, 0, 0};
static const uint8_t dng_version[4] = {1, 3, 0, 0};
static const char exif_version[4] = {'0', '2', '2', '1'};
static const char make_text[6] = "Canon";

// One file's header while it is built: the directories, the values they
// refer to, the buffer and the preview. Each write has its own, so two
// files can be written at once.
struct dng_header {
    const dng_metadata_record* meta;
    int ifd0_entries;  // 37, or 38 with ColorMatrix2
    dng_entry ifd0[DNG_IFD0_ENTRIES + 1];
    dng_entry raw_ifd[DNG_RAW_ENTRIES];
    dng_entry exif_ifd[DNG_EXIF_ENTRIES];
    uint8_t* buf;
    size_t buf_size;
    size_t buf_offset;
    uint8_t* thumbnail;
    uint32_t crop_origin[2];
    uint32_t crop_size[2];
    uint32_t active_area[4];
    int32_t color_matrix1[18];
    int32_t color_matrix2[18];
    int32_t baseline_exposure[2];
    uint8_t cfa_pattern[4];
    // OpcodeList1 with one FixBadPixelsConstant opcode; big-endian as
    // opcode lists require. The last byte is the BayerPhase.
    uint8_t badpixel_opcode[28];
};

static size_t entry_bytes(const dng_entry& e) { return (size_t)e.count * type_size(e.type); }
static size_t even(size_t n) { return (n + 1) & ~(size_t)1; }

static void add_to_buf(dng_header* h, const void* data, size_t size) {
    memcpy(h->buf + h->buf_offset, data, size);
    h->buf_offset += size;
}

static void put16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Serialises count values of the entry's type from ref, little-endian.
static void encode_values(uint8_t* out, const dng_entry& e) {
    int sz = type_size(e.type);
    if (sz == 1) {
        memcpy(out, e.ref, e.count);
    } else if (sz == 2) {
        const uint16_t* v = (const uint16_t*)e.ref;
        for (uint32_t i = 0; i < e.count; i++) put16(out + 2 * i, v[i]);
    } else {
        // LONG and FLOAT are one 32-bit word per value, the rationals two
        // (numerator, denominator); DOUBLE is not used here.
        const uint32_t* v = (const uint32_t*)e.ref;
        uint32_t words = e.count * (uint32_t)(sz / 4);
        for (uint32_t i = 0; i < words; i++) put32(out + 4 * i, v[i]);
    }
}

static size_t ifd_size(const dng_entry* ifd, int n) {
    size_t size = 2 + 12 * (size_t)n + 4;
    for (int i = 0; i < n; i++) {
        size_t b = entry_bytes(ifd[i]);
        if (b > 4) size += even(b);
    }
    return size;
}

// Bytes of a directory itself, without its out-of-line values.
static size_t ifd_size_proper(int n) { return 2 + 12 * (size_t)n + 4; }

static dng_entry val(uint16_t tag, uint16_t type, uint32_t value) { return {tag, type, 1, value, nullptr}; }
static dng_entry ref(uint16_t tag, uint16_t type, uint32_t count, const void* p) { return {tag, type, count, 0, p}; }
static uint32_t text_count(const char* text, size_t field) { return (uint32_t)strnlen(text, field) + 1; }

static void fill_directories(dng_header* h, const raw_info_record* raw) {
    const dng_metadata_record* m = h->meta;
    uint32_t* crop_origin = h->crop_origin;
    uint32_t* crop_size = h->crop_size;
    uint32_t* active_area = h->active_area;
    int32_t* color_matrix1 = h->color_matrix1;
    int32_t* color_matrix2 = h->color_matrix2;
    crop_origin[0] = raw->crop.x;
    crop_origin[1] = raw->crop.y;
    crop_size[0] = raw->crop.width;
    crop_size[1] = raw->crop.height;
    active_area[0] = raw->active_area.y1;
    active_area[1] = raw->active_area.x1;
    active_area[2] = raw->active_area.y2;
    active_area[3] = raw->active_area.x2;
    memcpy(color_matrix1, raw->color_matrix1, sizeof h->color_matrix1);
    memcpy(color_matrix2, raw->color_matrix2, sizeof h->color_matrix2);
    bool has_matrix2 = false;
    for (int i = 1; i < 18; i += 2) has_matrix2 = has_matrix2 || color_matrix2[i] != 0;
    h->ifd0_entries = DNG_IFD0_ENTRIES + (has_matrix2 ? 1 : 0);
    uint32_t raw_ifd_offset = (uint32_t)(DNG_IFD0_OFFSET + 2 + 12 * h->ifd0_entries + 4);
    uint32_t exif_ifd_offset = raw_ifd_offset + 2 + 12 * DNG_RAW_ENTRIES + 4;
    uint32_t illuminant1 = raw->calibration_illuminant1 ? (uint32_t)raw->calibration_illuminant1 : 21;
    uint32_t illuminant2 = raw->calibration_illuminant2 ? (uint32_t)raw->calibration_illuminant2 : 21;
    memcpy(h->baseline_exposure, raw->baseline_exposure, sizeof h->baseline_exposure);
    memcpy(h->cfa_pattern, raw->cfa_pattern, sizeof h->cfa_pattern);

    uint32_t th_w = (uint32_t)m->thumbnail_width, th_h = (uint32_t)m->thumbnail_height;
    uint32_t name_count = text_count(m->cam_name, 32);
    dng_entry e0[DNG_IFD0_ENTRIES] = {
        val(254, T_LONG, 1),
        val(256, T_LONG, th_w),
        val(257, T_LONG, th_h),
        ref(258, T_SHORT, 3, m->cam_PreviewBitsPerSample),
        val(259, T_SHORT, 1),
        val(262, T_SHORT, 2),
        ref(270, T_ASCII, 64, m->image_description),
        ref(271, T_ASCII, 6, make_text),
        ref(272, T_ASCII, name_count, m->cam_name),
        val(273, T_LONG, 0), // preview offset, set once the header size is known
        val(274, T_SHORT, 1),
        val(277, T_SHORT, 3),
        val(278, T_SHORT, th_h),
        val(279, T_LONG, 3 * th_w * th_h),
        val(284, T_SHORT, 1),
        ref(305, T_ASCII, (uint32_t)sizeof dng_software, dng_software),
        ref(306, T_ASCII, 20, m->cam_datetime),
        ref(315, T_ASCII, text_count(m->artist_name, 64), m->artist_name),
        val(330, T_LONG, raw_ifd_offset),
        ref(33432, T_ASCII, text_count(m->copyright, 64), m->copyright),
        val(34665, T_LONG, exif_ifd_offset),
        ref(37398, T_BYTE, 4, tiff_ep_standard_id),
        ref(42033, T_ASCII, 64, m->cam_serial),
        ref(42036, T_ASCII, 64, m->lens_model),
        ref(50706, T_BYTE, 4, dng_version),
        ref(50707, T_BYTE, 4, dng_version),
        ref(50708, T_ASCII, name_count, m->cam_name),
        ref(50721, T_SRATIONAL, 9, color_matrix1),
        ref(50727, T_RATIONAL, 3, m->cam_AnalogBalance),
        ref(50728, T_RATIONAL, 3, m->cam_AsShotNeutral),
        ref(50730, T_SRATIONAL, 1, h->baseline_exposure),
        ref(50731, T_RATIONAL, 1, m->cam_BaselineNoise),
        ref(50732, T_RATIONAL, 1, m->cam_BaselineSharpness),
        ref(50734, T_RATIONAL, 1, m->cam_LinearResponseLimit),
        val(50778, T_SHORT, illuminant1),
        val(50779, T_SHORT, illuminant2),
        ref(51044, T_SRATIONAL, 1, m->cam_FrameRate),
    };
    dng_entry e1[DNG_RAW_ENTRIES] = {
        val(254, T_LONG, 0),
        val(256, T_LONG, (uint32_t)raw->width),
        val(257, T_LONG, (uint32_t)raw->height),
        val(258, T_SHORT, (uint32_t)raw->bits_per_pixel),
        val(259, T_SHORT, 1),
        val(262, T_SHORT, 32803),
        val(273, T_LONG, 0), // raw data offset, set with the header size
        val(277, T_SHORT, 1),
        val(278, T_SHORT, (uint32_t)raw->height),
        val(279, T_LONG, (uint32_t)raw->frame_size),
        ref(282, T_RATIONAL, 1, m->cam_Resolution),
        ref(283, T_RATIONAL, 1, m->cam_Resolution),
        val(284, T_SHORT, 1),
        val(296, T_SHORT, 2),
        ref(33421, T_SHORT, 2, cfa_repeat_dim),
        ref(33422, T_BYTE, 4, h->cfa_pattern),
        val(50714, T_LONG, (uint32_t)raw->black_level),
        val(50717, T_LONG, (uint32_t)raw->white_level),
        ref(50719, T_LONG, 2, crop_origin),
        ref(50720, T_LONG, 2, crop_size),
        ref(50829, T_LONG, 4, active_area),
        ref(51008, T_UNDEFINED, 28, h->badpixel_opcode),
    };
    dng_entry e2[DNG_EXIF_ENTRIES] = {
        ref(33434, T_RATIONAL, 1, m->cam_shutter),
        ref(33437, T_RATIONAL, 1, m->cam_aperture),
        val(34850, T_SHORT, 0),
        val(34855, T_SHORT, m->iso),
        ref(36864, T_UNDEFINED, 4, exif_version),
        ref(36867, T_ASCII, 20, m->cam_datetime),
        ref(37377, T_SRATIONAL, 1, m->cam_apex_shutter),
        ref(37378, T_RATIONAL, 1, m->cam_apex_aperture),
        ref(37380, T_SRATIONAL, 1, m->cam_exp_bias),
        ref(37381, T_RATIONAL, 1, m->cam_max_av),
        val(37383, T_SHORT, 0),
        val(37385, T_SHORT, 0),
        ref(37386, T_RATIONAL, 1, m->cam_focal_length),
        ref(37520, T_ASCII, 4, m->cam_subsectime),
        ref(37521, T_ASCII, 4, m->cam_subsectime),
        val(41989, T_SHORT, m->focal_length_35mm),
    };
    // ColorMatrix2 (50722) goes right after ColorMatrix1, keeping the tags
    // in ascending order.
    int n = 0;
    for (const dng_entry& e : e0) {
        h->ifd0[n++] = e;
        if (e.tag == 50721 && has_matrix2) h->ifd0[n++] = ref(50722, T_SRATIONAL, 9, color_matrix2);
    }
    memcpy(h->raw_ifd, e1, sizeof h->raw_ifd);
    memcpy(h->exif_ifd, e2, sizeof h->exif_ifd);
}

static void set_bayer_phase(dng_header* h, const uint8_t* p) {
    static const struct {
        uint8_t pattern[4];
        uint8_t phase;
    } phases[] = {
        {{0, 1, 1, 2}, 1}, // RGGB
        {{1, 0, 2, 1}, 0}, // GRBG
        {{2, 1, 1, 0}, 2}, // BGGR
        {{1, 2, 0, 1}, 3}, // GBRG
    };
    for (auto& ph : phases)
        if (memcmp(p, ph.pattern, 4) == 0) h->badpixel_opcode[27] = ph.phase;
}

// Writes one directory at the current buffer position; its out-of-line values
// get offsets from *data_offset upwards.
static void write_ifd(dng_header* h, const dng_entry* ifd, int n, uint32_t* data_offset) {
    uint8_t b[12];
    put16(b, (uint32_t)n);
    add_to_buf(h, b, 2);
    for (int i = 0; i < n; i++) {
        const dng_entry& e = ifd[i];
        put16(b, e.tag);
        put16(b + 2, e.type);
        put32(b + 4, e.count);
        memset(b + 8, 0, 4);
        size_t bytes = entry_bytes(e);
        if (bytes > 4) {
            put32(b + 8, *data_offset);
            *data_offset += (uint32_t)even(bytes);
        } else if (e.ref) {
            encode_values(b + 8, e);
        } else if (type_size(e.type) == 2) {
            put16(b + 8, e.value);
        } else if (type_size(e.type) == 1) {
            b[8] = (uint8_t)e.value;
        } else {
            put32(b + 8, e.value);
        }
        add_to_buf(h, b, 12);
    }
    memset(b, 0, 4);
    add_to_buf(h, b, 4);
}

static void write_ifd_data(dng_header* h, const dng_entry* ifd, int n) {
    for (int i = 0; i < n; i++) {
        size_t bytes = entry_bytes(ifd[i]);
        if (bytes <= 4) continue;
        encode_values(h->buf + h->buf_offset, ifd[i]);
        h->buf_offset += bytes;
        if (bytes & 1) h->buf[h->buf_offset++] = 0;
    }
}

static size_t preview_bytes(const dng_metadata_record* m) {
    if (m->thumbnail_width <= 0 || m->thumbnail_height <= 0) return 0;
    return 3 * (size_t)m->thumbnail_width * (size_t)m->thumbnail_height;
}

// Builds the directories, the data area and the preview buffer. Leaves
// h->buf null when an allocation fails.
static void create_dng_header(dng_header* h, const raw_info_record* raw, const dng_metadata_record* meta) {
    static const uint8_t opcode_initial[28] = {
        0, 0, 0, 1, // opcode count
        0, 0, 0, 4, // FixBadPixelsConstant
        1, 3, 0, 0, // DNG version
        0, 0, 0, 1, // flags: optional
        0, 0, 0, 8, // parameter bytes
        0, 0, 0, 0, // Constant
        0, 0, 0, 0, // BayerPhase
    };
    memset(h, 0, sizeof *h);
    h->meta = meta;
    memcpy(h->badpixel_opcode, opcode_initial, sizeof h->badpixel_opcode);
    fill_directories(h, raw);
    set_bayer_phase(h, raw->cfa_pattern);

    size_t proper = 8 + ifd_size(h->ifd0, h->ifd0_entries) + ifd_size(h->raw_ifd, DNG_RAW_ENTRIES) +
                    ifd_size(h->exif_ifd, DNG_EXIF_ENTRIES);
    h->buf_size = proper / 512 * 512 + 512;
    size_t thumb_size = preview_bytes(meta);

    h->buf = (uint8_t*)calloc(h->buf_size, 1);
    h->thumbnail = (uint8_t*)calloc(thumb_size ? thumb_size : 1, 1);
    if (!h->buf || !h->thumbnail) {
        free(h->buf);
        free(h->thumbnail);
        h->buf = nullptr;
        h->thumbnail = nullptr;
        return;
    }
    h->buf_offset = 0;

    h->ifd0[9].value = (uint32_t)h->buf_size;                       // StripOffsets
    h->raw_ifd[6].value = (uint32_t)(h->buf_size + thumb_size);     // StripOffsets

    static const uint8_t tiff_header[8] = {'I', 'I', 42, 0, DNG_IFD0_OFFSET, 0, 0, 0};
    add_to_buf(h, tiff_header, 8);
    uint32_t data_offset = (uint32_t)(DNG_IFD0_OFFSET + ifd_size_proper(h->ifd0_entries) +
                                      ifd_size_proper(DNG_RAW_ENTRIES) + ifd_size_proper(DNG_EXIF_ENTRIES));
    write_ifd(h, h->ifd0, h->ifd0_entries, &data_offset);
    write_ifd(h, h->raw_ifd, DNG_RAW_ENTRIES, &data_offset);
    write_ifd(h, h->exif_ifd, DNG_EXIF_ENTRIES, &data_offset);
    write_ifd_data(h, h->ifd0, h->ifd0_entries);
    write_ifd_data(h, h->raw_ifd, DNG_RAW_ENTRIES);
    write_ifd_data(h, h->exif_ifd, DNG_EXIF_ENTRIES);
    // The rest of the buffer is already zero up to the header size.
}

// ---------------------------------------------------------------------------
// Preview.

static uint8_t preview_level(int v, int black, int white, int k) {
    int d = v - black;
    if (d < 1) d = 1;
    float level = 255.0f * (log2f((float)d) + (float)k - 5.0f) / (log2f((float)(white - black)) - 5.0f);
    // Clamp before converting: with white - black of 32 or less the divisor
    // is zero or negative and the quotient may be infinite or undefined.
    if (!(level > 0.0f)) return 0; // also NaN
    if (level >= 255.0f) return 255;
    return (uint8_t)(int)level;
}

static void fill_preview(dng_header* h, const raw_info_record* raw) {
    int th_w = h->meta->thumbnail_width, th_h = h->meta->thumbnail_height;
    if (th_w <= 0 || th_h <= 0) return;
    if (raw->width < 2 || raw->height < 2 || !raw->buffer) return; // no 2x2 cell to sample
    const uint16_t* buf = (const uint16_t*)raw->buffer;
    const uint8_t* p = raw->cfa_pattern;
    bool grbg = p[0] == 1 && p[1] == 0 && p[2] == 2 && p[3] == 1;
    bool gbrg = p[0] == 1 && p[1] == 2 && p[2] == 0 && p[3] == 1;
    bool swap = raw->bits_per_pixel == 16; // the buffer is big-endian right now
    int black = raw->black_level, white = raw->white_level;

    for (int ty = 0; ty < th_h; ty++) {
        int y = ((int)((int64_t)ty * raw->crop.height / th_h + raw->crop.y) & ~1) + raw->active_area.y1 +
                (gbrg ? 1 : 0);
        // A crop touching the frame's last row or column (or the one-sample
        // shift of GRBG/GBRG) would put the cell's far side outside the frame.
        if (y > raw->height - 2) y = raw->height - 2;
        if (y < 0) y = 0;
        uint8_t* out = h->thumbnail + 3 * (size_t)ty * th_w;
        for (int tx = 0; tx < th_w; tx++) {
            int x = ((int)((int64_t)tx * raw->crop.width / th_w + raw->crop.x) & ~1) +
                    raw->active_area.x1 + (grbg ? 1 : 0);
            if (x > raw->width - 2) x = raw->width - 2;
            if (x < 0) x = 0;
            uint16_t s[3] = {
                buf[(ptrdiff_t)y * raw->width + x],
                buf[(ptrdiff_t)y * raw->width + x + 1],
                buf[(ptrdiff_t)(y + 1) * raw->width + x + 1],
            };
            for (int c = 0; c < 3; c++) {
                uint16_t v = swap ? (uint16_t)((s[c] >> 8) | (s[c] << 8)) : s[c];
                out[3 * tx + c] = preview_level(v, black, white, c == 1 ? -1 : 0);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Writing.

// Opens a fresh temporary file beside filename; fills tmp_name.
static FILE* open_temporary(const char* filename, std::string& tmp_name) {
    // Listed for removal should the run be stopped meanwhile.
    std::string name = std::string(filename) + ".tmp-XXXXXX";
    int made = run_temp_make(&name, 0);
    if (!made && errno == ENAMETOOLONG) {
        // The output name leaves no room for the suffix: use a short name in
        // the same folder instead.
        std::string f = filename;
        size_t slash = f.rfind('/');
        name = (slash == std::string::npos ? std::string() : f.substr(0, slash + 1)) + ".lumaweave.tmp-XXXXXX";
        made = run_temp_make(&name, 0);
    }
    int fd = made ? open(name.c_str(), O_WRONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        if (made) {
            unlink(name.c_str());
            run_temp_forget(name.c_str());
        }
        return nullptr;
    }
    // mkstemp creates the file private; give it the mode a plain create would.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(name.c_str());
        run_temp_forget(name.c_str());
        return nullptr;
    }
    tmp_name = name;
    return f;
}

static void free_header(dng_header* h) {
    free(h->buf);
    free(h->thumbnail);
    h->buf = nullptr;
    h->thumbnail = nullptr;
    h->buf_size = h->buf_offset = 0;
}

// Writes what save_dng writes, or with skeleton only the header, the
// preview and samples left as zeros (a sparse file), into a temporary file
// that then takes filename.
static int write_dng_file(const char* filename, raw_info_record* raw, const dng_metadata_record* meta, int sync,
                          dng_skeleton* skeleton) {
    bool swap = !skeleton && raw->bits_per_pixel == 16;
    bool reversed = false;
    // Whatever happens, the caller gets its samples back in host order.
    auto restore_samples = [&]() {
        if (swap && !reversed && raw->buffer) reverse_bytes_order(raw->buffer, raw->frame_size);
        reversed = true;
    };

    std::string tmp_name;
    FILE* f = open_temporary(filename, tmp_name);
    if (!f) {
        restore_samples();
        return 0;
    }

    dng_header h;
    create_dng_header(&h, raw, meta);
    bool ok = h.buf != nullptr;
    size_t tb = preview_bytes(meta);
    if (ok && skeleton) {
        skeleton->header.assign(h.buf, h.buf + h.buf_size);
        ok = fwrite(h.buf, 1, h.buf_size, f) == h.buf_size && fflush(f) == 0;
        off_t total = (off_t)(h.buf_size + tb + (raw->frame_size > 0 ? (size_t)raw->frame_size : 0));
        if (ok) ok = ftruncate(fileno(f), total) == 0;
    } else if (ok) {
        fill_preview(&h, raw);
        ok = fwrite(h.buf, 1, h.buf_size, f) == h.buf_size;
        if (ok && tb) ok = fwrite(h.thumbnail, 1, tb, f) == tb;
    }
    restore_samples();
    if (ok && !skeleton && raw->frame_size > 0) {
        size_t n = (size_t)raw->frame_size;
        ok = fwrite(raw->buffer, 1, n, f) == n;
    }
    free_header(&h);

    if (ok) ok = fflush(f) == 0 && (!sync || fsync(fileno(f)) == 0);
    if (fclose(f) != 0) ok = false;
    if (ok) ok = rename(tmp_name.c_str(), filename) == 0;
    int err = errno;
    if (!ok) unlink(tmp_name.c_str());
    run_temp_forget(tmp_name.c_str());
    if (!ok) {
        // The caller reports why (no space, no permission...).
        errno = err;
        return 0;
    }
    return 1;
}

int save_dng(const char* filename, raw_info_record* raw, const dng_metadata_record* meta, int sync) {
    return write_dng_file(filename, raw, meta, sync, nullptr);
}

// ---------------------------------------------------------------------------
// Two phases.

int save_dng_skeleton(const char* filename, const raw_info_record* raw, const dng_metadata_record* meta,
                      dng_skeleton* skeleton) {
    raw_info_record r = *raw;
    r.buffer = nullptr;
    skeleton->header.clear();
    int ok = write_dng_file(filename, &r, meta, 0, skeleton);
    if (!ok) skeleton->header.clear();
    return ok;
}

namespace {

// The values the stages settle after the sizes, with the directory that
// holds each (0 IFD0, 1 the raw image's SubIFD). exiftool's metadata copy
// leaves them as they are, byte for byte and size for size, wherever it
// moves them: none is among the tags it copies from a source.
const struct {
    int ifd;
    uint16_t tag;
} late_tags[] = {
    {0, 50728}, // AsShotNeutral: the white balance
    {1, 33422}, // CFAPattern: the Bayer phase found by the analysis
    {1, 50714}, // BlackLevel
    {1, 50717}, // WhiteLevel
    {1, 50719}, // DefaultCropOrigin, DefaultCropSize and ActiveArea,
    {1, 50720}, // shifted by a row for the analysis of a GBRG frame
    {1, 50829}, // and back
    {1, 51008}, // OpcodeList1: its BayerPhase
};
const int late_count = (int)(sizeof late_tags / sizeof late_tags[0]);

// Where the strips and the late values of a DNG in this writer's form lie:
// IFD0 with one preview strip, its first SubIFD with the one raw strip.
struct dng_places {
    uint64_t strip_at[2], strip_bytes[2];  // preview, raw samples
    uint64_t late_at[late_count], late_bytes[late_count];
    uint16_t late_type[late_count];
    uint32_t late_values[late_count];
};

bool one_strip(const tiff_source& f, const tiff_directory& d, uint64_t* at, uint64_t* bytes) {
    const tiff_entry* o = d.find(273);
    const tiff_entry* n = d.find(279);
    uint32_t offset, count;
    if (!o || !n || o->count != 1 || n->count != 1) return false;
    if (!tiff_integer_value(f, *o, 0, &offset) || !tiff_integer_value(f, *n, 0, &count)) return false;
    *at = offset;
    *bytes = count;
    return true;
}

bool find_places(tiff_source* source, dng_places* p) {
    const tiff_source& f = *source;
    uint32_t first, sub;
    tiff_directory d[2];
    if (!tiff_open_header(source, &first) || f.big) return false;
    if (!tiff_read_directory(f, first, &d[0])) return false;
    const tiff_entry* subs = d[0].find(330);
    if (!subs || !tiff_integer_value(f, *subs, 0, &sub) || !tiff_read_directory(f, sub, &d[1])) return false;
    for (int i = 0; i < 2; i++)
        if (!one_strip(f, d[i], &p->strip_at[i], &p->strip_bytes[i])) return false;
    for (int i = 0; i < late_count; i++) {
        const tiff_entry* e = d[late_tags[i].ifd].find(late_tags[i].tag);
        if (!e || !tiff_value_position(f, *e, &p->late_at[i], &p->late_bytes[i])) return false;
        p->late_type[i] = e->type;
        p->late_values[i] = e->count;
    }
    return true;
}

bool write_at(int fd, const void* data, size_t n, uint64_t at) {
    const uint8_t* b = (const uint8_t*)data;
    while (n > 0) {
        ssize_t w = pwrite(fd, b, n, (off_t)at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= (size_t)w;
        at += (uint64_t)w;
    }
    return true;
}

// The samples written in slices, each handed to writeback as soon as it is
// in the page cache, so that the disk works while the rest is copied and
// the sync before the rename has little left to wait for.
bool write_samples_at(int fd, const void* data, size_t n, uint64_t at) {
    const size_t slice = (size_t)8 << 20;
    const uint8_t* b = (const uint8_t*)data;
    while (n > 0) {
        size_t part = n < slice ? n : slice;
        if (!write_at(fd, b, part, at)) return false;
        sync_file_range(fd, (off_t)at, (off_t)part, SYNC_FILE_RANGE_WRITE);
        b += part;
        n -= part;
        at += part;
    }
    return true;
}

}  // namespace

int save_dng_into_skeleton(const char* filename, raw_info_record* raw, const dng_metadata_record* meta,
                           const dng_skeleton* skeleton, int* rewritten) {
    *rewritten = 0;
    bool swap = raw->bits_per_pixel == 16;
    dng_header h;
    create_dng_header(&h, raw, meta);
    size_t tb = preview_bytes(meta);
    size_t frame = raw->frame_size > 0 ? (size_t)raw->frame_size : 0;

    // The header the frame has now must be the skeleton's but for the late
    // values: anything else (a size, a count, a text) changes the layout.
    const std::vector<uint8_t>& sk = skeleton->header;
    tiff_source s{-1, sk.data(), sk.size(), 0};
    dng_places in_skeleton;
    bool same = h.buf && h.buf_size == sk.size() && find_places(&s, &in_skeleton) &&
                in_skeleton.strip_bytes[0] == tb && in_skeleton.strip_bytes[1] == frame;
    if (same) {
        std::vector<uint8_t> mask(sk.size(), 0);
        for (int i = 0; i < late_count; i++)
            if (in_skeleton.late_at[i] + in_skeleton.late_bytes[i] <= sk.size())
                memset(mask.data() + in_skeleton.late_at[i], 1, in_skeleton.late_bytes[i]);
        for (size_t i = 0; same && i < sk.size(); i++) same = mask[i] || h.buf[i] == sk[i];
    }

    // The file as the metadata copy left it (or as the skeleton was, when
    // the copy failed): the same strips, and every late value still the
    // skeleton's, only moved.
    int fd = same ? open(filename, O_RDWR | O_CLOEXEC) : -1;
    dng_places in_file;
    if (fd >= 0) {
        struct stat st;
        tiff_source f{fd, nullptr, 0, 0};
        same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        f.size = same ? (uint64_t)st.st_size : 0;
        same = same && find_places(&f, &in_file);
        for (int i = 0; same && i < 2; i++)
            same = in_file.strip_bytes[i] == in_skeleton.strip_bytes[i] && in_file.strip_at[i] <= f.size &&
                   in_file.strip_bytes[i] <= f.size - in_file.strip_at[i];
        for (int i = 0; same && i < late_count; i++) {
            uint64_t n = in_file.late_bytes[i];
            std::vector<uint8_t> now(n);
            same = in_file.late_type[i] == in_skeleton.late_type[i] &&
                   in_file.late_values[i] == in_skeleton.late_values[i] && f.read(in_file.late_at[i], now.data(), n) &&
                   memcmp(now.data(), sk.data() + in_skeleton.late_at[i], n) == 0;
        }
    }
    if (!same) {
        if (fd >= 0) close(fd);
        free_header(&h);
        // Written whole, as without a skeleton; its metadata is to be copied
        // again.
        *rewritten = 1;
        return save_dng(filename, raw, meta, 0);
    }

    fill_preview(&h, raw);
    bool ok = true;
    for (int i = 0; ok && i < late_count; i++)
        ok = write_at(fd, h.buf + in_skeleton.late_at[i], in_skeleton.late_bytes[i], in_file.late_at[i]);
    if (ok && tb) ok = write_at(fd, h.thumbnail, tb, in_file.strip_at[0]);
    if (swap && raw->buffer) reverse_bytes_order(raw->buffer, raw->frame_size);
    if (ok && frame) ok = write_samples_at(fd, raw->buffer, frame, in_file.strip_at[1]);
    int err = errno;
    free_header(&h);
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok ? 1 : 0;
}
