// Generated frames written as DNG read back through the real dcraw and
// exiftool exactly as the conversion reads its inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framegen.h"
#include "support/test_support.h"

namespace {

// Samples of a binary 16-bit PGM as dcraw prints it (simple header: P5, width,
// height, maximum, one whitespace byte each).
bool parse_pgm(const std::string& s, int* w, int* h, std::vector<uint16_t>* out) {
    int maxval = 0, used = 0;
    // A space in the format matches any whitespace, newlines included. %n is not counted in the
    // result, so 3 means that all three numbers were read.
    if (sscanf(s.c_str(), "P5 %d %d %d%n", w, h, &maxval, &used) != 3) return false;
    // used ends just past the maximum, and one whitespace byte follows it. For "P5\n320
    // 200\n65535\n" used is 16 and the samples start at 17.
    size_t start = (size_t)used + 1;
    size_t n = (size_t)*w * *h;
    if (s.size() != start + 2 * n) return false;
    out->resize(n);
    // PGM stores 16-bit samples high byte first: bytes 08 00 give 2048.
    for (size_t i = 0; i < n; i++)
        (*out)[i] = (uint16_t)((uint8_t)s[start + 2 * i] << 8 | (uint8_t)s[start + 2 * i + 1]);
    return true;
}

struct dng_case {
    const char* name;
    int width, height, left, top, gbrg;
    const char* pattern;
    const char* cfa;  // exiftool's CFAPattern2 at the active area's corner
};

class FramegenDng : public ::testing::TestWithParam<dng_case> {};

}  // namespace

// The same parameters go to the DNG writer and to an in-memory render, so the decoded file can be
// compared with the render sample by sample. This relies on the generator being deterministic for
// a given seed.
TEST_P(FramegenDng, DcrawReturnsTheWholeFrameAndItsSizes) {
    const dng_case& c = GetParam();
    if (!have_program("dcraw") || !have_program("exiftool")) GTEST_SKIP() << "dcraw or exiftool missing";
    std::string dir = make_temp_dir("fgdng");
    std::string path = dir + "/frame.DNG";
    framegen_params p = framegen_default_params();
    p.width = c.width;
    p.height = c.height;
    p.left = c.left;
    p.top = c.top;
    p.gbrg = c.gbrg;
    p.pattern = c.pattern;
    framegen_truth t;
    ASSERT_TRUE(framegen_write_dng(path.c_str(), &p, &t));
    std::vector<uint16_t> frame((size_t)p.width * p.height);
    ASSERT_NE(framegen_render(&p, frame.data(), nullptr), nullptr);

    // -E leaves the data unscaled and keeps the masked borders, -4 gives linear 16-bit output, and
    // -t 0 prevents a rotation that would swap the sizes.
    run_result samples = run_program({"dcraw", "-4", "-E", "-c", "-t", "0", path});
    ASSERT_EQ(samples.status, 0) << samples.err;
    int w = 0, h = 0;
    std::vector<uint16_t> got;
    ASSERT_TRUE(parse_pgm(samples.out, &w, &h, &got));
    EXPECT_EQ(w, p.width);
    EXPECT_EQ(h, p.height);
    ASSERT_EQ(got.size(), frame.size());
    // got.size() stands for no difference; the loop stops at the first mismatch so that one
    // position is reported.
    size_t first_diff = got.size();
    for (size_t i = 0; i < got.size() && first_diff == got.size(); i++)
        if (got[i] != frame[i]) first_diff = i;
    EXPECT_EQ(first_diff, got.size()) << "first differing sample at " << first_diff % p.width << ","
                                      << first_diff / p.width;

    run_result info = run_program({"dcraw", "-v", "-i", "-t", "0", path});
    ASSERT_EQ(info.status, 0);
    int fw = 0, fh = 0, ow = 0, oh = 0;
    // The newline in the search text ties the label to the start of a line; full + 1 and outsz + 1
    // then step over it.
    const char* full = strstr(info.out.c_str(), "\nFull size: ");
    const char* outsz = strstr(info.out.c_str(), "\nOutput size: ");
    ASSERT_TRUE(full && outsz) << info.out;
    ASSERT_EQ(sscanf(full + 1, "Full size: %d x %d", &fw, &fh), 2);
    ASSERT_EQ(sscanf(outsz + 1, "Output size: %d x %d", &ow, &oh), 2);
    EXPECT_EQ(fw, p.width);
    EXPECT_EQ(fh, p.height);
    EXPECT_EQ(ow, p.width - p.left);  // the decoder derives the borders from these
    EXPECT_EQ(oh, p.height - p.top);

    // With -b exiftool prints the bare number without a line end, here 2147484293.
    run_result id = run_program({"exiftool", "-CanonModelID", "-b", path});
    EXPECT_EQ(id.out, std::to_string(0x80000285u));
    EXPECT_EQ(strtoul(id.out.c_str(), nullptr, 10) & 0xFFF, 0x285u);
    // -s3 prints values without names, one per line. ActiveArea runs top, left, bottom, right, so
    // the first case expects "24 72 200 320".
    run_result cfa = run_program({"exiftool", "-s3", "-CFAPattern2", "-ActiveArea", path});
    EXPECT_EQ(cfa.out, std::string(c.cfa) + "\n" + std::to_string(p.top) + " " + std::to_string(p.left) + " " +
                           std::to_string(p.height) + " " + std::to_string(p.width) + "\n");
    run_result valid = run_program({"exiftool", "-validate", "-error", "-a", path});
    EXPECT_EQ(valid.out.find("Error"), std::string::npos) << valid.out;
}

