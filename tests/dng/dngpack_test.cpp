// lumaweave-dngpack, the lossless DNG compressor: round trips on generated
// frames read back by dcraw and LibRaw, metadata compared through exiftool,
// embedded originals, refusals that leave nothing behind, and the lossless
// JPEG coder on tiles that stress every difference category.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include "dng/dng_pack.h"
#include "dng/ljpeg.h"
#include "framegen.h"
#include "support/test_support.h"
#include "support/tiff_reader.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& path) {
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

run_result dngpack(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv{LUMAWEAVE_DNGPACK_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd);
}

// The raw samples as dcraw -4 -E prints them (PGM, masked borders included).
std::string dcraw_raw(const std::string& file) {
    run_result r = run_program({"dcraw", "-4", "-E", "-c", file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The raw samples as LibRaw's unprocessed_raw writes them (FILE.pgm).
std::string libraw_raw(const std::string& dir, const std::string& name) {
    run_result r = run_program({"unprocessed_raw", name}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string pgm = read_file(dir + "/" + name + ".pgm");
    unlink((dir + "/" + name + ".pgm").c_str());
    return pgm;
}

// exiftool's listing of every tag with its group, without the tags that
// describe where and how the image data is stored (and the file's own).
std::string tag_listing(const std::string& file) {
    run_result r = run_program({"exiftool", "-a", "-G1", "-s", "-e", "--", file});
    EXPECT_EQ(r.status, 0);
    static const char* const storage[] = {"Compression", "StripOffsets", "RowsPerStrip", "StripByteCounts",
                                          "TileWidth",   "TileLength",   "TileOffsets",  "TileByteCounts"};
    std::string kept, line;
    for (char c : r.out) {
        if (c != '\n') {
            line += c;
            continue;
        }
        bool drop = line.rfind("[System]", 0) == 0 || line.rfind("[File]", 0) == 0 ||
                    line.rfind("[ExifTool]", 0) == 0;
        // Tag names start in column 16. The preview's StripOffsets in IFD0
        // changes too when the preview moves; it is compared by content.
        for (const char* s : storage) {
            size_t n = strlen(s);
            if (line.size() > 16 + n && line.compare(16, n, s) == 0 && line[16 + n] == ' ') drop = true;
        }
        if (!drop) kept += line + "\n";
        line.clear();
    }
    return kept;
}

std::string validate_errors(const std::string& file) {
    run_result r = run_program({"exiftool", "-validate", "-warning", "-error", "-a", "--", file});
    std::string errors, line;
    for (char c : r.out) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.rfind("Error", 0) == 0) errors += line + "\n";
        line.clear();
    }
    return errors;
}

std::string preview_bytes(const std::string& file) {
    return run_program({"exiftool", "-b", "-PreviewTIFF", "--", file}).out;
}

struct frame_case {
    const char* name;
    int width, height;
    bool gbrg;
    bool convert;   // compress lumaweave's conversion (exiftool metadata, maker notes) instead of the raw frame
    bool embed;     // --embed-original-copy on the conversion
    const char* tile_width;
};

class dngpack_test : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("lwpack"); }

    // Writes the uncompressed DNG of a case as dir/in.DNG; returns its path.
    std::string make_input(const frame_case& c) {
        if (c.width % 2 || c.height % 2) {
            // The generator renders even sizes only: a noisy 14-bit frame
            // with a smooth ramp, written by the same DNG code.
            std::vector<uint16_t> frame((size_t)c.width * c.height);
            std::mt19937 rng(3);
            for (int y = 0; y < c.height; y++)
                for (int x = 0; x < c.width; x++)
                    frame[(size_t)y * c.width + x] = (uint16_t)(2048 + x * 7 + y * 3 + rng() % 200);
            std::string path = dir + "/in.DNG";
            EXPECT_TRUE(framegen_save_frame_dng(path.c_str(), frame.data(), c.width, c.height, 8, 4, c.gbrg, 2048,
                                                15000));
            return path;
        }
        std::vector<std::string> argv{LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", std::to_string(c.width),
                                      "--height", std::to_string(c.height), "--seed", "7"};
        if (c.gbrg) argv.push_back("--gbrg");
        argv.push_back(c.convert ? "frame.dng" : "in.DNG");
        run_result g = run_program(argv, dir);
        EXPECT_EQ(g.status, 0) << g.err;
        if (c.convert) {
            std::vector<std::string> args{"frame.dng"};
            if (c.embed) args.push_back("--embed-original-copy");
            run_result r = run_lumaweave(args, dir);
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(rename((dir + "/frame.DNG").c_str(), (dir + "/in.DNG").c_str()), 0) << r.out;
        }
        return dir + "/in.DNG";
    }

    std::string dir;
};

