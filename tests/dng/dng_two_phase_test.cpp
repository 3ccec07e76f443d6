// The DNG written in two phases (the directories first, the preview, the
// samples and the late values after exiftool's metadata copy) against the
// file written whole and copied into afterwards: the same bytes, with the
// real exiftool, generated DNG and CR2 sources and the values the stages
// settle late (levels, CFA pattern, crop, AsShotNeutral) differing between
// the phases. A frame or a file that no longer fits the skeleton is written
// whole instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <unistd.h>
#include <string>
#include <vector>

#include "bridges/metadata.h"
#include "dng/dng.h"
#include "raw/raw.h"
#include "support/frames.h"
#include "support/test_support.h"

namespace {

// A frame as the driver hands it to the writer, with the values it knows
// once the stages are done.
struct frame {
    std::vector<uint16_t> samples;  // host order
    raw_info_record raw;
    dng_metadata_record meta;
};

frame make_frame(int w, int h, int left, int top, bool gbrg, bool matrix2, uint32_t seed) {
    frame f;
    f.samples.resize((size_t)w * h);
    uint32_t s = seed;
    for (uint16_t& v : f.samples) {
        s = s * 1664525u + 1013904223u;
        v = (uint16_t)(2000 + (s >> 9) % 13000);
    }
    describe_raw_frame(&f.raw, f.samples.data(), w, h, left, top);
    f.raw.black_level = 2053;
    f.raw.white_level = 15411;
    static const uint8_t rggb[4] = {0, 1, 1, 2}, gbrg_pattern[4] = {1, 2, 0, 1};
    memcpy(f.raw.cfa_pattern, gbrg ? gbrg_pattern : rggb, 4);
    static const int32_t cm[18] = {6722, 10000, -635, 10000, -963, 10000, -4287, 10000, 12460,
                                   10000, 2028, 10000, -908, 10000, 2162, 10000, 5668, 10000};
    memcpy(f.raw.color_matrix1, cm, sizeof cm);
    if (matrix2) {
        for (int i = 0; i < 18; i += 2) {
            f.raw.color_matrix2[i] = cm[i] + 100;
            f.raw.color_matrix2[i + 1] = 10000;
        }
        f.raw.calibration_illuminant1 = 17;
    }
    f.meta = dng_metadata_for_frame();
    dng_set_wbgain(&f.meta, 1000000, 2013000, 1, 1, 1000000, 1512000);
    return f;
}

// What the writer knows when dcraw has told the sizes: the same geometry and
// colour, the decoder's levels, RGGB, the GBRG shift of the analysis on the
// crop, and the writer's neutral.
frame provisional(const frame& f) {
    frame p = f;
    p.raw.buffer = nullptr;
    p.raw.black_level = 2048;
    p.raw.white_level = 15000;
    static const uint8_t rggb[4] = {0, 1, 1, 2};
    memcpy(p.raw.cfa_pattern, rggb, 4);
    p.raw.active_area.y1 += 1;
    p.raw.active_area.y2 -= 1;
    p.raw.crop.y += 1;
    p.raw.crop.height -= 3;
    p.meta = dng_metadata_for_frame();
    return p;
}

// The driver's hand-over: the samples big-endian.
std::vector<uint16_t> big_endian(const std::vector<uint16_t>& v) {
    std::vector<uint16_t> b(v);
    for (uint16_t& s : b) s = (uint16_t)(s >> 8 | s << 8);
    return b;
}

void copy_metadata(const std::string& source, const std::string& dng) {
    std::string out = capture_stdout([&] { EXPECT_EQ(copy_tags_from_source_into(source.c_str(), dng.c_str(), dng.c_str()), 1); });
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

// Today's way: written whole, then the copy (none when source is empty).
std::string written_whole(frame f, const std::string& path, const std::string& source) {
    std::vector<uint16_t> be = big_endian(f.samples);
    f.raw.buffer = be.data();
    EXPECT_EQ(save_dng(path.c_str(), &f.raw, &f.meta, 0), 1);
    EXPECT_TRUE(be == f.samples) << "samples not back in host order";
    if (!source.empty()) copy_metadata(source, path);
    return read_file(path);
}

// The second phase into path; returns the file and sets rewritten.
std::string second_phase(frame f, const std::string& path, const dng_skeleton& skeleton, int* rewritten) {
    std::vector<uint16_t> be = big_endian(f.samples);
    f.raw.buffer = be.data();
    EXPECT_EQ(save_dng_into_skeleton(path.c_str(), &f.raw, &f.meta, &skeleton, rewritten), 1);
    EXPECT_TRUE(be == f.samples) << "samples not back in host order";
    return read_file(path);
}

enum source_kind { no_source, dng_source, cr2_source, tagged_source };

struct two_phase_case {
    const char* name;
    int width, height, left, top;
    bool gbrg, matrix2;
    source_kind source;
};

const two_phase_case cases[] = {
    {"rggb_dng_source", 614, 406, 72, 24, false, false, dng_source},
    {"gbrg_dng_source", 522, 346, 40, 16, true, false, dng_source},
    {"odd_size_cr2_source", 601, 397, 64, 12, false, false, cr2_source},
    {"second_matrix_cr2_source", 480, 322, 72, 24, true, true, cr2_source},
    {"many_tags_source", 454, 298, 72, 24, false, false, tagged_source},
    {"no_copy", 400, 300, 72, 24, true, false, no_source},
};

void PrintTo(const two_phase_case& c, std::ostream* os) { *os << c.name; }

class two_phase_test : public ::testing::TestWithParam<two_phase_case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(have_program("exiftool"));
        dir = make_temp_dir("lwtwo");
    }

