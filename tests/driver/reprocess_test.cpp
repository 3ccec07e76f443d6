// End-to-end runs of the built program on generated interlaced frames:
// embedding the original, re-processing a DNG from its embedded original, and
// converting a DNG in place without losing its own metadata.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace {

// Writes a generated interlaced frame (DNG content) under the given name.
void make_sample(const std::string& path) {
    run_result r = run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", path});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(file_exists(path));
}

// The embedded original as exiftool extracts it.
std::string embedded_original(const std::string& dng) {
    return run_program({"exiftool", "-OriginalRawFileData", "-b", "--", dng}).out;
}

// Fails unless every line appears in text, in this order.
void expect_lines_in_order(const std::string& text, const std::vector<std::string>& lines) {
    size_t pos = 0;
    for (const std::string& line : lines) {
        size_t at = text.find(line, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n--- output:\n" << text;
        pos = at + line.size();
    }
}

class reprocess_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(have_program("exiftool"));
        ASSERT_TRUE(have_program("dcraw"));
        dir = make_temp_dir("lwreproc");
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // IMG_1.CR2 converted with --embed-original into IMG_1.DNG; returns the
    // original's bytes.
    std::string convert_with_embedded_original() {
        make_sample(path("IMG_1.CR2"));
        std::string original = read_file(path("IMG_1.CR2"));
        run_result r = run_lumaweave({"--embed-original", "IMG_1.CR2"}, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        expect_lines_in_order(r.out, {"Input file      : IMG_1.CR2\n",
                                      "Output file     : IMG_1.DNG \n",
                                      "IMG_1.DNG       : copying EXIF from IMG_1.CR2\n",
                                      "IMG_1.CR2       : moving into IMG_1.DNG\n",
                                      "IMG_1.DNG       : verified IMG_1.CR2 (" + std::to_string(original.size()) +
                                          " bytes)\n"});
        return original;
    }

    std::string dir;
};

TEST_F(reprocess_test, embed_original_moves_the_input_into_the_output) {
    std::string original = convert_with_embedded_original();
    EXPECT_FALSE(file_exists(path("IMG_1.CR2")));
    EXPECT_TRUE(embedded_original(path("IMG_1.DNG")) == original);
    EXPECT_EQ(exiftool_tags(path("IMG_1.DNG"), {"OriginalRawFileName", "XMP:Subject"}),
              (std::vector<std::string>{"IMG_1.CR2", "Twingain"}));
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"IMG_1.DNG"}));
}

