// --compress with the companion compressor: where it is found, the report
// lines, the compressed result against an uncompressed conversion of the
// same frame, the refused lossy mode keeping the file, and an embedded
// original that still extracts byte for byte.
#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::string dcraw_raw(const std::string& file) {
    run_result r = run_program({"dcraw", "-4", "-E", "-c", file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string compression_of(const std::string& file) {
    return exiftool_tags(file, {"SubIFD:Compression"}).at(0);
}

// The report lines of one compression run, in `out`. The output is
// finished (and compressed) under a temporary name beside frame.DNG.
bool has_compress_lines(const std::string& out, const std::string& tool, const char* lossy_flag,
                        const std::string& after = "") {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Compressing (frame\\.DNG\\.lw-[A-Za-z0-9]{6}\\.DNG)\\.\\.\\.\n")))
        return false;
    std::string temp = m[1];
    std::string lines = "Found " + tool + "\nCompressing " + temp + "...\n\"" + tool + "\" -dng1.4 " + lossy_flag +
                        "-o \"" + temp + "\" \"" + temp + ".DNG\"\n" + after;
    return out.find(lines) != std::string::npos;
}

class dngpack_bridge_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("lwpackb");
        run_result g = run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "600", "--height", "400",
                                    "frame.dng"},
                                   dir);
        ASSERT_EQ(g.status, 0) << g.err;
        frame = read_file(dir + "/frame.dng");
        // The same conversion without compression, for comparison.
        plain_dir = make_temp_dir("lwpackp");
        write_file(plain_dir + "/frame.dng", frame);
        ASSERT_EQ(run_lumaweave({"frame.dng"}, plain_dir).status, 0);
        plain_samples = dcraw_raw(plain_dir + "/frame.DNG");
    }
    std::string dir, plain_dir, frame, plain_samples;
};

TEST_F(dngpack_bridge_test, compressor_beside_the_program_is_used_and_keeps_every_sample) {
    run_result r = run_lumaweave({"--compress", "frame.dng"}, dir);
    ASSERT_EQ(r.status, 0);
    std::string tool = real(LUMAWEAVE_DNGPACK_BIN);
    EXPECT_TRUE(has_compress_lines(r.out, tool, "")) << r.out;
    EXPECT_EQ(compression_of(dir + "/frame.DNG"), "JPEG");
    EXPECT_TRUE(dcraw_raw(dir + "/frame.DNG") == plain_samples);
    EXPECT_LT(file_size(dir + "/frame.DNG"), file_size(plain_dir + "/frame.DNG"));
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"frame.DNG", "frame.dng"}));
}

// Lossy compression is refused by the compressor: the bridge reports the
// converter's error and puts the uncompressed file back.
TEST_F(dngpack_bridge_test, lossy_request_keeps_the_uncompressed_file) {
    run_result r = run_lumaweave({"--compress-lossy", "frame.dng"}, dir);
    ASSERT_EQ(r.status, 0);
    std::string tool = real(LUMAWEAVE_DNGPACK_BIN);
    EXPECT_TRUE(has_compress_lines(r.out, tool, "-lossy ", "lumaweave-dngpack returned error(1).\n")) << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex("lumaweave-dngpack: frame\\.DNG\\.lw-[A-Za-z0-9]{6}\\.DNG\\.DNG: "
                                                   "lossy compression is not supported, nothing written\n")))
        << r.err;
    EXPECT_EQ(compression_of(dir + "/frame.DNG"), "Uncompressed");
    EXPECT_TRUE(read_file(dir + "/frame.DNG") == read_file(plain_dir + "/frame.DNG"));
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"frame.DNG", "frame.dng"}));
}

TEST_F(dngpack_bridge_test, embedded_original_extracts_unchanged_after_compression) {
    run_result r = run_lumaweave({"--compress", "--embed-original", "frame.dng"}, dir);
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("frame.DNG       : verified frame.dng"), std::string::npos) << r.out;
    EXPECT_EQ(compression_of(dir + "/frame.DNG"), "JPEG");
    run_result x = run_program({"exiftool", "-b", "-OriginalRawFileData", "--", dir + "/frame.DNG"});
    EXPECT_TRUE(x.out == frame);
    EXPECT_TRUE(dcraw_raw(dir + "/frame.DNG") == plain_samples);
    // Re-processing from the embedded original rebuilds it compressed again.
    r = run_lumaweave({"--compress", "frame.DNG"}, dir);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(compression_of(dir + "/frame.DNG"), "JPEG");
    EXPECT_TRUE(run_program({"exiftool", "-b", "-OriginalRawFileData", "--", dir + "/frame.DNG"}).out == frame);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"frame.DNG"});
}