    // A source of the kind, written by the sample generator (its own levels,
    // pattern and neutral, which the output must not take).
    std::string make_source(source_kind kind) {
        if (kind == no_source) return "";
        std::string path = dir + (kind == cr2_source ? "/src.CR2" : "/src.dng");
        std::vector<std::string> argv{LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "320", "--height", "240"};
        if (kind == cr2_source) argv.insert(argv.end(), {"--cr2", "Canon_EOS_5D_Mark_III"});
        argv.push_back(path);
        run_result r = run_program(argv);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (kind == tagged_source)
            exiftool_write(path, {"-Artist=Someone Else", "-Copyright=(c) nobody", "-ExposureTime=1/250", "-ISO=400",
                                  "-FNumber=5.6", "-LensModel=EF 24-70mm", "-XMP:Subject=holiday",
                                  "-GPSLatitude=48.1", "-GPSLatitudeRef=N", "-ImageDescription=a description"});
        return path;
    }
    std::string dir;
};

}  // namespace

TEST_P(two_phase_test, same_bytes_as_written_whole_then_copied) {
    const two_phase_case& c = GetParam();
    std::string source = make_source(c.source);
    frame f = make_frame(c.width, c.height, c.left, c.top, c.gbrg, c.matrix2, 7);
    std::string whole = written_whole(f, dir + "/whole.DNG", source);

    std::string two = dir + "/two.DNG";
    frame p = provisional(f);
    dng_skeleton skeleton;
    ASSERT_EQ(save_dng_skeleton(two.c_str(), &p.raw, &p.meta, &skeleton), 1);
    // Reserved at the final size.
    EXPECT_EQ(file_size(two), (long)skeleton.header.size() + 3 * 384 * 252 + 2L * c.width * c.height);
    if (!source.empty()) copy_metadata(source, two);
    int rewritten = -1;
    std::string filled = second_phase(f, two, skeleton, &rewritten);
    EXPECT_EQ(rewritten, 0);
    ASSERT_EQ(filled.size(), whole.size());
    EXPECT_TRUE(filled == whole) << "first difference at byte "
                                 << std::mismatch(filled.begin(), filled.end(), whole.begin()).first - filled.begin();
}

INSTANTIATE_TEST_SUITE_P(Frames, two_phase_test, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<two_phase_case>& i) { return std::string(i.param.name); });