TEST_F(dngpack_test, round_trip_keeps_samples_tags_preview_and_original) {
    const frame_case cases[] = {
        {"even RGGB frame", 640, 400, false, false, false, "256"},
        {"odd GBRG frame", 517, 333, true, false, false, "256"},
        {"exact tiles", 768, 256, false, false, false, "256"},
        {"two tiles wide", 512, 256, false, false, false, "240"},
        {"narrower than a tile", 37, 29, true, false, false, "32"},
        {"RGGB conversion", 600, 400, false, true, false, "256"},
        {"GBRG conversion with embedded original", 602, 402, true, true, true, "256"},
        {"odd RGGB frame", 259, 301, false, false, false, "256"},
    };
    for (const frame_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = make_input(c);
        run_result r = dngpack({"-dng1.4", "-o", "out.DNG", in});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        std::string out = dir + "/out.DNG";

        EXPECT_EQ(exiftool_tags(out, {"SubIFD:Compression", "TileWidth", "TileLength"}),
                  (std::vector<std::string>{"JPEG", c.tile_width, "256"}));
        // Every sample as two independent readers see it.
        std::string pgm = dcraw_raw(in);
        EXPECT_EQ(pgm.rfind("P5\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n65535\n", 0), 0u);
        EXPECT_TRUE(dcraw_raw(out) == pgm);
        std::string lr = libraw_raw(dir, "in.DNG");
        EXPECT_FALSE(lr.empty());
        EXPECT_TRUE(libraw_raw(dir, "out.DNG") == lr);
        // And as the file stores them.
        std::vector<uint16_t> a, b;
        int w, h, w2, h2;
        char why[256];
        ASSERT_TRUE(dng_read_cfa(bytes_of(in), &a, &w, &h, why, sizeof why)) << why;
        ASSERT_TRUE(dng_read_cfa(bytes_of(out), &b, &w2, &h2, why, sizeof why)) << why;
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_TRUE(a == b);

        EXPECT_EQ(tag_listing(out), tag_listing(in));
        EXPECT_EQ(preview_bytes(out), preview_bytes(in));
        EXPECT_EQ(validate_errors(out), "");
        if (c.convert) {
            EXPECT_LT(file_size(out), file_size(in));
        }
        if (c.embed) {
            run_result x = run_program({"exiftool", "-b", "-OriginalRawFileData", "--", out});
            EXPECT_EQ(x.out, read_file(dir + "/frame.dng"));
            EXPECT_GT(x.out.size(), 1000u);
        }
        unlink(out.c_str());
    }
}

// Tiles are coded on any number of threads and joined in order.
TEST_F(dngpack_test, result_does_not_depend_on_the_thread_count) {
    std::string in = make_input({"", 700, 530, false, false, false, ""});
    std::string first;
    for (const char* n : {"1", "2", "3", "8"}) {
        SCOPED_TRACE(n);
        run_result r = run_program({"/usr/bin/env", std::string("LUMAWEAVE_THREADS=") + n, LUMAWEAVE_DNGPACK_BIN,
                                    "-o", "t.DNG", in});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string bytes = read_file(dir + "/t.DNG");
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first);
        unlink((dir + "/t.DNG").c_str());
    }
}

