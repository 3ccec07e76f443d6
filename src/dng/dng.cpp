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
#include "raw/raw.h"

// ---------------------------------------------------------------------------
// Writer state, kept between files.

static int dng_th_width = 128;
static int dng_th_height = 84;

static const char default_cam_name[] = "Canon EOS";
// One spare byte beyond each text field, so a text that fills its field still
// has a terminating zero for the length-based counts.
static char cam_name[32 + 1];
static char cam_serial[64 + 1];
static char dng_image_desc[64 + 1];
static char dng_lens_model[64 + 1];
static char dng_artist_name[64 + 1];
static char dng_copyright[64 + 1];
static char cam_datetime[20 + 1];
static char cam_subsectime[4 + 1];

struct dng_exif_data {
    uint16_t iso;
    uint16_t focal_length_35mm;
};
static dng_exif_data exif_data;

static uint32_t cam_shutter[2];
static uint32_t cam_aperture[2];
static uint32_t cam_focal_length[2];
static int32_t cam_apex_shutter[2];
static uint32_t cam_apex_aperture[2];
static int32_t cam_exp_bias[2];
static uint32_t cam_max_av[2];
static int32_t cam_FrameRate[2];
static uint32_t cam_AsShotNeutral[6];
static uint32_t cam_Resolution[2];
static uint16_t cam_PreviewBitsPerSample[3];
static uint32_t cam_AnalogBalance[6];
static uint32_t cam_BaselineNoise[2];
static uint32_t cam_BaselineSharpness[2];
static uint32_t cam_LinearResponseLimit[2];

// OpcodeList1 with one FixBadPixelsConstant opcode; big-endian as opcode
// lists require. The last byte is the BayerPhase.
static uint8_t badpixel_opcode[28];

static const char dng_software[] = "lumaweave";

static void set_rational(uint32_t* r, uint32_t num, uint32_t den) {
    r[0] = num;
    r[1] = den;
}
static void set_srational(int32_t* r, int32_t num, int32_t den) {
    r[0] = num;
    r[1] = den;
}

void dng_reset_writer_state() {
    dng_th_width = 128;
    dng_th_height = 84;
    memset(cam_name, 0, sizeof cam_name);
    memcpy(cam_name, default_cam_name, sizeof default_cam_name);
    memset(cam_serial, 0, sizeof cam_serial);
    memset(dng_image_desc, 0, sizeof dng_image_desc);
    memset(dng_lens_model, 0, sizeof dng_lens_model);
    memset(dng_artist_name, 0, sizeof dng_artist_name);
    memset(dng_copyright, 0, sizeof dng_copyright);
    memset(cam_datetime, 0, sizeof cam_datetime);
    memset(cam_subsectime, 0, sizeof cam_subsectime);
    exif_data.iso = 0;
    exif_data.focal_length_35mm = 0;
    set_rational(cam_shutter, 0, 1000000);
    set_rational(cam_aperture, 0, 10);
    set_rational(cam_focal_length, 0, 1000);
    set_srational(cam_apex_shutter, 0, 96);
    set_rational(cam_apex_aperture, 0, 96);
    set_srational(cam_exp_bias, 0, 96);
    set_rational(cam_max_av, 0, 96);
    set_srational(cam_FrameRate, 25000, 1000);
    set_rational(cam_AsShotNeutral + 0, 473635, 1000000);
    set_rational(cam_AsShotNeutral + 2, 1000000, 1000000);
    set_rational(cam_AsShotNeutral + 4, 624000, 1000000);
    set_rational(cam_Resolution, 180, 1);
    cam_PreviewBitsPerSample[0] = cam_PreviewBitsPerSample[1] = cam_PreviewBitsPerSample[2] = 8;
    for (int i = 0; i < 3; i++) set_rational(cam_AnalogBalance + 2 * i, 1, 1);
    set_rational(cam_BaselineNoise, 1, 1);
    set_rational(cam_BaselineSharpness, 4, 3);
    set_rational(cam_LinearResponseLimit, 1, 1);

    static const uint8_t opcode_initial[28] = {
        0, 0, 0, 1, // opcode count
        0, 0, 0, 4, // FixBadPixelsConstant
        1, 3, 0, 0, // DNG version
        0, 0, 0, 1, // flags: optional
        0, 0, 0, 8, // parameter bytes
        0, 0, 0, 0, // Constant
        0, 0, 0, 0, // BayerPhase
    };
    memcpy(badpixel_opcode, opcode_initial, sizeof badpixel_opcode);
}