// The expected cfa follows from border parity. With GBRG, left 71 and top 25, the corner row holds
// green then red and the next row blue then green, hence "1 0 2 1".
INSTANTIATE_TEST_SUITE_P(
    Frames, FramegenDng,
    ::testing::Values(dng_case{"rggb", 320, 200, 72, 24, 0, "BBdd", "0 1 1 2"},
                      dng_case{"gbrg", 320, 200, 72, 24, 1, "dBBd", "1 2 0 1"},
                      // Odd borders move another colour to the active area's corner.
                      dng_case{"gbrg_odd_borders", 300, 160, 71, 25, 1, "ddBB", "1 0 2 1"},
                      dng_case{"rggb_odd_left", 300, 160, 33, 20, 0, "BddB", "1 0 2 1"},
                      dng_case{"no_interlace", 200, 120, 40, 20, 0, "none", "0 1 1 2"}),
    [](const ::testing::TestParamInfo<dng_case>& i) { return std::string(i.param.name); });

TEST(FramegenDngFile, HandMadeFrameIsWrittenUnchangedAndLeftIntact) {
    if (!have_program("dcraw")) GTEST_SKIP() << "dcraw missing";
    std::string dir = make_temp_dir("fgdng");
    std::string path = dir + "/hand.dng";
    const int w = 64, h = 40;
    std::vector<uint16_t> frame(w * h);
    // The product is unsigned and wraps without overflow trouble; the mask then keeps 14 bits.
    for (int i = 0; i < w * h; i++) frame[i] = (uint16_t)((i * 2654435761u >> 7) & 16383);  // full 14-bit range
    std::vector<uint16_t> before = frame;
    ASSERT_TRUE(framegen_save_frame_dng(path.c_str(), frame.data(), w, h, 12, 10, 0, 2048, 16383));
    EXPECT_EQ(frame, before);  // the caller's frame keeps its byte order
    run_result r = run_program({"dcraw", "-4", "-E", "-c", "-t", "0", path});
    int pw, ph;
    std::vector<uint16_t> got;
    ASSERT_TRUE(parse_pgm(r.out, &pw, &ph, &got));
    EXPECT_EQ(got, frame);

    // Two refusals: a directory that does not exist, and a fifth argument raised from 12 to the
    // full frame width of 64.
    EXPECT_FALSE(framegen_save_frame_dng((dir + "/no/such/dir.dng").c_str(), frame.data(), w, h, 12, 10, 0, 2048,
                                         16383));
    EXPECT_FALSE(framegen_save_frame_dng(path.c_str(), frame.data(), w, h, w, 10, 0, 2048, 16383));
}