// Samples a 14-bit camera never gives: full-scale jumps (differences of
// +-32768 and wrap-arounds), constant areas, noise over the whole range.
// dcraw, an independent decoder, must read them back exactly.
TEST_F(dngpack_test, extreme_sample_values_round_trip_through_dcraw) {
    const int w = 300, h = 270;
    std::vector<uint16_t> frame((size_t)w * h);
    std::mt19937 rng(11);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint16_t v;
            if (y < 60) v = ((x / 2 + y) & 1) ? 65535 : 0;
            else if (y < 120) v = ((x / 2) & 1) ? 32768 : 0;
            else if (y < 180) v = 1234;
            else v = (uint16_t)rng();
            frame[(size_t)y * w + x] = v;
        }
    std::string in = dir + "/x.DNG";
    ASSERT_TRUE(framegen_save_frame_dng(in.c_str(), frame.data(), w, h, 0, 0, 0, 0, 65535));
    ASSERT_EQ(dngpack({"-o", "y.DNG", in}).status, 0);
    std::vector<uint16_t> back;
    int bw, bh;
    char why[256];
    ASSERT_TRUE(dng_read_cfa(bytes_of(in), &back, &bw, &bh, why, sizeof why)) << why;
    ASSERT_TRUE(back == frame);
    std::string pgm = dcraw_raw(dir + "/y.DNG");
    std::string header = "P5\n300 270\n65535\n";
    ASSERT_EQ(pgm.size(), header.size() + frame.size() * 2);
    size_t wrong = 0;
    for (size_t i = 0; i < frame.size(); i++) {
        uint16_t v = (uint16_t)((uint8_t)pgm[header.size() + 2 * i] << 8 | (uint8_t)pgm[header.size() + 2 * i + 1]);
        wrong += v != frame[i];
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(libraw_raw(dir, "y.DNG") == libraw_raw(dir, "x.DNG"));
}

// The coder alone: flat, random and extreme tiles in 1 to 4 components.
TEST(ljpeg_test, tiles_decode_to_their_samples) {
    std::mt19937 rng(5);
    for (int comps : {1, 2, 4}) {
        for (int kind = 0; kind < 4; kind++) {
            SCOPED_TRACE(comps * 10 + kind);
            const int tw = 64, th = 16;
            std::vector<uint16_t> tile(tw * th), back(tw * th, 1);
            for (size_t i = 0; i < tile.size(); i++)
                tile[i] = kind == 0 ? 0 : kind == 1 ? 65535 : kind == 2 ? (uint16_t)rng() : (i & 1) * 65535;
            std::vector<uint8_t> coded;
            ljpeg_encode_tile(tile.data(), tw, th, comps, &coded);
            ASSERT_TRUE(ljpeg_decode_tile(coded.data(), coded.size(), tw, th, back.data()));
            EXPECT_TRUE(back == tile);
            // A cut stream or a wrong size is refused, not read past its end.
            EXPECT_FALSE(ljpeg_decode_tile(coded.data(), coded.size() / 2, tw, th, back.data()));
            EXPECT_FALSE(ljpeg_decode_tile(coded.data(), coded.size(), tw, th + 1, back.data()));
        }
    }
}

// Difference categories with Fibonacci counts over all 17 categories: the
// optimal code for them is 17 bits deep, so the table must be limited to
// 16 bits. The table in the stream has 17 codes of at most 16 bits that
// leave the all-ones code free, and the tile decodes back exactly.
TEST(ljpeg_test, skewed_categories_get_codes_of_at_most_16_bits) {
    // count[c] for category c: 1, 1, 2, 3, 5 ... from category 16 down to 1,
    // the largest for category 0.
    long fib[18] = {0, 1};
    for (int i = 2; i < 18; i++) fib[i] = fib[i - 1] + fib[i - 2];
    std::vector<int> categories;
    for (int c = 0; c <= 16; c++)
        for (long k = 0; k < fib[17 - c]; k++) categories.push_back(c);
    std::mt19937 rng(3);
    std::shuffle(categories.begin(), categories.end(), rng);
    // One component: each sample after the first of its row differs from
    // its left neighbour by the smallest difference of its category; a row
    // starts as the row above did (difference 0).
    const int tw = 64;
    const int th = (int)(categories.size() / (tw - 1)) + 1;
    std::vector<uint16_t> tile((size_t)tw * th, 32768), back(tile.size(), 0);
    size_t next = 0;
    for (int y = 0; y < th; y++)
        for (int x = 1; x < tw; x++) {
            int c = next < categories.size() ? categories[next++] : 0;
            int d = c == 0 ? 0 : c == 16 ? 32768 : 1 << (c - 1);
            tile[(size_t)y * tw + x] = (uint16_t)(tile[(size_t)y * tw + x - 1] + d);
        }
    std::vector<uint8_t> coded;
    ljpeg_encode_tile(tile.data(), tw, th, 1, &coded);
    size_t dht = 0;
    for (size_t i = 0; i + 1 < coded.size(); i++)
        if (coded[i] == 0xFF && coded[i + 1] == 0xC4) {
            dht = i;
            break;
        }
    ASSERT_GT(dht, 0u);
    const uint8_t* bits = &coded[dht + 5];  // after the marker, length and class/id
    int codes = 0;
    uint64_t space = 0;  // room the codes take, in units of 2^-16
    for (int len = 1; len <= 16; len++) {
        codes += bits[len - 1];
        space += (uint64_t)bits[len - 1] << (16 - len);
    }
    EXPECT_EQ(codes, 17);
    EXPECT_LT(space, (uint64_t)1 << 16);  // the all-ones code stays free
    EXPECT_GT(bits[15], 0);               // the deepest codes are 16 bits long
    ASSERT_TRUE(ljpeg_decode_tile(coded.data(), coded.size(), tw, th, back.data()));
    EXPECT_TRUE(back == tile);
}