// X.DNG with an embedded original: X.CR2 is extracted and converted, X.DNG
// is rebuilt in place with its user metadata, the original goes back in and
// the extracted copy is removed. --skip-existing does not skip it.
TEST_F(reprocess_test, reprocessing_rebuilds_in_place_and_keeps_user_metadata) {
    std::string original = convert_with_embedded_original();
    exiftool_write(path("IMG_1.DNG"), {"-XMP:Rating=3", "-XMP:Title=Kept title", "-XMP:Label=Blue"});

    run_result r = run_lumaweave({"--skip-existing", "IMG_1.DNG"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_lines_in_order(r.out, {"Input file      : IMG_1.DNG\n",
                                  "IMG_1.CR2       : extracting from IMG_1.DNG\n",
                                  "IMG_1.DNG       : backing up metadata\n",
                                  "Output file     : IMG_1.DNG (already exists, overwriting)\n",
                                  "IMG_1.DNG       : copying EXIF from IMG_1.CR2\n",
                                  "IMG_1.DNG       : restoring metadata\n",
                                  "IMG_1.CR2       : moving into IMG_1.DNG\n",
                                  "IMG_1.DNG       : verified IMG_1.CR2 (" + std::to_string(original.size()) +
                                      " bytes)\n"});
    EXPECT_EQ(r.out.find("Already exists"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("could not"), std::string::npos) << r.out;

    EXPECT_FALSE(file_exists(path("IMG_1.CR2")));
    EXPECT_FALSE(file_exists(path("IMG_1.json")));
    // No copy of the old DNG is left beside it either.
    EXPECT_FALSE(file_exists(path("IMG_1.DNG_original")));
    EXPECT_TRUE(embedded_original(path("IMG_1.DNG")) == original);
    EXPECT_EQ(exiftool_tags(path("IMG_1.DNG"), {"Rating", "Title", "Label", "XMP:Subject", "OriginalRawFileName"}),
              (std::vector<std::string>{"3", "Kept title", "Blue", "Twingain", "IMG_1.CR2"}));
}

// Second in a batch, where the next file is decoded and asked about ahead
// while the first is converted: a DNG holding its original is still rebuilt
// from the extracted original, not converted from its own samples.
TEST_F(reprocess_test, a_dng_with_its_original_is_rebuilt_after_another_file) {
    std::string original = convert_with_embedded_original();
    make_sample(path("A.DNG"));
    run_result r = run_lumaweave_env({"A.DNG", "IMG_1.DNG"}, dir, "", {"LUMAWEAVE_THREADS=4", "LUMAWEAVE_LANES=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_lines_in_order(r.out, {"Input file      : A.DNG\n", "Input file      : IMG_1.DNG\n",
                                  "IMG_1.CR2       : extracting from IMG_1.DNG\n",
                                  "IMG_1.CR2       : moving into IMG_1.DNG\n"});
    EXPECT_FALSE(file_exists(path("IMG_1.CR2")));
    EXPECT_TRUE(embedded_original(path("IMG_1.DNG")) == original);
}

TEST_F(reprocess_test, existing_raw_file_stops_reprocessing) {
    convert_with_embedded_original();
    write_file(path("IMG_1.CR2"), "the user's own file");
    std::string dng_before = read_file(path("IMG_1.DNG"));

    run_result r = run_lumaweave({"IMG_1.DNG"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_lines_in_order(r.out, {"Input file      : IMG_1.DNG\n", "Already exists  : IMG_1.CR2 (error)\n"});
    EXPECT_EQ(r.out.find("Output file"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("extracting"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(path("IMG_1.CR2")), "the user's own file");
    EXPECT_TRUE(read_file(path("IMG_1.DNG")) == dng_before);
}

// Only an upper-case ".DNG" is checked for an embedded original: x.dng is
// converted as it is into x.DNG and nothing is extracted.
TEST_F(reprocess_test, lower_case_dng_is_not_checked_for_an_original) {
    make_sample(path("x.dng"));
    write_file(path("payload.bin"), "an embedded original");
    exiftool_write(path("x.dng"), {"-OriginalRawFileData<=" + path("payload.bin")});
    ASSERT_EQ(embedded_original(path("x.dng")), "an embedded original");
    std::string input_before = read_file(path("x.dng"));

    run_result r = run_lumaweave({"x.dng"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_lines_in_order(r.out, {"Input file      : x.dng\n", "Output file     : x.DNG \n",
                                  "x.DNG           : copying EXIF from x.dng\n"});
    EXPECT_EQ(r.out.find("extracting"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(path("x.CR2")));
    EXPECT_TRUE(file_exists(path("x.DNG")));
    EXPECT_TRUE(read_file(path("x.dng")) == input_before);
}

// IMG_1.DNG carries IMG_1.CR2, moved into it. Converting another input of
// that output name (IMG_1.dng) would replace the only copy of the raw file:
// refused, the DNG untouched. Once the raw file is back beside it, the DNG
// is an output like any other and is replaced.
TEST_F(reprocess_test, an_output_holding_the_only_copy_of_an_original_is_not_replaced) {
    std::string original = convert_with_embedded_original();
    ASSERT_FALSE(file_exists(path("IMG_1.CR2")));
    make_sample(path("IMG_1.dng"));
    std::string dng_before = read_file(path("IMG_1.DNG"));
    const std::string why = "holds the only copy of an embedded original raw file, nothing replaced";

    run_result refused = run_lumaweave({"IMG_1.dng"}, dir);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.out.find("IMG_1.DNG       : " + why + "\n"), std::string::npos) << refused.out;
    EXPECT_NE(refused.err.find("Failed: IMG_1.dng: IMG_1.DNG " + why + "\n"), std::string::npos) << refused.err;
    EXPECT_TRUE(read_file(path("IMG_1.DNG")) == dng_before);
    EXPECT_TRUE(embedded_original(path("IMG_1.DNG")) == original);

    write_file(path("IMG_1.CR2"), original);
    run_result replaced = run_lumaweave({"IMG_1.dng"}, dir);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(replaced.out.find("Output file     : IMG_1.DNG (already exists, overwriting)\n"), std::string::npos);
    EXPECT_EQ(embedded_original(path("IMG_1.DNG")), "");
    EXPECT_TRUE(read_file(path("IMG_1.CR2")) == original);
}

// A DNG input without an embedded original is its own output: the rebuilt
// file must still carry the frame's own metadata, copied from the intact
// input before it is replaced.
TEST_F(reprocess_test, dng_converted_in_place_keeps_its_own_metadata) {
    make_sample(path("IMG_2.DNG"));
    exiftool_write(path("IMG_2.DNG"), {"-Model=Canon EOS 5D Mark III", "-ExposureTime=1/60", "-ISO=800",
                                       "-FNumber=4", "-Artist=Frame Owner", "-XMP:Rating=2"});
    std::string before = read_file(path("IMG_2.DNG"));

    run_result r = run_lumaweave({"IMG_2.DNG"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_lines_in_order(r.out, {"Input file      : IMG_2.DNG\n",
                                  "Output file     : IMG_2.DNG (already exists, overwriting)\n"});
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("extracting"), std::string::npos) << r.out;

    EXPECT_FALSE(read_file(path("IMG_2.DNG")) == before);  // really rebuilt
    EXPECT_EQ(exiftool_tags(path("IMG_2.DNG"), {"Model", "ExposureTime", "ISO", "FNumber", "Artist", "Rating",
                                                "XMP:Subject", "UniqueCameraModel"}),
              (std::vector<std::string>{"Canon EOS 5D Mark III", "1/60", "800", "4.0", "Frame Owner", "2", "Twingain",
                                        "Canon EOS 5D Mark III"}));
    // No temporary file or exiftool backup is left beside it.
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"IMG_2.DNG"}));
}

// A DNG without an original converted in place with --embed-original: the
// copy inside the new file is compared with the input as it was (not with
// the new file's own embedded copy) and is the old DNG byte for byte.
TEST_F(reprocess_test, in_place_conversion_embeds_and_verifies_the_old_dng) {
    for (const char* option : {"--embed-original", "--embed-original-copy"}) {
        SCOPED_TRACE(option);
        make_sample(path("IMG_3.DNG"));
        std::string before = read_file(path("IMG_3.DNG"));
        run_result r = run_lumaweave({option, "IMG_3.DNG"}, dir);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        expect_lines_in_order(r.out, {"Output file     : IMG_3.DNG (already exists, overwriting)\n",
                                      "IMG_3.DNG       : verified IMG_3.DNG (" + std::to_string(before.size()) +
                                          " bytes)\n"});
        EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
        ASSERT_TRUE(file_exists(path("IMG_3.DNG")));
        EXPECT_FALSE(read_file(path("IMG_3.DNG")) == before);
        EXPECT_TRUE(embedded_original(path("IMG_3.DNG")) == before);
        EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"IMG_3.DNG"}));
        unlink(path("IMG_3.DNG").c_str());
    }
}

// Something already at X.CR2 that is not a regular file (a link to nothing,
// a folder): the same "Already exists" refusal, nothing created where the
// link points, the DNG untouched.
TEST_F(reprocess_test, link_or_folder_at_the_raw_name_stops_reprocessing) {
    convert_with_embedded_original();
    std::string dng_before = read_file(path("IMG_1.DNG"));
    struct row {
        const char* what;
        std::function<void()> make;
    };
    const row rows[] = {
        {"dangling link", [&] { ASSERT_EQ(symlink(path("target.CR2").c_str(), path("IMG_1.CR2").c_str()), 0); }},
        {"folder", [&] { ASSERT_EQ(mkdir(path("IMG_1.CR2").c_str(), 0755), 0); }},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        c.make();
        run_result r = run_lumaweave({"IMG_1.DNG"}, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        expect_lines_in_order(r.out, {"Input file      : IMG_1.DNG\n", "Already exists  : IMG_1.CR2 (error)\n"});
        EXPECT_EQ(r.out.find("extracting"), std::string::npos) << r.out;
        EXPECT_FALSE(file_exists(path("target.CR2")));
        EXPECT_TRUE(read_file(path("IMG_1.DNG")) == dng_before);
        unlink(path("IMG_1.CR2").c_str());
        rmdir(path("IMG_1.CR2").c_str());
        EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"IMG_1.DNG"}));
    }
}

// A compressor that exits 0 but writes garbage: the file it was given is
// kept uncompressed (for a rebuild, X.DNG complete with its metadata and
// original; nothing else lost), one line says why, and the file fails.
TEST_F(reprocess_test, lying_compressor_replaces_nothing_with_garbage) {
    std::string bin = make_temp_dir("lwliar");
    write_script(bin + "/liar", "#!/bin/sh\nprev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; in=$a; done\n"
                                "head -c 1000 /dev/urandom > \"$(dirname -- \"$in\")/$out\"\n");
    const std::string env = "LUMAWEAVE_DNGPACK=" + bin + "/liar";

    // A raw file converted with --compress.
    make_sample(path("IMG_5.CR2"));
    run_result r = run_program({"/usr/bin/env", env, LUMAWEAVE_BIN, "--compress", "IMG_5.CR2"}, dir);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find(": liar: its file is not a readable DNG: not a TIFF/DNG file; kept uncompressed\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Failed: IMG_5.CR2: could not be compressed; kept uncompressed\n"), std::string::npos) << r.err;
    EXPECT_EQ(exiftool_tags(path("IMG_5.DNG"), {"Compression", "XMP:Subject"}),
              (std::vector<std::string>{"Uncompressed", "Twingain"}));
    unlink(path("IMG_5.DNG").c_str());
    unlink(path("IMG_5.CR2").c_str());

    // A rebuild of a DNG that carries its original and the user's metadata.
    std::string original = convert_with_embedded_original();
    exiftool_write(path("IMG_1.DNG"), {"-XMP:Rating=4", "-XMP:Subject+=holiday"});
    r = run_program({"/usr/bin/env", env, LUMAWEAVE_BIN, "--compress", "IMG_1.DNG"}, dir);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(exiftool_tags(path("IMG_1.DNG"), {"Rating", "Compression"}), (std::vector<std::string>{"4", "Uncompressed"}));
    EXPECT_NE(exiftool_tags(path("IMG_1.DNG"), {"XMP:Subject"})[0].find("holiday"), std::string::npos);
    EXPECT_TRUE(embedded_original(path("IMG_1.DNG")) == original);
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"IMG_1.DNG"}));
}

}  // namespace