// Static initialisation so that the setters and the first header see the
// initial state.
static struct dng_state_init {
    dng_state_init() { dng_reset_writer_state(); }
} dng_state_init_instance;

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

void dng_set_thumbnail_size(int width, int height) {
    dng_th_width = width;
    dng_th_height = height;
}

void dng_set_wbgain(int red_num, int red_den, int green_num, int green_den, int blue_num, int blue_den) {
    set_rational(cam_AsShotNeutral + 0, red_num, red_den);
    set_rational(cam_AsShotNeutral + 2, green_num, green_den);
    set_rational(cam_AsShotNeutral + 4, blue_num, blue_den);
}

void dng_set_camname(const char* text) { copy_text(cam_name, 32, text); }
void dng_set_camserial(const char* text) { copy_text(cam_serial, 64, text); }
void dng_set_description(const char* text) { copy_text(dng_image_desc, 64, text); }
void dng_set_lensmodel(const char* text) { copy_text(dng_lens_model, 64, text); }

void dng_set_datetime(const char* datetime, const char* subsec) {
    copy_text(cam_datetime, 20, datetime);
    copy_text(cam_subsectime, 4, subsec);
}

void dng_set_focal(int num, int den) { set_rational(cam_focal_length, num, den); }
void dng_set_aperture(int num, int den) { set_rational(cam_aperture, num, den); }
void dng_set_shutter(int num, int den) { set_rational(cam_shutter, num, den); }
void dng_set_framerate(int fps_x1000) { set_srational(cam_FrameRate, fps_x1000, 1000); }
void dng_set_framerate_rational(int num, int den) { set_srational(cam_FrameRate, num, den); }
void dng_set_iso(int iso) { exif_data.iso = (uint16_t)iso; }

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

// IFD0 entries of the current header: 37, or 38 with ColorMatrix2.
static int ifd0_entries = DNG_IFD0_ENTRIES;
static dng_entry ifd0[DNG_IFD0_ENTRIES + 1];
static dng_entry raw_ifd[DNG_RAW_ENTRIES];
static dng_entry exif_ifd[DNG_EXIF_ENTRIES];

static uint8_t* dng_header_buf = nullptr;
static size_t dng_header_buf_size = 0;
static size_t dng_header_buf_offset = 0;
static uint8_t* thumbnail_buf = nullptr;

// Values that the directories refer to but that live per header.
static uint16_t cfa_repeat_dim[2] = {2, 2};
static const uint8_t tiff_ep_standard_id[4] = {1, 0, 0, 0};
static const uint8_t dng_version[4] = {1, 3, 0, 0};
static const char exif_version[4] = {'0', '2', '2', '1'};
static const char make_text[6] = "Canon";
static uint32_t crop_origin[2];
static uint32_t crop_size[2];
static uint32_t active_area[4];
static int32_t color_matrix1[18];
static int32_t color_matrix2[18];
static int32_t baseline_exposure[2];
static uint8_t cfa_pattern[4];

static size_t entry_bytes(const dng_entry& e) { return (size_t)e.count * type_size(e.type); }
static size_t even(size_t n) { return (n + 1) & ~(size_t)1; }