// Refusals: a one-line reason, status 1, and neither an output nor a
// temporary file left; the input untouched.
TEST_F(dngpack_test, refusals_leave_everything_as_it_was) {
    std::string in = make_input({"", 300, 200, false, false, false, ""});
    std::string original = read_file(in);
    write_file(dir + "/taken.DNG", "someone else's file");
    write_file(dir + "/notes.txt", "not a DNG at all");
    std::string padded = dir + "/padded.DNG";
    write_file(padded, original + std::string(64, 'x'));  // bytes no directory accounts for
    ASSERT_EQ(dngpack({"-o", "packed.DNG", in}).status, 0);

    struct refusal {
        std::vector<std::string> args;
        std::string message;
    };
    const refusal cases[] = {
        {{"-dng1.4", "-lossy", "-o", "l.DNG", in}, in + ": lossy compression is not supported, nothing written"},
        {{"-o", "taken.DNG", in}, dir + "/taken.DNG already exists, not overwritten"},
        {{"-o", "n.DNG", dir + "/notes.txt"}, dir + "/notes.txt: not a TIFF/DNG file"},
        {{"-o", "p.DNG", padded}, padded + ": unknown data after the raw image"},
        {{"-o", "again.DNG", dir + "/packed.DNG"}, dir + "/packed.DNG: raw image is already compressed"},
        {{"-o", "m.DNG", dir + "/missing.DNG"}, dir + "/missing.DNG: No such file or directory"},
    };
    std::vector<std::string> before = folder_entries(dir);
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.message);
        run_result r = dngpack(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "lumaweave-dngpack: " + c.message + "\n");
        EXPECT_EQ(folder_entries(dir), before);
    }
    EXPECT_EQ(read_file(in), original);
    EXPECT_EQ(read_file(dir + "/taken.DNG"), "someone else's file");
}

// Without -o the input itself is replaced, keeping its permissions.
TEST_F(dngpack_test, without_output_name_the_input_is_replaced) {
    std::string in = make_input({"", 400, 300, true, false, false, ""});
    ASSERT_EQ(chmod(in.c_str(), 0640), 0);
    std::string pgm = dcraw_raw(in);
    ASSERT_EQ(dngpack({in}).status, 0);
    EXPECT_EQ(exiftool_tags(in, {"SubIFD:Compression"}), std::vector<std::string>{"JPEG"});
    EXPECT_TRUE(dcraw_raw(in) == pgm);
    struct stat st;
    ASSERT_EQ(stat(in.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"in.DNG"}));
}

TEST(dngpack_cli_test, help_and_version) {
    for (const char* a : {"-h", "--help"}) {
        run_result r = dngpack({a});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: lumaweave-dngpack [-dng1.4] [-lossy] [-o NAME] INPUT.DNG\n", 0), 0u);
    }
    run_result v = dngpack({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("lumaweave-dngpack 1.0.0", 0), 0u) << v.out;
    run_result none = dngpack({});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
}

}  // namespace