namespace {

// What makes the second phase give up on the skeleton and write the file
// whole: the frame changed beyond its late values, or the file is not what
// the first phase (and a copy) left.
struct refit_case {
    const char* name;
    void (*change_frame)(frame* f);
    void (*change_file)(const std::string& path);
};

void other_width(frame* f) {
    f->raw.width -= 2;
    f->raw.pitch = 2 * f->raw.width;
    f->raw.frame_size = f->raw.pitch * f->raw.height;
    f->raw.crop.width -= 2;
    f->raw.active_area.x2 -= 2;
    f->samples.resize((size_t)f->raw.width * f->raw.height);
}
void other_camera_name(frame* f) { dng_set_camname(&f->meta, "Canon EOS 5D Mark III"); }
void other_matrix(frame* f) { f->raw.color_matrix1[0] += 1; }
void other_preview(frame* f) { dng_set_thumbnail_size(&f->meta, 256, 168); }
void neutral_changed_by_copy(const std::string& path) { exiftool_write(path, {"-AsShotNeutral=0.4 1 0.7"}); }
void level_changed_by_copy(const std::string& path) { exiftool_write(path, {"-SubIFD:BlackLevel=1000"}); }
void not_a_tiff(const std::string& path) { write_file(path, std::string(4096, 'x')); }
void cut_short(const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 100000), 0); }

const refit_case refits[] = {
    {"other_width", other_width, nullptr},
    {"other_camera_name", other_camera_name, nullptr},
    {"other_colour_matrix", other_matrix, nullptr},
    {"other_preview_size", other_preview, nullptr},
    {"neutral_changed_by_the_copy", nullptr, neutral_changed_by_copy},
    {"black_level_changed_by_the_copy", nullptr, level_changed_by_copy},
    {"not_a_tiff_any_more", nullptr, not_a_tiff},
    {"cut_short", nullptr, cut_short},
};

void PrintTo(const refit_case& c, std::ostream* os) { *os << c.name; }

class refit_test : public ::testing::TestWithParam<refit_case> {};

}  // namespace

TEST_P(refit_test, written_whole_instead) {
    const refit_case& c = GetParam();
    std::string dir = make_temp_dir("lwrefit");
    frame f = make_frame(420, 310, 72, 24, false, false, 3);
    frame p = provisional(f);
    if (c.change_frame) c.change_frame(&f);
    std::string whole = written_whole(f, dir + "/whole.DNG", "");

    std::string two = dir + "/two.DNG";
    dng_skeleton skeleton;
    ASSERT_EQ(save_dng_skeleton(two.c_str(), &p.raw, &p.meta, &skeleton), 1);
    if (c.change_file) c.change_file(two);
    int rewritten = -1;
    std::string filled = second_phase(f, two, skeleton, &rewritten);
    EXPECT_EQ(rewritten, 1);
    EXPECT_TRUE(filled == whole);
}

INSTANTIATE_TEST_SUITE_P(Changes, refit_test, ::testing::ValuesIn(refits),
                         [](const ::testing::TestParamInfo<refit_case>& i) { return std::string(i.param.name); });

// The first phase reads nothing of the samples and leaves them unwritten
// (a sparse file): only the header is on the disk.
TEST(two_phase, skeleton_holds_only_the_header) {
    std::string dir = make_temp_dir("lwskel");
    frame f = make_frame(400, 300, 72, 24, false, false, 5);
    frame p = provisional(f);
    std::string path = dir + "/skel.DNG";
    dng_skeleton skeleton;
    ASSERT_EQ(save_dng_skeleton(path.c_str(), &p.raw, &p.meta, &skeleton), 1);
    std::string file = read_file(path);
    ASSERT_GT(file.size(), skeleton.header.size());
    EXPECT_EQ(file.compare(0, skeleton.header.size(),
                           std::string(skeleton.header.begin(), skeleton.header.end())), 0);
    EXPECT_EQ(file.find_first_not_of('\0', skeleton.header.size()), std::string::npos);
}

// A skeleton that cannot be written (its folder is gone) fails with errno
// set and leaves nothing.
TEST(two_phase, unwritable_skeleton_fails) {
    std::string dir = make_temp_dir("lwskel");
    frame f = make_frame(64, 40, 8, 4, false, false, 5);
    std::string path = dir + "/missing/skel.DNG";
    dng_skeleton skeleton;
    errno = 0;
    EXPECT_EQ(save_dng_skeleton(path.c_str(), &f.raw, &f.meta, &skeleton), 0);
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(skeleton.header.empty());
    EXPECT_TRUE(folder_entries(dir).empty());
}