static void add_to_buf(const void* data, size_t size) {
    memcpy(dng_header_buf + dng_header_buf_offset, data, size);
    dng_header_buf_offset += size;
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

static void fill_directories(const raw_info_record* raw) {
    crop_origin[0] = raw->crop.x;
    crop_origin[1] = raw->crop.y;
    crop_size[0] = raw->crop.width;
    crop_size[1] = raw->crop.height;
    active_area[0] = raw->active_area.y1;
    active_area[1] = raw->active_area.x1;
    active_area[2] = raw->active_area.y2;
    active_area[3] = raw->active_area.x2;
    memcpy(color_matrix1, raw->color_matrix1, sizeof color_matrix1);
    memcpy(color_matrix2, raw->color_matrix2, sizeof color_matrix2);
    bool has_matrix2 = false;
    for (int i = 1; i < 18; i += 2) has_matrix2 = has_matrix2 || color_matrix2[i] != 0;
    ifd0_entries = DNG_IFD0_ENTRIES + (has_matrix2 ? 1 : 0);
    uint32_t raw_ifd_offset = (uint32_t)(DNG_IFD0_OFFSET + 2 + 12 * ifd0_entries + 4);
    uint32_t exif_ifd_offset = raw_ifd_offset + 2 + 12 * DNG_RAW_ENTRIES + 4;
    uint32_t illuminant1 = raw->calibration_illuminant1 ? (uint32_t)raw->calibration_illuminant1 : 21;
    uint32_t illuminant2 = raw->calibration_illuminant2 ? (uint32_t)raw->calibration_illuminant2 : 21;
    memcpy(baseline_exposure, raw->baseline_exposure, sizeof baseline_exposure);
    memcpy(cfa_pattern, raw->cfa_pattern, sizeof cfa_pattern);

    uint32_t th_w = (uint32_t)dng_th_width, th_h = (uint32_t)dng_th_height;
    uint32_t name_count = text_count(cam_name, 32);
    dng_entry e0[DNG_IFD0_ENTRIES] = {
        val(254, T_LONG, 1),
        val(256, T_LONG, th_w),
        val(257, T_LONG, th_h),
        ref(258, T_SHORT, 3, cam_PreviewBitsPerSample),
        val(259, T_SHORT, 1),
        val(262, T_SHORT, 2),
        ref(270, T_ASCII, 64, dng_image_desc),
        ref(271, T_ASCII, 6, make_text),
        ref(272, T_ASCII, name_count, cam_name),
        val(273, T_LONG, 0), // preview offset, set once the header size is known
        val(274, T_SHORT, 1),
        val(277, T_SHORT, 3),
        val(278, T_SHORT, th_h),
        val(279, T_LONG, 3 * th_w * th_h),
        val(284, T_SHORT, 1),
        ref(305, T_ASCII, (uint32_t)sizeof dng_software, dng_software),
        ref(306, T_ASCII, 20, cam_datetime),
        ref(315, T_ASCII, text_count(dng_artist_name, 64), dng_artist_name),
        val(330, T_LONG, raw_ifd_offset),
        ref(33432, T_ASCII, text_count(dng_copyright, 64), dng_copyright),
        val(34665, T_LONG, exif_ifd_offset),
        ref(37398, T_BYTE, 4, tiff_ep_standard_id),
        ref(42033, T_ASCII, 64, cam_serial),
        ref(42036, T_ASCII, 64, dng_lens_model),
        ref(50706, T_BYTE, 4, dng_version),
        ref(50707, T_BYTE, 4, dng_version),
        ref(50708, T_ASCII, name_count, cam_name),
        ref(50721, T_SRATIONAL, 9, color_matrix1),
        ref(50727, T_RATIONAL, 3, cam_AnalogBalance),
        ref(50728, T_RATIONAL, 3, cam_AsShotNeutral),
        ref(50730, T_SRATIONAL, 1, baseline_exposure),
        ref(50731, T_RATIONAL, 1, cam_BaselineNoise),
        ref(50732, T_RATIONAL, 1, cam_BaselineSharpness),
        ref(50734, T_RATIONAL, 1, cam_LinearResponseLimit),
        val(50778, T_SHORT, illuminant1),
        val(50779, T_SHORT, illuminant2),
        ref(51044, T_SRATIONAL, 1, cam_FrameRate),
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
        ref(282, T_RATIONAL, 1, cam_Resolution),
        ref(283, T_RATIONAL, 1, cam_Resolution),
        val(284, T_SHORT, 1),
        val(296, T_SHORT, 2),
        ref(33421, T_SHORT, 2, cfa_repeat_dim),
        ref(33422, T_BYTE, 4, cfa_pattern),
        val(50714, T_LONG, (uint32_t)raw->black_level),
        val(50717, T_LONG, (uint32_t)raw->white_level),
        ref(50719, T_LONG, 2, crop_origin),
        ref(50720, T_LONG, 2, crop_size),
        ref(50829, T_LONG, 4, active_area),
        ref(51008, T_UNDEFINED, 28, badpixel_opcode),
    };
    dng_entry e2[DNG_EXIF_ENTRIES] = {
        ref(33434, T_RATIONAL, 1, cam_shutter),
        ref(33437, T_RATIONAL, 1, cam_aperture),
        val(34850, T_SHORT, 0),
        val(34855, T_SHORT, exif_data.iso),
        ref(36864, T_UNDEFINED, 4, exif_version),
        ref(36867, T_ASCII, 20, cam_datetime),
        ref(37377, T_SRATIONAL, 1, cam_apex_shutter),
        ref(37378, T_RATIONAL, 1, cam_apex_aperture),
        ref(37380, T_SRATIONAL, 1, cam_exp_bias),
        ref(37381, T_RATIONAL, 1, cam_max_av),
        val(37383, T_SHORT, 0),
        val(37385, T_SHORT, 0),
        ref(37386, T_RATIONAL, 1, cam_focal_length),
        ref(37520, T_ASCII, 4, cam_subsectime),
        ref(37521, T_ASCII, 4, cam_subsectime),
        val(41989, T_SHORT, exif_data.focal_length_35mm),
    };
    // ColorMatrix2 (50722) goes right after ColorMatrix1, keeping the tags
    // in ascending order.
    int n = 0;
    for (const dng_entry& e : e0) {
        ifd0[n++] = e;
        if (e.tag == 50721 && has_matrix2) ifd0[n++] = ref(50722, T_SRATIONAL, 9, color_matrix2);
    }
    memcpy(raw_ifd, e1, sizeof raw_ifd);
    memcpy(exif_ifd, e2, sizeof exif_ifd);
}

static void set_bayer_phase(const uint8_t* p) {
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
        if (memcmp(p, ph.pattern, 4) == 0) badpixel_opcode[27] = ph.phase;
}

// Writes one directory at the current buffer position; its out-of-line values
// get offsets from *data_offset upwards.
static void write_ifd(const dng_entry* ifd, int n, uint32_t* data_offset) {
    uint8_t b[12];
    put16(b, (uint32_t)n);
    add_to_buf(b, 2);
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
        add_to_buf(b, 12);
    }
    memset(b, 0, 4);
    add_to_buf(b, 4);
}