namespace {

// Damaged inputs (cut short, or one byte changed anywhere in the directories
// and values) are refused or compressed correctly; never read out of
// bounds (the sanitizer build checks that) and never half-verified.
TEST(dngpack_damage_test, damaged_files_are_refused_or_packed_correctly) {
    std::string dir = make_temp_dir("lwpackd");
    ASSERT_EQ(run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "96", "--height", "64", "f.dng"}, dir)
                  .status,
              0);
    ASSERT_EQ(run_lumaweave({"f.dng"}, dir).status, 0);
    for (const char* name : {"f.dng", "f.DNG"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> good = bytes_of(dir + "/" + name);
        std::vector<uint8_t> packed;
        char why[256];
        ASSERT_TRUE(dng_pack(good, &packed, 2, why, sizeof why)) << why;
        std::vector<std::vector<uint8_t>> damaged;
        for (size_t n = 0; n < good.size(); n += good.size() / 97 + 1)
            damaged.emplace_back(good.begin(), good.begin() + n);
        std::mt19937 rng(9);
        // The directories and values sit in the first few kilobytes.
        size_t head = std::min<size_t>(good.size(), 6000);
        for (int k = 0; k < 400; k++) {
            std::vector<uint8_t> d = good;
            d[rng() % head] ^= (uint8_t)(1 + rng() % 255);
            damaged.push_back(d);
        }
        int refused = 0;
        for (const std::vector<uint8_t>& d : damaged) {
            std::vector<uint8_t> out;
            if (!dng_pack(d, &out, 2, why, sizeof why)) {
                refused++;
                continue;
            }
            // Accepted: the samples of the result are those of the input.
            std::vector<uint16_t> a, b;
            int w, h, w2, h2;
            ASSERT_TRUE(dng_read_cfa(d, &a, &w, &h, why, sizeof why)) << why;
            ASSERT_TRUE(dng_read_cfa(out, &b, &w2, &h2, why, sizeof why)) << why;
            EXPECT_TRUE(a == b && w == w2 && h == h2);
        }
        EXPECT_GT(refused, 50);
    }
}

// Damaged tile streams are rejected without reading past their end.
TEST(ljpeg_test, damaged_streams_are_rejected_or_decoded_within_bounds) {
    std::mt19937 rng(4);
    std::vector<uint16_t> tile(64 * 32), back(64 * 32);
    for (uint16_t& v : tile) v = (uint16_t)(2000 + rng() % 500);
    std::vector<uint8_t> coded;
    ljpeg_encode_tile(tile.data(), 64, 32, 2, &coded);
    for (int k = 0; k < 2000; k++) {
        std::vector<uint8_t> d = coded;
        d[rng() % d.size()] ^= (uint8_t)(1 + rng() % 255);
        std::vector<uint8_t> exact(d);  // no slack after the end for a sanitizer to miss
        ljpeg_decode_tile(exact.data(), exact.size(), 64, 32, back.data());
    }
}

}  // namespace

