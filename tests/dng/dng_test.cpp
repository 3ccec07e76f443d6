// The DNG writer, checked by reading the written files back with the tests'
// small TIFF reader and with the real dcraw and exiftool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dng/dng.h"
#include "raw/raw.h"
#include "support/frames.h"
#include "support/test_support.h"
#include "support/tiff_reader.h"

namespace {

// ---------------------------------------------------------------------------
// Frames.

struct frame {
    int width, height;
    std::vector<uint16_t> samples;
};

// Deterministic 14-bit-ish samples with a few extremes.
frame make_frame(int w, int h, uint32_t seed) {
    frame fr{w, h, std::vector<uint16_t>((size_t)w * h)};
    uint32_t s = seed;
    for (auto& v : fr.samples) {
        s = s * 1664525u + 1013904223u;
        v = (uint16_t)(1800 + (s >> 8) % 14000);
    }
    fr.samples[3] = 0;
    fr.samples[4] = 65535;
    fr.samples[(size_t)w * h - 1] = 16383;
    return fr;
}

// The record the writer is handed.
raw_info_record rec;

// Points rec at the frame with realistic borders: left w_border, top
// t_border, a 2-sample margin of crop inside the active area.
void set_record(frame& fr, int left, int top) {
    describe_raw_frame(&rec, fr.samples.data(), fr.width, fr.height);
    rec.black_level = 2047;
    rec.white_level = 15001;
    rec.active_area = {top, left, fr.height, fr.width};
    rec.crop = {2, 4, fr.width - left - 6, fr.height - top - 8};
    static const int32_t cm[18] = {6722, 10000, -635, 10000, -963, 10000, -4287, 10000, 12460,
                                   10000, 2028, 10000, -908, 10000, 2162, 10000, 5668, 10000};
    memcpy(rec.color_matrix1, cm, sizeof cm);
    rec.baseline_exposure[0] = -3;
    rec.baseline_exposure[1] = 4;
}

void to_big_endian(std::vector<uint16_t>& v) {
    for (auto& s : v) s = (uint16_t)(s >> 8 | s << 8);
}

// Hands the frame over big-endian, as the driver does, and saves it.
int save_frame(frame& fr, const std::string& path) {
    to_big_endian(fr.samples);
    return save_dng(path.c_str(), &rec);
}

class DngWriter : public ::testing::Test {
protected:
    void SetUp() override {
        dng_reset_writer_state();
        raw_info_reset(&rec);
        dir = make_temp_dir("lwdng");
    }
    void TearDown() override { raw_info_reset(&rec); }
    std::string dir;
};

// ---------------------------------------------------------------------------
// Layout.

struct expected_entry {
    uint16_t tag, type;
    uint32_t count;
};

const expected_entry expected_ifd0[] = {
    {254, 4, 1},    {256, 4, 1},    {257, 4, 1},    {258, 3, 3},    {259, 3, 1},    {262, 3, 1},
    {270, 2, 64},   {271, 2, 6},    {272, 2, 10},   {273, 4, 1},    {274, 3, 1},    {277, 3, 1},
    {278, 3, 1},    {279, 4, 1},    {284, 3, 1},    {305, 2, 10},   {306, 2, 20},   {315, 2, 1},
    {330, 4, 1},    {33432, 2, 1},  {34665, 4, 1},  {37398, 1, 4},  {42033, 2, 64}, {42036, 2, 64},
    {50706, 1, 4},  {50707, 1, 4},  {50708, 2, 10}, {50721, 10, 9}, {50727, 5, 3},  {50728, 5, 3},
    {50730, 10, 1}, {50731, 5, 1},  {50732, 5, 1},  {50734, 5, 1},  {50778, 3, 1},  {50779, 3, 1},
    {51044, 10, 1},
};
const expected_entry expected_raw_ifd[] = {
    {254, 4, 1},   {256, 4, 1},   {257, 4, 1},   {258, 3, 1},   {259, 3, 1},   {262, 3, 1},
    {273, 4, 1},   {277, 3, 1},   {278, 3, 1},   {279, 4, 1},   {282, 5, 1},   {283, 5, 1},
    {284, 3, 1},   {296, 3, 1},   {33421, 3, 2}, {33422, 1, 4}, {50714, 4, 1}, {50717, 4, 1},
    {50719, 4, 2}, {50720, 4, 2}, {50829, 4, 4}, {51008, 7, 28},
};
const expected_entry expected_exif_ifd[] = {
    {33434, 5, 1}, {33437, 5, 1}, {34850, 3, 1}, {34855, 3, 1},  {36864, 7, 4},  {36867, 2, 20},
    {37377, 10, 1}, {37378, 5, 1}, {37380, 10, 1}, {37381, 5, 1}, {37383, 3, 1}, {37385, 3, 1},
    {37386, 5, 1}, {37520, 2, 4}, {37521, 2, 4},  {41989, 3, 1},
};

template <size_t N>
void expect_entries(const tiff_ifd& d, const expected_entry (&exp)[N], const char* name) {
    ASSERT_EQ(d.entries.size(), N) << name;
    for (size_t i = 0; i < N; i++) {
        EXPECT_EQ(d.entries[i].tag, exp[i].tag) << name << " entry " << i;
        EXPECT_EQ(d.entries[i].type, exp[i].type) << name << " tag " << exp[i].tag;
        EXPECT_EQ(d.entries[i].count, exp[i].count) << name << " tag " << exp[i].tag;
    }
    EXPECT_EQ(d.next, 0u) << name;
}

// Walks the out-of-line values of the three directories in order: each must
// start where the previous one (rounded up to even) ended, from 926, with a
// zero pad byte after odd sizes. Returns the end of the data area.
uint32_t check_data_area(const tiff_file& f, const std::vector<const tiff_ifd*>& ifds, uint32_t start = 926) {
    uint32_t next = start;
    for (const tiff_ifd* d : ifds) {
        for (auto& e : d->entries) {
            uint32_t n = value_size(e);
            if (n <= 4) continue;
            EXPECT_EQ(e.cell, next) << "tag " << e.tag;
            EXPECT_EQ(e.cell % 2, 0u) << "tag " << e.tag;
            if (n & 1) {
                EXPECT_EQ(f.data[next + n], '\0') << "pad after tag " << e.tag;
            }
            next += (n + 1) & ~1u;
        }
    }
    return next;
}

TEST_F(DngWriter, LayoutEntriesValuesAndSamples) {
    const int W = 432, H = 288;
    frame fr = make_frame(W, H, 7);
    const std::vector<uint16_t> original = fr.samples;
    set_record(fr, 24, 12);
    dng_set_thumbnail_size(384, 252);
    std::string path = dir + "/out.dng";
    ASSERT_EQ(save_frame(fr, path), 1);

    // The caller's buffer is back in host order.
    EXPECT_TRUE(fr.samples == original);
    // Nothing but the output is left in the folder.
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out.dng"});

    tiff_file f{read_file(path)};
    ASSERT_GE(f.data.size(), 926u);
    EXPECT_EQ(f.data.substr(0, 4), std::string("II\x2a\0", 4));
    EXPECT_EQ(f.u32(4), 8u);

    tiff_ifd ifd0 = f.ifd(8);
    tiff_ifd raw = f.ifd(458);
    tiff_ifd exif = f.ifd(728);
    expect_entries(ifd0, expected_ifd0, "IFD0");
    expect_entries(raw, expected_raw_ifd, "raw IFD");
    expect_entries(exif, expected_exif_ifd, "EXIF IFD");
    EXPECT_EQ(tag_values(f, ifd0, 330), std::vector<uint32_t>{458});
    EXPECT_EQ(tag_values(f, ifd0, 34665), std::vector<uint32_t>{728});

    uint32_t data_end = check_data_area(f, {&ifd0, &raw, &exif});
    // Header size: a multiple of 512, 1 to 512 bytes past the data area,
    // zero-filled up to there; the preview starts right at it.
    uint32_t header_size = tag_values(f, ifd0, 273)[0];
    EXPECT_EQ(header_size % 512, 0u);
    EXPECT_GE(header_size, data_end + 1);
    EXPECT_LE(header_size, data_end + 512);
    EXPECT_EQ(f.data.substr(data_end, header_size - data_end), std::string(header_size - data_end, '\0'));

    const uint32_t preview = 384 * 252 * 3;
    EXPECT_EQ(tag_values(f, ifd0, 279), std::vector<uint32_t>{preview});
    EXPECT_EQ(tag_values(f, raw, 273), std::vector<uint32_t>{header_size + preview});
    EXPECT_EQ(tag_values(f, raw, 279), std::vector<uint32_t>{2u * W * H});
    EXPECT_EQ(f.data.size(), (size_t)header_size + preview + 2u * W * H);

    // IFD0 values.
    EXPECT_EQ(tag_values(f, ifd0, 254), std::vector<uint32_t>{1});
    EXPECT_EQ(tag_values(f, ifd0, 256), std::vector<uint32_t>{384});
    EXPECT_EQ(tag_values(f, ifd0, 257), std::vector<uint32_t>{252});
    EXPECT_EQ(tag_values(f, ifd0, 258), (std::vector<uint32_t>{8, 8, 8}));
    EXPECT_EQ(tag_values(f, ifd0, 259), std::vector<uint32_t>{1});
    EXPECT_EQ(tag_values(f, ifd0, 262), std::vector<uint32_t>{2});
    EXPECT_EQ(tag_bytes(f, ifd0, 270), std::string(64, '\0'));
    EXPECT_EQ(tag_bytes(f, ifd0, 271), std::string("Canon\0", 6));
    EXPECT_EQ(tag_bytes(f, ifd0, 272), std::string("Canon EOS\0", 10));
    EXPECT_EQ(tag_values(f, ifd0, 274), std::vector<uint32_t>{1});
    EXPECT_EQ(tag_values(f, ifd0, 277), std::vector<uint32_t>{3});
    EXPECT_EQ(tag_values(f, ifd0, 278), std::vector<uint32_t>{252});
    EXPECT_EQ(tag_values(f, ifd0, 284), std::vector<uint32_t>{1});
    EXPECT_EQ(tag_bytes(f, ifd0, 305), std::string("lumaweave\0", 10));
    EXPECT_EQ(tag_bytes(f, ifd0, 306), std::string(20, '\0'));
    EXPECT_EQ(tag_bytes(f, ifd0, 315), std::string(1, '\0'));
    EXPECT_EQ(tag_bytes(f, ifd0, 33432), std::string(1, '\0'));
    EXPECT_EQ(tag_values(f, ifd0, 37398), (std::vector<uint32_t>{1, 0, 0, 0}));
    EXPECT_EQ(tag_bytes(f, ifd0, 42033), std::string(64, '\0'));
    EXPECT_EQ(tag_bytes(f, ifd0, 42036), std::string(64, '\0'));
    EXPECT_EQ(tag_values(f, ifd0, 50706), (std::vector<uint32_t>{1, 3, 0, 0}));
    EXPECT_EQ(tag_values(f, ifd0, 50707), (std::vector<uint32_t>{1, 3, 0, 0}));
    EXPECT_EQ(tag_bytes(f, ifd0, 50708), std::string("Canon EOS\0", 10));
    std::vector<uint32_t> cm;
    for (int i = 0; i < 18; i++) cm.push_back((uint32_t)rec.color_matrix1[i]);
    EXPECT_EQ(tag_values(f, ifd0, 50721), cm);
    EXPECT_EQ(tag_values(f, ifd0, 50727), (std::vector<uint32_t>{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(tag_values(f, ifd0, 50728),
              (std::vector<uint32_t>{473635, 1000000, 1000000, 1000000, 624000, 1000000}));
    EXPECT_EQ(tag_values(f, ifd0, 50730), (std::vector<uint32_t>{(uint32_t)-3, 4}));
    EXPECT_EQ(tag_values(f, ifd0, 50731), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(tag_values(f, ifd0, 50732), (std::vector<uint32_t>{4, 3}));
    EXPECT_EQ(tag_values(f, ifd0, 50734), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(tag_values(f, ifd0, 50778), std::vector<uint32_t>{21});
    EXPECT_EQ(tag_values(f, ifd0, 50779), std::vector<uint32_t>{21});
    EXPECT_EQ(tag_values(f, ifd0, 51044), (std::vector<uint32_t>{25000, 1000}));

    // Raw IFD values.
    EXPECT_EQ(tag_values(f, raw, 254), std::vector<uint32_t>{0});
    EXPECT_EQ(tag_values(f, raw, 256), std::vector<uint32_t>{W});
    EXPECT_EQ(tag_values(f, raw, 257), std::vector<uint32_t>{H});
    EXPECT_EQ(tag_values(f, raw, 258), std::vector<uint32_t>{16});
    EXPECT_EQ(tag_values(f, raw, 259), std::vector<uint32_t>{1});
    EXPECT_EQ(tag_values(f, raw, 262), std::vector<uint32_t>{32803});
    EXPECT_EQ(tag_values(f, raw, 277), std::vector<uint32_t>{1});
    EXPECT_EQ(tag_values(f, raw, 278), std::vector<uint32_t>{H});
    EXPECT_EQ(tag_values(f, raw, 282), (std::vector<uint32_t>{180, 1}));
    EXPECT_EQ(tag_values(f, raw, 283), (std::vector<uint32_t>{180, 1}));
    EXPECT_EQ(tag_values(f, raw, 284), std::vector<uint32_t>{1});
    EXPECT_EQ(tag_values(f, raw, 296), std::vector<uint32_t>{2});
    EXPECT_EQ(tag_values(f, raw, 33421), (std::vector<uint32_t>{2, 2}));
    EXPECT_EQ(tag_values(f, raw, 33422), (std::vector<uint32_t>{0, 1, 1, 2}));
    EXPECT_EQ(tag_values(f, raw, 50714), std::vector<uint32_t>{2047});
    EXPECT_EQ(tag_values(f, raw, 50717), std::vector<uint32_t>{15001});
    EXPECT_EQ(tag_values(f, raw, 50719), (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(tag_values(f, raw, 50720), (std::vector<uint32_t>{W - 24 - 6, H - 12 - 8}));
    EXPECT_EQ(tag_values(f, raw, 50829), (std::vector<uint32_t>{12, 24, H, W}));
    // FixBadPixelsConstant, all big-endian; BayerPhase 1 for RGGB.
    EXPECT_EQ(tag_bytes(f, raw, 51008), std::string("\0\0\0\x01"
                                                    "\0\0\0\x04"
                                                    "\x01\x03\0\0"
                                                    "\0\0\0\x01"
                                                    "\0\0\0\x08"
                                                    "\0\0\0\0"
                                                    "\0\0\0\x01",
                                                    28));

    // EXIF values (neutral placeholders).
    EXPECT_EQ(tag_values(f, exif, 33434), (std::vector<uint32_t>{0, 1000000}));
    EXPECT_EQ(tag_values(f, exif, 33437), (std::vector<uint32_t>{0, 10}));
    EXPECT_EQ(tag_values(f, exif, 34850), std::vector<uint32_t>{0});
    EXPECT_EQ(tag_values(f, exif, 34855), std::vector<uint32_t>{0});
    EXPECT_EQ(tag_bytes(f, exif, 36864), "0221");
    EXPECT_EQ(tag_bytes(f, exif, 36867), std::string(20, '\0'));
    for (uint16_t t : {37377, 37378, 37380, 37381})
        EXPECT_EQ(tag_values(f, exif, t), (std::vector<uint32_t>{0, 96})) << t;
    EXPECT_EQ(tag_values(f, exif, 37383), std::vector<uint32_t>{0});
    EXPECT_EQ(tag_values(f, exif, 37385), std::vector<uint32_t>{0});
    EXPECT_EQ(tag_values(f, exif, 37386), (std::vector<uint32_t>{0, 1000}));
    EXPECT_EQ(tag_bytes(f, exif, 37520), std::string(4, '\0'));
    EXPECT_EQ(tag_bytes(f, exif, 37521), std::string(4, '\0'));
    EXPECT_EQ(tag_values(f, exif, 41989), std::vector<uint32_t>{0});

    // The raw samples, little-endian, row after row.
    uint32_t raw_off = header_size + preview;
    size_t mismatches = 0;
    for (size_t i = 0; i < original.size(); i++)
        if (f.u16(raw_off + 2 * i) != original[i]) mismatches++;
    EXPECT_EQ(mismatches, 0u);
}

// A DNG input's own matrix pair: ColorMatrix2 right after ColorMatrix1, the
// two illuminants as given, and every directory and value 12 bytes further
// on; the rest as without it.
TEST_F(DngWriter, SecondColourMatrixAndIlluminants) {
    const int W = 64, H = 40;
    frame fr = make_frame(W, H, 3);
    const std::vector<uint16_t> original = fr.samples;
    set_record(fr, 8, 4);
    const int32_t cm2[18] = {7, 10, 1, 1000000, -1, 10, -5, 10, 13, 10, 2, 10, -1, 10, 2, 10, 6, 10};
    memcpy(rec.color_matrix2, cm2, sizeof cm2);
    rec.calibration_illuminant1 = 17;
    rec.calibration_illuminant2 = 21;
    std::string path = dir + "/pair.dng";
    ASSERT_EQ(save_frame(fr, path), 1);

    tiff_file f{read_file(path)};
    tiff_ifd ifd0 = f.ifd(8);
    std::vector<expected_entry> want(std::begin(expected_ifd0), std::end(expected_ifd0));
    for (size_t i = 0; i < want.size(); i++)
        if (want[i].tag == 50721) {
            want.insert(want.begin() + i + 1, expected_entry{50722, 10, 9});
            break;
        }
    ASSERT_EQ(ifd0.entries.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(ifd0.entries[i].tag, want[i].tag) << "entry " << i;
        EXPECT_EQ(ifd0.entries[i].type, want[i].type) << "tag " << want[i].tag;
        EXPECT_EQ(ifd0.entries[i].count, want[i].count) << "tag " << want[i].tag;
    }
    EXPECT_EQ(tag_values(f, ifd0, 330), std::vector<uint32_t>{470});
    EXPECT_EQ(tag_values(f, ifd0, 34665), std::vector<uint32_t>{740});
    tiff_ifd raw = f.ifd(470);
    tiff_ifd exif = f.ifd(740);
    expect_entries(raw, expected_raw_ifd, "raw IFD");
    expect_entries(exif, expected_exif_ifd, "EXIF IFD");
    check_data_area(f, {&ifd0, &raw, &exif}, 938);

    std::vector<uint32_t> cm, second;
    for (int i = 0; i < 18; i++) cm.push_back((uint32_t)rec.color_matrix1[i]);
    for (int i = 0; i < 18; i++) second.push_back((uint32_t)cm2[i]);
    EXPECT_EQ(tag_values(f, ifd0, 50721), cm);
    EXPECT_EQ(tag_values(f, ifd0, 50722), second);
    EXPECT_EQ(tag_values(f, ifd0, 50778), std::vector<uint32_t>{17});
    EXPECT_EQ(tag_values(f, ifd0, 50779), std::vector<uint32_t>{21});
    uint32_t raw_off = tag_values(f, raw, 273)[0];
    size_t mismatches = 0;
    for (size_t i = 0; i < original.size(); i++)
        if (f.u16(raw_off + 2 * i) != original[i]) mismatches++;
    EXPECT_EQ(mismatches, 0u);

    // The next file without a pair is laid out as before.
    raw_info_reset(&rec);
    frame plain = make_frame(W, H, 4);
    set_record(plain, 8, 4);
    ASSERT_EQ(save_frame(plain, dir + "/plain.dng"), 1);
    tiff_file g{read_file(dir + "/plain.dng")};
    expect_entries(g.ifd(8), expected_ifd0, "IFD0");
    EXPECT_EQ(tag_values(g, g.ifd(8), 330), std::vector<uint32_t>{458});
    EXPECT_EQ(tag_values(g, g.ifd(8), 50778), std::vector<uint32_t>{21});
}

// ---------------------------------------------------------------------------
// Texts: counts, truncation, odd sizes and the padding after them.

struct name_case {
    const char* name;
    std::string written; // the Model value as it must be in the file
};

TEST_F(DngWriter, ModelNameCountsAndPadding) {
    const name_case cases[] = {
        {"", std::string(1, '\0')},              // count 1, inline
        {"EOS", std::string("EOS\0", 4)},        // count 4, still inline
        {"EOS R", std::string("EOS R\0", 6)},    // count 6, out of line
        {"Canon 7", std::string("Canon 7\0", 8)},   // count 8, even
        {"Canon 5D", std::string("Canon 5D\0", 9)}, // count 9, odd: one pad byte
        // Count 32: the directories and data area come to exactly 1536
        // bytes, so the header size must still grow to 2048.
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234\0", 32)},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",       // exactly 32: count 33
         std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\0", 33)},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789xyz", // cut to 32
         std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\0", 33)},
    };
    frame fr = make_frame(64, 48, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_record(fr, 8, 4);
        dng_set_camname(c.name);
        std::string path = dir + "/name.dng";
        ASSERT_EQ(save_frame(fr, path), 1);
        tiff_file f{read_file(path)};
        tiff_ifd ifd0 = f.ifd(8), raw = f.ifd(458), exif = f.ifd(728);
        ASSERT_EQ(ifd0.entries.size(), 37u);
        EXPECT_EQ(find(ifd0, 272)->count, c.written.size());
        EXPECT_EQ(find(ifd0, 50708)->count, c.written.size());
        EXPECT_EQ(tag_bytes(f, ifd0, 272), c.written);
        EXPECT_EQ(tag_bytes(f, ifd0, 50708), c.written);
        uint32_t end = check_data_area(f, {&ifd0, &raw, &exif});
        uint32_t header_size = tag_values(f, ifd0, 273)[0];
        EXPECT_EQ(header_size % 512, 0u);
        EXPECT_GT(header_size, end);
        EXPECT_LE(header_size, end + 512);
    }
}

// Every setter lands in its tag; texts are cut at their field size.
TEST_F(DngWriter, SettersReachTheirTags) {
    frame fr = make_frame(64, 48, 5);
    set_record(fr, 8, 4);
    dng_set_thumbnail_size(20, 10);
    dng_set_wbgain(1, 2, 3, 4, 5, 6);
    dng_set_camserial("SN123");
    dng_set_description(std::string(70, 'd').c_str());
    dng_set_lensmodel("EF 50mm");
    dng_set_datetime("2020:01:02 03:04:05", "123456");
    dng_set_focal(500, 10);
    dng_set_aperture(28, 10);
    dng_set_shutter(1, 250);
    dng_set_iso(1600);
    dng_set_framerate(23976);
    std::string path = dir + "/set.dng";
    ASSERT_EQ(save_frame(fr, path), 1);

    tiff_file f{read_file(path)};
    tiff_ifd ifd0 = f.ifd(8), exif = f.ifd(728);
    EXPECT_EQ(tag_values(f, ifd0, 256), std::vector<uint32_t>{20});
    EXPECT_EQ(tag_values(f, ifd0, 257), std::vector<uint32_t>{10});
    EXPECT_EQ(tag_values(f, ifd0, 278), std::vector<uint32_t>{10});
    EXPECT_EQ(tag_values(f, ifd0, 279), std::vector<uint32_t>{600});
    EXPECT_EQ(tag_values(f, ifd0, 50728), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(tag_bytes(f, ifd0, 42033), "SN123" + std::string(59, '\0'));
    EXPECT_EQ(tag_bytes(f, ifd0, 270), std::string(64, 'd'));
    EXPECT_EQ(tag_bytes(f, ifd0, 42036), "EF 50mm" + std::string(57, '\0'));
    EXPECT_EQ(tag_bytes(f, ifd0, 306), std::string("2020:01:02 03:04:05\0", 20));
    EXPECT_EQ(tag_bytes(f, exif, 36867), std::string("2020:01:02 03:04:05\0", 20));
    EXPECT_EQ(tag_bytes(f, exif, 37520), "1234");
    EXPECT_EQ(tag_bytes(f, exif, 37521), "1234");
    EXPECT_EQ(tag_values(f, exif, 37386), (std::vector<uint32_t>{500, 10}));
    EXPECT_EQ(tag_values(f, exif, 33437), (std::vector<uint32_t>{28, 10}));
    EXPECT_EQ(tag_values(f, exif, 33434), (std::vector<uint32_t>{1, 250}));
    EXPECT_EQ(tag_values(f, exif, 34855), std::vector<uint32_t>{1600});
    EXPECT_EQ(tag_values(f, ifd0, 51044), (std::vector<uint32_t>{23976, 1000}));
    EXPECT_EQ(f.data.size(), tag_values(f, ifd0, 273)[0] + 600 + 2u * 64 * 48);

    dng_set_framerate_rational(30000, 1001);
    dng_set_camname("Short");
    ASSERT_EQ(save_frame(fr, path), 1);
    tiff_file g{read_file(path)};
    tiff_ifd g0 = g.ifd(8);
    EXPECT_EQ(tag_values(g, g0, 51044), (std::vector<uint32_t>{30000, 1001}));
    // A shorter name replaces a longer one completely.
    EXPECT_EQ(tag_bytes(g, g0, 272), std::string("Short\0", 6));
}

// ---------------------------------------------------------------------------
// Preview and BayerPhase.

// Preview geometry used below: frame 64 x 48, active area from (8, 4), crop
// (3, 2) 40 x 40, preview 4 x 4. Preview column tx samples
//   x = ((tx * 40 / 4 + 3) rounded down to even) + 8 = 10, 20, 30, 40
// and row ty samples y = ((ty * 40 / 4 + 2) rounded down to even) + 4 =
// 6, 16, 26, 36; GRBG adds 1 to x, GBRG 1 to y.
//
// With black 2048 and white 2048 + 4096, log2(white - black) - 5 = 7:
//   red   v - black = 1024: 255 * (10 - 5) / 7     = 182.1 -> 182
//   green v - black = 256:  255 * (8 - 1 - 5) / 7  = 72.9  -> 72
//   blue  v - black = 64:   255 * (6 - 5) / 7      = 36.4  -> 36
//   at black: log2(1) = 0, negative -> 0; far above white -> 255.
struct phase_case {
    uint8_t pattern[4];
    int dx, dy;    // shift of the sampled cell
    int phase;     // BayerPhase written
};

void fill_preview_frame(frame& fr, int cell_x, int cell_y) {
    std::fill(fr.samples.begin(), fr.samples.end(), (uint16_t)2048);
    fr.samples[(size_t)cell_y * fr.width + cell_x] = 2048 + 1024;           // red
    fr.samples[(size_t)cell_y * fr.width + cell_x + 1] = 2048 + 256;        // green
    fr.samples[(size_t)(cell_y + 1) * fr.width + cell_x + 1] = 2048 + 64;   // blue
    fr.samples[(size_t)(cell_y + 1) * fr.width + cell_x] = 65535;           // second green: never read
}

void set_preview_record(frame& fr) {
    set_record(fr, 8, 4);
    rec.black_level = 2048;
    rec.white_level = 2048 + 4096;
    rec.crop = {3, 2, 40, 40};
    dng_set_thumbnail_size(4, 4);
}

std::string read_preview(const std::string& path) {
    tiff_file f{read_file(path)};
    tiff_ifd ifd0 = f.ifd(8);
    uint32_t off = tag_values(f, ifd0, 273)[0];
    uint32_t n = tag_values(f, ifd0, 279)[0];
    return f.data.substr(off, n);
}

TEST_F(DngWriter, PreviewSamplingAndBayerPhasePerPattern) {
    const phase_case cases[] = {
        {{0, 1, 1, 2}, 0, 0, 1}, // RGGB
        {{1, 0, 2, 1}, 1, 0, 0}, // GRBG: one column right
        {{2, 1, 1, 0}, 0, 0, 2}, // BGGR
        {{1, 2, 0, 1}, 0, 1, 3}, // GBRG: one row lower
    };
    frame fr{64, 48, std::vector<uint16_t>(64 * 48)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        // Mark the cell that preview pixel (tx 1, ty 2) must read.
        fill_preview_frame(fr, 20 + c.dx, 26 + c.dy);
        set_preview_record(fr);
        memcpy(rec.cfa_pattern, c.pattern, 4);
        std::string path = dir + "/phase.dng";
        ASSERT_EQ(save_frame(fr, path), 1);
        std::string pv = read_preview(path);
        ASSERT_EQ(pv.size(), 48u);
        std::string expected(48, '\0');
        size_t p = 3 * (2 * 4 + 1);
        expected[p] = (char)182;
        expected[p + 1] = (char)72;
        expected[p + 2] = (char)36;
        EXPECT_EQ(pv, expected);

        tiff_file f{read_file(path)};
        tiff_ifd raw = f.ifd(458);
        std::string op = tag_bytes(f, raw, 51008);
        ASSERT_EQ(op.size(), 28u);
        EXPECT_EQ((uint8_t)op[27], c.phase);
        EXPECT_EQ(op.substr(24, 3), std::string(3, '\0'));
        EXPECT_EQ(tag_values(f, raw, 33422),
                  (std::vector<uint32_t>{c.pattern[0], c.pattern[1], c.pattern[2], c.pattern[3]}));
    }
    // An unknown pattern keeps the phase of the previous header (GBRG: 3).
    set_preview_record(fr);
    const uint8_t odd[4] = {0, 0, 0, 0};
    memcpy(rec.cfa_pattern, odd, 4);
    ASSERT_EQ(save_frame(fr, dir + "/odd.dng"), 1);
    tiff_file f{read_file(dir + "/odd.dng")};
    EXPECT_EQ((uint8_t)tag_bytes(f, f.ifd(458), 51008)[27], 3);
}

TEST_F(DngWriter, PreviewLevelsClampAtBothEnds) {
    frame fr{64, 48, std::vector<uint16_t>(64 * 48, 2048)};
    set_preview_record(fr);
    // Cell of preview pixel (tx 0, ty 0) at (10, 6): red far above white,
    // green below black, blue exactly at white (log2 4096 = 12:
    // 255 * 7 / 7 = 255).
    fr.samples[6 * 64 + 10] = 60000;
    fr.samples[6 * 64 + 11] = 100;
    fr.samples[7 * 64 + 11] = 2048 + 4096;
    // Cell of (tx 3, ty 3) at (40, 36): green one stop above white gives
    // 255 * (13 - 1 - 5) / 7 = 255; red at black + 32 gives 0.
    fr.samples[36 * 64 + 40] = 2048 + 32;
    fr.samples[36 * 64 + 41] = 2048 + 8192;
    fr.samples[37 * 64 + 41] = 2048 + 2048; // 255 * 6 / 7 = 218.57 -> 218
    ASSERT_EQ(save_frame(fr, dir + "/levels.dng"), 1);
    std::string pv = read_preview(dir + "/levels.dng");
    ASSERT_EQ(pv.size(), 48u);
    EXPECT_EQ((uint8_t)pv[0], 255);
    EXPECT_EQ((uint8_t)pv[1], 0);
    EXPECT_EQ((uint8_t)pv[2], 255);
    size_t p = 3 * 15;
    EXPECT_EQ((uint8_t)pv[p], 0);
    EXPECT_EQ((uint8_t)pv[p + 1], 255);
    EXPECT_EQ((uint8_t)pv[p + 2], 218);
}

// A crop reaching the frame's right and bottom edges, with the one-sample
// shift of GRBG or GBRG, would read past the frame; the cell is kept inside.
TEST_F(DngWriter, PreviewStaysInsideTheFrameAtItsEdges) {
    const uint8_t patterns[2][4] = {{1, 0, 2, 1}, {1, 2, 0, 1}};
    for (const auto& pat : patterns) {
        // Exactly the frame's size, so a read past the end is caught by the
        // sanitizer build.
        std::vector<uint16_t> v(32 * 24, 2048 + 1024);
        frame fr{32, 24, v};
        describe_raw_frame(&rec, fr.samples.data(), 32, 24, 0, 0);
        rec.black_level = 2048;
        rec.white_level = 2048 + 4096;
        memcpy(rec.cfa_pattern, pat, 4);
        dng_set_thumbnail_size(16, 12);
        ASSERT_EQ(save_frame(fr, dir + "/edge.dng"), 1);
        std::string pv = read_preview(dir + "/edge.dng");
        ASSERT_EQ(pv.size(), 16u * 12 * 3);
        // Every sample is black + 1024: red/blue 182, green one stop darker
        // 255 * (10 - 1 - 5) / 7 = 145.7 -> 145.
        for (size_t i = 0; i < pv.size(); i += 3) {
            EXPECT_EQ((uint8_t)pv[i], 182) << i;
            EXPECT_EQ((uint8_t)pv[i + 1], 145) << i;
            EXPECT_EQ((uint8_t)pv[i + 2], 182) << i;
        }
    }
}

// White - black of 32 or less makes the divisor zero or negative; the bytes
// are still defined: an infinite quotient clamps, an undefined one gives 0.
TEST_F(DngWriter, PreviewWithDegenerateLevels) {
    struct {
        int white;
        uint8_t r, g, b;
    } cases[] = {
        // divisor 0: red -5/0 -> 0, green 0/0 -> 0, blue +x/0 -> 255
        {2048 + 32, 0, 0, 255},
        // divisor -inf (log2 0) and NaN (log2 of a negative difference)
        {2048, 0, 0, 0},
        {2000, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.white);
        frame fr{64, 48, std::vector<uint16_t>(64 * 48, 2048 + 1000)};
        set_preview_record(fr);
        rec.white_level = c.white;
        fr.samples[6 * 64 + 10] = 2048;      // red: log2(1) = 0
        fr.samples[6 * 64 + 11] = 2048 + 64; // green: 6 - 1 - 5 = 0
        ASSERT_EQ(save_frame(fr, dir + "/flat.dng"), 1);
        std::string pv = read_preview(dir + "/flat.dng");
        ASSERT_EQ(pv.size(), 48u);
        EXPECT_EQ((uint8_t)pv[0], c.r);
        EXPECT_EQ((uint8_t)pv[1], c.g);
        EXPECT_EQ((uint8_t)pv[2], c.b);
    }
}

// ---------------------------------------------------------------------------
// Safe writing.

TEST_F(DngWriter, ReplacesAnExistingFileWithAPlainMode) {
    std::string path = dir + "/out.dng";
    write_file(path, "old contents");
    frame fr = make_frame(64, 48, 9);
    set_record(fr, 8, 4);
    mode_t old = umask(022);
    int r = save_frame(fr, path);
    umask(old);
    ASSERT_EQ(r, 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(path).substr(0, 4), std::string("II\x2a\0", 4));
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out.dng"});
}

TEST_F(DngWriter, LongNameStillGetsATemporaryBesideIt) {
    // 250 characters: the name fits, the name plus a temporary suffix does not.
    std::string name(246, 'n');
    name += ".DNG";
    std::string path = dir + "/" + name;
    frame fr = make_frame(64, 48, 10);
    const std::vector<uint16_t> original = fr.samples;
    set_record(fr, 8, 4);
    ASSERT_EQ(save_frame(fr, path), 1);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{name});
    EXPECT_EQ(fr.samples, original);
}

// A file that cannot be created: result 0, nothing left behind, and the
// samples still come back in host order.
TEST_F(DngWriter, CannotCreateReturnsZeroAndRestoresSamples) {
    write_file(dir + "/plain", "x");
    mkdir((dir + "/sub").c_str(), 0755);
    std::vector<std::string> targets = {
        dir + "/missing/out.dng", // folder does not exist
        dir + "/plain/out.dng",   // "folder" is a file
        dir + "/sub",             // the name is a folder
    };
    // Permissions do not stop root; check a read-only folder only otherwise.
    std::string ro = dir + "/ro";
    mkdir(ro.c_str(), 0555);
    if (geteuid() != 0) targets.push_back(ro + "/out.dng");

    frame fr = make_frame(64, 48, 11);
    const std::vector<uint16_t> original = fr.samples;
    for (const auto& t : targets) {
        SCOPED_TRACE(t);
        set_record(fr, 8, 4);
        EXPECT_EQ(save_frame(fr, t), 0);
        EXPECT_EQ(fr.samples, original);
    }
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"plain", "ro", "sub"}));
    EXPECT_TRUE(folder_entries(dir + "/sub").empty());
    EXPECT_TRUE(folder_entries(ro).empty());
    chmod(ro.c_str(), 0755);
}

// A write that fails part-way (file size limit) must not replace the old
// output with a truncated one, and leaves no temporary behind. The limits
// stop the write inside the preview and inside the raw data.
TEST_F(DngWriter, FailedWriteKeepsThePreviousOutput) {
    const rlim_t limits[] = {64 * 1024, 400 * 1024};
    for (rlim_t limit : limits) {
        SCOPED_TRACE(limit);
        std::string path = dir + "/out.dng";
        write_file(path, "previous output");
        frame fr = make_frame(432, 288, 12);
        const std::vector<uint16_t> original = fr.samples;
        set_record(fr, 24, 12);
        dng_set_thumbnail_size(384, 252); // header and preview end near 292 KiB

        struct rlimit old_limit;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_limit;
        small.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        to_big_endian(fr.samples);
        int r = save_dng(path.c_str(), &rec);
        setrlimit(RLIMIT_FSIZE, &old_limit);
        signal(SIGXFSZ, old_handler);

        EXPECT_EQ(r, 0);
        EXPECT_EQ(read_file(path), "previous output");
        EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"out.dng"});
        EXPECT_EQ(fr.samples, original);
    }
}

// ---------------------------------------------------------------------------
// Outside readers.

// Reads a binary 16-bit PGM as dcraw writes it.
bool parse_pgm16(const std::string& d, int* w, int* h, std::vector<uint16_t>* px) {
    int maxval = 0, consumed = 0;
    if (sscanf(d.c_str(), "P5 %d %d %d%n", w, h, &maxval, &consumed) != 3) return false;
    if (maxval != 65535) return false;
    size_t off = (size_t)consumed + 1; // one whitespace byte after maxval
    size_t n = (size_t)*w * *h;
    if (d.size() != off + 2 * n) return false;
    px->resize(n);
    for (size_t i = 0; i < n; i++)
        (*px)[i] = (uint16_t)((uint8_t)d[off + 2 * i] << 8 | (uint8_t)d[off + 2 * i + 1]);
    return true;
}

class DngOutsideReaders : public DngWriter {
protected:
    // A realistic frame: larger than the 384 x 252 preview (a reader picks
    // the largest image), masked left and top borders.
    static constexpr int W = 432, H = 288;
    void write_frame() {
        fr = make_frame(W, H, 21);
        original = fr.samples;
        set_record(fr, 24, 12);
        dng_set_thumbnail_size(384, 252);
        path = dir + "/frame.dng";
        ASSERT_EQ(save_frame(fr, path), 1);
    }
    frame fr{0, 0, {}};
    std::vector<uint16_t> original;
    std::string path;
};

TEST_F(DngOutsideReaders, DcrawReturnsTheWrittenSamples) {
    if (!have_program("dcraw")) GTEST_SKIP() << "dcraw not installed";
    write_frame();
    run_result r = run_program({"dcraw", "-4", "-E", "-c", "-t", "0", path});
    ASSERT_EQ(r.status, 0) << r.err;
    int w = 0, h = 0;
    std::vector<uint16_t> px;
    ASSERT_TRUE(parse_pgm16(r.out, &w, &h, &px)) << r.out.substr(0, 40);
    EXPECT_EQ(w, W);
    EXPECT_EQ(h, H);
    size_t mismatches = 0;
    for (size_t i = 0; i < px.size() && i < original.size(); i++)
        if (px[i] != original[i]) mismatches++;
    EXPECT_EQ(mismatches, 0u);

    // The size report the decoder relies on: whole frame, and the active area.
    run_result i = run_program({"dcraw", "-v", "-i", "-t", "0", path});
    EXPECT_EQ(i.status, 0);
    EXPECT_NE(i.out.find("\nFull size:    432 x 288\n"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("\nOutput size:  408 x 276\n"), std::string::npos) << i.out;
}

TEST_F(DngOutsideReaders, ExiftoolValidatesWithoutErrors) {
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool not installed";
    write_frame();
    run_result r = run_program({"exiftool", "-validate", "-warning", "-a", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    // Only the known warnings remain: the empty date placeholders (filled by
    // the metadata copy) and the two texts kept in IFD0 by the file layout.
    const char* known[] = {
        "Invalid date/time format for EXIF:ModifyDate",
        "Invalid date/time format for EXIF:DateTimeOriginal",
        "Wrong IFD for 0xa431 SerialNumber",
        "Wrong IFD for 0xa434 LensModel",
    };
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        if (line.rfind("Warning", 0) != 0) continue;
        bool ok = false;
        for (const char* k : known) ok = ok || line.find(k) != std::string::npos;
        EXPECT_TRUE(ok) << line;
    }
}

} // namespace