static void write_ifd_data(const dng_entry* ifd, int n) {
    for (int i = 0; i < n; i++) {
        size_t bytes = entry_bytes(ifd[i]);
        if (bytes <= 4) continue;
        encode_values(dng_header_buf + dng_header_buf_offset, ifd[i]);
        dng_header_buf_offset += bytes;
        if (bytes & 1) dng_header_buf[dng_header_buf_offset++] = 0;
    }
}

static size_t preview_bytes() {
    if (dng_th_width <= 0 || dng_th_height <= 0) return 0;
    return 3 * (size_t)dng_th_width * (size_t)dng_th_height;
}

// Builds the directories, the data area and the preview buffer. Leaves
// dng_header_buf null when an allocation fails.
static void create_dng_header(const raw_info_record* raw) {
    fill_directories(raw);
    set_bayer_phase(raw->cfa_pattern);

    size_t proper = 8 + ifd_size(ifd0, ifd0_entries) + ifd_size(raw_ifd, DNG_RAW_ENTRIES) +
                    ifd_size(exif_ifd, DNG_EXIF_ENTRIES);
    dng_header_buf_size = proper / 512 * 512 + 512;
    size_t thumb_size = preview_bytes();

    dng_header_buf = (uint8_t*)calloc(dng_header_buf_size, 1);
    thumbnail_buf = (uint8_t*)calloc(thumb_size ? thumb_size : 1, 1);
    if (!dng_header_buf || !thumbnail_buf) {
        free(dng_header_buf);
        free(thumbnail_buf);
        dng_header_buf = nullptr;
        thumbnail_buf = nullptr;
        return;
    }
    dng_header_buf_offset = 0;

    ifd0[9].value = (uint32_t)dng_header_buf_size;                       // StripOffsets
    raw_ifd[6].value = (uint32_t)(dng_header_buf_size + thumb_size);     // StripOffsets

    static const uint8_t tiff_header[8] = {'I', 'I', 42, 0, DNG_IFD0_OFFSET, 0, 0, 0};
    add_to_buf(tiff_header, 8);
    uint32_t data_offset = (uint32_t)(DNG_IFD0_OFFSET + ifd_size_proper(ifd0_entries) +
                                      ifd_size_proper(DNG_RAW_ENTRIES) + ifd_size_proper(DNG_EXIF_ENTRIES));
    write_ifd(ifd0, ifd0_entries, &data_offset);
    write_ifd(raw_ifd, DNG_RAW_ENTRIES, &data_offset);
    write_ifd(exif_ifd, DNG_EXIF_ENTRIES, &data_offset);
    write_ifd_data(ifd0, ifd0_entries);
    write_ifd_data(raw_ifd, DNG_RAW_ENTRIES);
    write_ifd_data(exif_ifd, DNG_EXIF_ENTRIES);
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

static void fill_preview(const raw_info_record* raw) {
    if (dng_th_width <= 0 || dng_th_height <= 0) return;
    if (raw->width < 2 || raw->height < 2 || !raw->buffer) return; // no 2x2 cell to sample
    const uint16_t* buf = (const uint16_t*)raw->buffer;
    const uint8_t* p = raw->cfa_pattern;
    bool grbg = p[0] == 1 && p[1] == 0 && p[2] == 2 && p[3] == 1;
    bool gbrg = p[0] == 1 && p[1] == 2 && p[2] == 0 && p[3] == 1;
    bool swap = raw->bits_per_pixel == 16; // the buffer is big-endian right now
    int black = raw->black_level, white = raw->white_level;

    for (int ty = 0; ty < dng_th_height; ty++) {
        int y = ((int)((int64_t)ty * raw->crop.height / dng_th_height + raw->crop.y) & ~1) + raw->active_area.y1 +
                (gbrg ? 1 : 0);
        // A crop touching the frame's last row or column (or the one-sample
        // shift of GRBG/GBRG) would put the cell's far side outside the frame.
        if (y > raw->height - 2) y = raw->height - 2;
        if (y < 0) y = 0;
        uint8_t* out = thumbnail_buf + 3 * (size_t)ty * dng_th_width;
        for (int tx = 0; tx < dng_th_width; tx++) {
            int x = ((int)((int64_t)tx * raw->crop.width / dng_th_width + raw->crop.x) & ~1) +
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

static void free_header() {
    free(dng_header_buf);
    free(thumbnail_buf);
    dng_header_buf = nullptr;
    thumbnail_buf = nullptr;
    dng_header_buf_size = dng_header_buf_offset = 0;
}

int save_dng(const char* filename, raw_info_record* raw, int sync) {
    bool swap = raw->bits_per_pixel == 16;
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

    create_dng_header(raw);
    bool ok = dng_header_buf != nullptr;
    if (ok) {
        fill_preview(raw);
        ok = fwrite(dng_header_buf, 1, dng_header_buf_size, f) == dng_header_buf_size;
        size_t tb = preview_bytes();
        if (ok && tb) ok = fwrite(thumbnail_buf, 1, tb, f) == tb;
    }
    restore_samples();
    if (ok && raw->frame_size > 0) {
        size_t n = (size_t)raw->frame_size;
        ok = fwrite(raw->buffer, 1, n, f) == n;
    }
    free_header();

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