namespace {

// A minimal DNG written by hand: the raw image in IFD0 (no preview), its
// samples right after the header and the directory with its values after
// them, in either byte order.
std::vector<uint8_t> hand_dng(bool big, int w, int h, const std::vector<uint16_t>& samples) {
    std::vector<uint8_t> f;
    auto put16 = [&](uint32_t v) {
        if (big) f.insert(f.end(), {(uint8_t)(v >> 8), (uint8_t)v});
        else f.insert(f.end(), {(uint8_t)v, (uint8_t)(v >> 8)});
    };
    auto put32 = [&](uint32_t v) {
        if (big) { put16(v >> 16); put16(v & 0xFFFF); }
        else { put16(v & 0xFFFF); put16(v >> 16); }
    };
    f.insert(f.end(), big ? std::initializer_list<uint8_t>{'M', 'M'} : std::initializer_list<uint8_t>{'I', 'I'});
    put16(42);
    uint32_t strip = 8, strip_bytes = (uint32_t)(w * h * 2);
    uint32_t ifd = strip + strip_bytes;
    put32(ifd);
    for (uint16_t v : samples) put16(v);
    struct e { uint16_t tag, type; uint32_t count; std::vector<uint32_t> v; };
    const std::vector<e> entries = {
        {254, 4, 1, {0}}, {256, 4, 1, {(uint32_t)w}}, {257, 4, 1, {(uint32_t)h}}, {258, 3, 1, {16}},
        {259, 3, 1, {1}}, {262, 3, 1, {32803}}, {273, 4, 1, {strip}}, {277, 3, 1, {1}},
        {278, 4, 1, {(uint32_t)h}}, {279, 4, 1, {strip_bytes}}, {33421, 3, 2, {2, 2}},
        {33422, 1, 4, {0, 1, 1, 2}}, {50706, 1, 4, {1, 4, 0, 0}}, {50708, 2, 6, {'T', 'e', 's', 't', 'e', 0}},
        {50714, 4, 1, {0}}, {50717, 4, 1, {65535}},
        {50721, 10, 9, {1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1}},
    };
    uint32_t data = ifd + 2 + 12 * (uint32_t)entries.size() + 4;
    std::vector<uint8_t> values;
    put16((uint32_t)entries.size());
    for (const e& x : entries) {
        put16(x.tag);
        put16(x.type);
        put32(x.count);
        int size = x.type == 3 ? 2 : x.type == 4 || x.type == 10 ? 4 : 1;
        std::vector<uint8_t> bytes;
        std::swap(f, bytes);
        for (uint32_t v : x.v) {
            if (size == 1) f.push_back((uint8_t)v);
            else if (size == 2) put16(v);
            else put32(v);
        }
        std::swap(f, bytes);
        if (bytes.size() <= 4) {
            bytes.resize(4, 0);
            f.insert(f.end(), bytes.begin(), bytes.end());
        } else {
            put32(data + (uint32_t)values.size());
            values.insert(values.end(), bytes.begin(), bytes.end());
            if (values.size() & 1) values.push_back(0);
        }
    }
    put32(0);
    f.insert(f.end(), values.begin(), values.end());
    return f;
}

TEST(dngpack_layout_test, raw_image_in_ifd0_in_both_byte_orders) {
    std::string dir = make_temp_dir("lwpackh");
    const int w = 300, h = 200;
    std::vector<uint16_t> samples((size_t)w * h);
    std::mt19937 rng(2);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = (uint16_t)(1000 + (i % w) * 50 + rng() % 300);
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        std::vector<uint8_t> in = hand_dng(big, w, h, samples), out;
        char why[256];
        ASSERT_TRUE(dng_pack(in, &out, 3, why, sizeof why)) << why;
        EXPECT_LT(out.size(), in.size());
        std::vector<uint16_t> back;
        int bw, bh;
        ASSERT_TRUE(dng_read_cfa(out, &back, &bw, &bh, why, sizeof why)) << why;
        EXPECT_TRUE(back == samples);
        std::string a = dir + "/in.dng", b = dir + "/out.dng";
        write_file(a, std::string(in.begin(), in.end()));
        write_file(b, std::string(out.begin(), out.end()));
        std::string pgm = dcraw_raw(a);
        EXPECT_EQ(pgm.size(), 17 + samples.size() * 2);  // after "P5\n300 200\n65535\n"
        EXPECT_TRUE(dcraw_raw(b) == pgm);
        EXPECT_EQ(exiftool_tags(b, {"Compression"}), std::vector<std::string>{"JPEG"});
        EXPECT_EQ(tag_listing(b), tag_listing(a));
        EXPECT_EQ(validate_errors(b), "");
    }
}

}  // namespace