// The converter, where present, comes before the companion compressor.
TEST_F(dngpack_bridge_test, adobe_converter_in_the_folder_comes_first) {
    write_script(dir + "/Adobe DNG Converter.exe",
                 "#!/bin/sh\nfor a in \"$@\"; do in=$a; done\ncp -- \"$in\" \"${in%.DNG}\"\n");
    run_result r = run_lumaweave({"--compress", "frame.dng"}, dir);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(has_compress_lines(r.out, "./Adobe DNG Converter.exe", "")) << r.out;
    EXPECT_EQ(compression_of(dir + "/frame.DNG"), "Uncompressed");  // what the stand-in wrote
}

// Where the compressor is looked for after the converter's folders:
// LUMAWEAVE_DNGPACK, then beside the program, then PATH.
TEST_F(dngpack_bridge_test, lookup_order) {
    std::string tool = real(LUMAWEAVE_DNGPACK_BIN);
    std::string elsewhere = make_temp_dir("lwpackl");
    // A copy of lumaweave alone in a folder finds the compressor on PATH.
    write_file(elsewhere + "/lumaweave", read_file(LUMAWEAVE_BIN));
    ASSERT_EQ(chmod((elsewhere + "/lumaweave").c_str(), 0755), 0);
    std::string build_dir = tool.substr(0, tool.rfind('/'));
    run_result r = run_program({elsewhere + "/lumaweave", "--compress", "frame.dng"}, dir, build_dir);
    EXPECT_TRUE(has_compress_lines(r.out, tool, "")) << r.out;
    EXPECT_EQ(compression_of(dir + "/frame.DNG"), "JPEG");

    // Not on PATH either: the designed message, the file uncompressed.
    r = run_program({"/usr/bin/env", "PATH=/usr/bin:/bin", elsewhere + "/lumaweave", "--compress", "frame.dng"}, dir);
    EXPECT_NE(r.out.find("Output file     : frame.DNG (already exists, overwriting)\n"), std::string::npos);
    EXPECT_NE(r.out.find("Adobe DNG Converter not found.\n"), std::string::npos) << r.out;
    EXPECT_EQ(compression_of(dir + "/frame.DNG"), "Uncompressed");

    // Named explicitly (a copy), it wins over the one beside the program;
    // set but empty, there is none.
    write_file(elsewhere + "/my-pack", read_file(LUMAWEAVE_DNGPACK_BIN));
    ASSERT_EQ(chmod((elsewhere + "/my-pack").c_str(), 0755), 0);
    r = run_program({"/usr/bin/env", "LUMAWEAVE_DNGPACK=" + elsewhere + "/my-pack", LUMAWEAVE_BIN, "--compress",
                     "frame.dng"},
                    dir);
    EXPECT_NE(r.out.find("Found " + elsewhere + "/my-pack\n"), std::string::npos) << r.out;
    EXPECT_EQ(compression_of(dir + "/frame.DNG"), "JPEG");
    r = run_program({"/usr/bin/env", "LUMAWEAVE_DNGPACK=", LUMAWEAVE_BIN, "--compress", "frame.dng"}, dir);
    EXPECT_NE(r.out.find("Adobe DNG Converter not found.\n"), std::string::npos) << r.out;
    EXPECT_EQ(compression_of(dir + "/frame.DNG"), "Uncompressed");
}

}  // namespace

namespace {

// A LUMAWEAVE_THREADS that is not a count (set but empty included) is
// warned about once per run, although the compressor started for the file
// reads the same environment; both still compress the same bytes.
TEST_F(dngpack_bridge_test, thread_setting_warning_comes_once_with_compression) {
    std::string compressed;
    for (const char* value : {"lots", "", "0"}) {
        SCOPED_TRACE(std::string("\"") + value + "\"");
        unlink((dir + "/frame.DNG").c_str());
        run_result r = run_program({"/usr/bin/env", std::string("LUMAWEAVE_THREADS=") + value, LUMAWEAVE_BIN,
                                    "--compress", "frame.dng"},
                                   dir);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string warning = std::string("LUMAWEAVE_THREADS=") + value + " is not a thread count";
        size_t first = r.err.find(warning);
        EXPECT_NE(first, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << r.err;
        EXPECT_EQ(compression_of(dir + "/frame.DNG"), "JPEG");
        if (compressed.empty()) compressed = read_file(dir + "/frame.DNG");
        EXPECT_TRUE(read_file(dir + "/frame.DNG") == compressed);
    }
}

}  // namespace
