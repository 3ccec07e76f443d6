// Reading the black and white level of finished DNGs: lumaweave's outputs
// (plain and compressed) give the levels exiftool reads; DNGs that are not
// lumaweave outputs as it writes them are refused with their reason. The
// variants are made from a real output by the real exiftool. The hint that a
// DNG may hold an embedded original agrees with what exiftool finds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dng/dng_levels.h"
#include "support/test_support.h"

namespace {

class dng_levels_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = make_temp_dir("lwdlev");
        ASSERT_EQ(run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--seed", "3", "--width", "256", "--height", "192",
                               "--ev", "3", "--clip-dark", "12000", "in.dng"},
                              dir)
                      .status,
                  0);
        run_result r = run_lumaweave({"in.dng"}, dir);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        output = dir + "/in.DNG";
    }
    static std::string dir, output;

    // A copy of the output with exiftool's assignments applied.
    std::string variant(const std::string& name, const std::vector<std::string>& assignments) {
        std::string path = dir + "/" + name;
        write_file(path, read_file(output));
        if (!assignments.empty()) exiftool_write(path, assignments);
        return path;
    }
};
std::string dng_levels_test::dir, dng_levels_test::output;

TEST_F(dng_levels_test, outputs_give_the_levels_exiftool_reads) {
    ASSERT_TRUE(have_program("exiftool"));
    std::vector<std::string> tags = exiftool_tags(output, {"SubIFD:BlackLevel", "SubIFD:WhiteLevel"});
    std::string packed = dir + "/packed.DNG";
    ASSERT_EQ(run_program({LUMAWEAVE_DNGPACK_BIN, "-o", packed, output}).status, 0);
    for (const std::string& path : {output, packed, variant("white.DNG", {"-WhiteLevel=40001"})}) {
        SCOPED_TRACE(path);
        int32_t black = -1, white = -1;
        std::string why;
        ASSERT_EQ(dng_read_levels(path.c_str(), &black, &white, &why), 1) << why;
        EXPECT_EQ(std::to_string(black), tags[0]);
        EXPECT_EQ(std::to_string(white), path.find("white.DNG") != std::string::npos ? "40001" : tags[1]);
    }
}

TEST_F(dng_levels_test, other_files_are_refused_with_their_reason) {
    ASSERT_TRUE(have_program("exiftool"));
    write_file(dir + "/text.DNG", "not a picture at all\n");
    write_file(dir + "/short.DNG", "II*");
    std::string truncated = read_file(output).substr(0, 300);
    write_file(dir + "/cut.DNG", truncated);
    struct row {
        std::string path, reason;
    };
    const row rows[] = {
        {dir + "/missing.DNG", "cannot be read (No such file or directory)"},
        {dir, "is not a regular file"},
        {dir + "/text.DNG", "is not a DNG"},
        {dir + "/short.DNG", "is not a DNG"},
        {dir + "/cut.DNG", "is not a DNG"},
        // The input frame: a DNG with one black level, but not an output.
        {dir + "/in.dng", "is not a DNG written by lumaweave"},
        {variant("nokeyword.DNG", {"-XMP-dc:Subject="}), "is not a DNG written by lumaweave"},
        {variant("otherkeyword.DNG", {"-XMP-dc:Subject=Holiday"}), "is not a DNG written by lumaweave"},
        {variant("noversion.DNG", {"-DNGVersion="}), "is not a DNG"},
        {variant("nowhite.DNG", {"-SubIFD:WhiteLevel="}), "has no BlackLevel or WhiteLevel"},
        {variant("noblack.DNG", {"-SubIFD:BlackLevel="}), "has no BlackLevel or WhiteLevel"},
        {variant("fourblack.DNG", {"-SubIFD:BlackLevel=2048 2049 2050 2051"}), "has more than one black level"},
        {variant("deltah.DNG", {"-SubIFD:BlackLevelDeltaH=0 1"}), "has more than one black level"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        int32_t black = -1, white = -1;
        std::string why;
        EXPECT_EQ(dng_read_levels(r.path.c_str(), &black, &white, &why), 0);
        EXPECT_EQ(why, r.reason);
    }
}

// A DNG is taken to hold no original only when it reads as a TIFF and its
// first directory has no OriginalRawFileData, where exiftool finds the
// embedded original of a converted file.
TEST_F(dng_levels_test, an_embedded_original_is_seen_where_exiftool_sees_it) {
    ASSERT_TRUE(have_program("exiftool"));
    write_file(dir + "/original.CR2", "the bytes of a raw file\n");
    std::string with = variant("with.DNG", {"-OriginalRawFileData<=" + dir + "/original.CR2"});
    // What exiftool reads (-f prints "-" for a missing tag).
    ASSERT_NE(exiftool_tags(with, {"OriginalRawFileData"}), std::vector<std::string>{"-"});
    ASSERT_EQ(exiftool_tags(output, {"OriginalRawFileData"}), std::vector<std::string>{"-"});
    write_file(dir + "/text2.DNG", "not a picture at all\n");
    struct row {
        std::string path;
        bool may;
    };
    const row rows[] = {
        {output, false},
        {dir + "/in.dng", false},
        {with, true},
        {dir + "/text2.DNG", true},
        {dir + "/missing.DNG", true},
        {dir, true},
    };
    for (const row& r : rows) EXPECT_EQ(dng_may_hold_original_raw(r.path.c_str()), r.may) << r.path;
}

}  // namespace