namespace {

// hand_dng (little-endian) with directories appended after it: IFD0's next
// directory is the first of them. Each appended directory is a reduced
// image (NewSubfileType 1) whose SubIFDs list the offsets given: an index
// into the appended directories, or -1 for IFD0 itself.
std::vector<uint8_t> dng_with_tree(const std::vector<std::vector<int>>& sub_ifds) {
    const int w = 64, h = 32;
    std::vector<uint16_t> samples((size_t)w * h);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = (uint16_t)(500 + i * 7 % 4000);
    std::vector<uint8_t> f = hand_dng(false, w, h, samples);
    auto at32 = [&](size_t p, uint32_t v) {
        for (int i = 0; i < 4; i++) f[p + i] = (uint8_t)(v >> (8 * i));
    };
    auto put16 = [&](uint32_t v) { f.insert(f.end(), {(uint8_t)v, (uint8_t)(v >> 8)}); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
    uint32_t ifd0 = f[4] | f[5] << 8 | f[6] << 16 | (uint32_t)f[7] << 24;
    uint32_t n0 = f[ifd0] | f[ifd0 + 1] << 8;
    if (f.size() & 1) f.push_back(0);
    // Each appended directory: two entries, the next offset, and its SubIFD
    // offsets when there is more than one (one fits into the entry).
    std::vector<uint32_t> offsets;
    uint32_t at = (uint32_t)f.size();
    for (const std::vector<int>& list : sub_ifds) {
        offsets.push_back(at);
        at += 2 + 2 * 12 + 4 + (list.size() > 1 ? 4 * (uint32_t)list.size() : 0);
    }
    at32(ifd0 + 2 + 12 * n0, offsets.empty() ? 0 : offsets[0]);
    for (size_t d = 0; d < sub_ifds.size(); d++) {
        const std::vector<int>& list = sub_ifds[d];
        uint32_t values = offsets[d] + 2 + 2 * 12 + 4;
        put16(2);
        put16(254), put16(4), put32(1), put32(1);
        put16(330), put16(4), put32((uint32_t)list.size());
        put32(list.size() == 1 ? (list[0] < 0 ? ifd0 : offsets[list[0]]) : values);
        put32(0);
        if (list.size() > 1)
            for (int target : list) put32(target < 0 ? ifd0 : offsets[target]);
    }
    return f;
}

// A directory tree that points back at itself is refused at once; one that
// reaches the same directories many times over is read once per directory
// (16 references at each of seven levels would otherwise be followed 16^7
// times, with gigabytes of description).
TEST(dngpack_layout_test, directory_loops_are_refused_and_repeats_read_once) {
    struct row {
        const char* what;
        std::vector<std::vector<int>> tree;
        const char* refusal;  // null: packed
    };
    std::vector<std::vector<int>> repeated;
    for (int level = 1; level <= 7; level++) repeated.push_back(std::vector<int>(16, level));
    repeated.push_back({});
    const row rows[] = {
        {"SubIFDs repeating IFD0", {{-1, -1, -1, -1}}, "directory loop"},
        {"SubIFDs repeating IFD0 twelve times", {std::vector<int>(12, -1)}, "directory loop"},
        {"a directory pointing at itself", {{0}}, "directory loop"},
        {"two directories pointing at each other", {{1}, {0}}, "directory loop"},
        {"one directory reached sixteen times at each of seven levels", repeated, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> in = dng_with_tree(r.tree), out;
        char why[256] = "";
        int ok = dng_pack(in, &out, 2, why, sizeof why);
        if (r.refusal) {
            EXPECT_EQ(ok, 0);
            EXPECT_STREQ(why, r.refusal);
        } else {
            ASSERT_EQ(ok, 1) << why;
            std::vector<uint16_t> a, b;
            int w, h;
            ASSERT_TRUE(dng_read_cfa(in, &a, &w, &h, why, sizeof why)) << why;
            ASSERT_TRUE(dng_read_cfa(out, &b, &w, &h, why, sizeof why)) << why;
            EXPECT_TRUE(a == b);
        }
    }
}

// A frame whose last tile column and tile row are narrower than the tile:
// the padding columns repeat each row's last sample and the padding rows the
// last row, all taken from within the frame (the sanitizer build sees any
// read past a row's end, the last row's included).
TEST(dngpack_layout_test, edge_tiles_repeat_the_last_column_and_row) {
    for (int w : {300, 273}) {
        SCOPED_TRACE(w);
        const int h = 200, tw = dng_pack_tile_width(w), th = dng_pack_tile_size;
        ASSERT_LT(w % tw, tw);
        std::vector<uint16_t> samples((size_t)w * h);
        for (size_t i = 0; i < samples.size(); i++) samples[i] = (uint16_t)(1000 + i % 7919);
        std::vector<uint8_t> in = hand_dng(false, w, h, samples), out;
        char why[256] = "";
        ASSERT_TRUE(dng_pack(in, &out, 2, why, sizeof why)) << why;
        tiff_file f;
        f.data.assign(out.begin(), out.end());
        tiff_ifd raw = f.ifd(f.u32(4));
        std::vector<uint32_t> offsets = tag_values(f, raw, 324), counts = tag_values(f, raw, 325);
        const int across = (w + tw - 1) / tw;
        ASSERT_EQ(offsets.size(), (size_t)across);
        // The last tile of the only tile row: columns x0 .. w - 1 are the
        // frame's, the rest padding.
        const int x0 = (across - 1) * tw;
        std::vector<uint16_t> tile((size_t)tw * th);
        ASSERT_TRUE(ljpeg_decode_tile(out.data() + offsets.back(), counts.back(), tw, th, tile.data()));
        int wrong = 0;
        for (int y = 0; y < th; y++)
            for (int x = 0; x < tw; x++) {
                int sy = std::min(y, h - 1), sx = std::min(x0 + x, w - 1);
                wrong += tile[(size_t)y * tw + x] != samples[(size_t)sy * w + sx];
            }
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
