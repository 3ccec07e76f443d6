// Camera model id through exiftool: the real program on generated files that
// carry (or lack) a Canon model id, and fake exiftools for what the real one
// cannot be made to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bridges/exiftool_bridge.h"
#include "framegen.h"
#include "raw/camera_tables.h"
#include "raw/raw.h"
#include "support/test_support.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

static const char* const warning =
    "**WARNING** could not identify the camera (exiftool problem). Assuming it's a 5D Mark III\n";

static void put16(std::string& s, unsigned v) {
    s += (char)(v & 0xFF);
    s += (char)((v >> 8) & 0xFF);
}
static void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
static void entry(std::string& s, unsigned tag, unsigned type, uint32_t count, uint32_t value) {
    put16(s, tag);
    put16(s, type);
    put32(s, count);
    put32(s, value);
}

// A minimal little-endian TIFF: Make "Canon" and, when with_model_id, an EXIF
// directory whose maker note holds the one tag CanonModelID (0x0010).
static std::string canon_tiff(uint32_t model_id, bool with_model_id = true) {
    const std::string make("Canon\0", 6);
    const uint32_t ifd0 = 8;
    const int n0 = with_model_id ? 3 : 2;
    const uint32_t make_off = ifd0 + 2 + 12 * n0 + 4;
    const uint32_t exif_off = make_off + (uint32_t)make.size();
    const uint32_t note_off = exif_off + 2 + 12 + 4;
    std::string s = "II*";
    s += '\0';
    put32(s, ifd0);
    put16(s, n0);
    entry(s, 0x0100, 3, 1, 1);                           // ImageWidth
    entry(s, 0x010f, 2, (uint32_t)make.size(), make_off); // Make
    if (with_model_id) entry(s, 0x8769, 4, 1, exif_off); // ExifIFD
    put32(s, 0);
    s += make;
    if (with_model_id) {
        put16(s, 1);
        entry(s, 0x927c, 7, 2 + 12 + 4, note_off); // MakerNote
        put32(s, 0);
        put16(s, 1);
        entry(s, 0x0010, 4, 1, model_id);
        put32(s, 0);
    }
    return s;
}

static int captured_model_id(const std::string& path, std::string* out) {
    CaptureStdout();
    int id = get_model_id(path.c_str());
    *out = GetCapturedStdout();
    return id;
}

// Splits the NUL-terminated arguments a fake exiftool recorded.
static std::vector<std::string> split_args(const std::string& s) {
    std::vector<std::string> v;
    std::string cur;
    for (char c : s) {
        if (c) {
            cur += c;
        } else {
            v.push_back(cur);
            cur.clear();
        }
    }
    return v;
}

// A fake exiftool in its own folder: records its arguments, prints the
// content of "answer", exits with `status`.
static std::string make_fake_exiftool(int status) {
    std::string dir = make_temp_dir("lw-fake-exiftool");
    write_script(dir + "/exiftool", "#!/bin/sh\n"
                                    "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + dir + "/args'\n"
                                    "cat '" + dir + "/answer'\n"
                                    "exit " + std::to_string(status) + "\n");
    return dir;
}

TEST(ModelIdRealExiftool, ReadsCanonModelId) {
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool not installed";
    std::string dir = make_temp_dir("lw-model-id");
    struct {
        uint32_t stored;
        int expect;
    } cases[] = {
        {0x80000285, 0x285}, // 5D Mark III as the camera writes it
        {0x80000346, 0x346}, // EOS 100D
        {0x00000213, 0x213}, // no high bits
        {0xFFFFF123, 0x123}, // unknown to the table, still reduced
    };
    int n = 0;
    for (const auto& c : cases) {
        // Names a shell would take apart reach exiftool as one file name.
        std::string path = dir + "/frame " + std::to_string(n++) + " \"$(touch pwned)\";x.CR2";
        write_file(path, canon_tiff(c.stored));
        std::string out;
        EXPECT_EQ(captured_model_id(path, &out), c.expect) << std::hex << c.stored;
        EXPECT_EQ(out, "");
    }
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists(dir + "/pwned"));
}

TEST(ModelIdRealExiftool, NothingToReadFallsBackTo5DMarkIII) {
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool not installed";
    std::string dir = make_temp_dir("lw-model-id");
    write_file(dir + "/no_makernote.CR2", canon_tiff(0, false));
    write_file(dir + "/text.CR2", "not an image at all\n");
    for (std::string name : {"no_makernote.CR2", "text.CR2", "missing.CR2"}) {
        std::string out;
        EXPECT_EQ(captured_model_id(dir + "/" + name, &out), 0x285) << name;
        EXPECT_EQ(out, warning) << name;
    }
}

// The real exiftool through the whole identification: the matrix of the
// model the file names lands in the raw record.
TEST(ModelIdRealExiftool, IdentifiesAndLoadsMatrix) {
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool not installed";
    std::string dir = make_temp_dir("lw-model-id");
    std::string path = dir + "/IMG_0001.CR2";
    write_file(path, canon_tiff(0x80000302)); // EOS 6D
    raw_info_record info = {};
    color_state color = {};
    CaptureStdout();
    int rc = get_raw_info(get_model_id(path.c_str()), &info, &color);
    EXPECT_EQ(GetCapturedStdout(), "Camera          : Canon EOS 6D\nCamera model    : Canon EOS 6D\n");
    EXPECT_EQ(rc, 0);
    const int32_t expect[18] = {7034,  10000, -804, 10000, -1014, 10000, -4420, 10000, 12564,
                                10000, 2058,  10000, -851, 10000, 1994,  10000, 5758,  10000};
    for (int k = 0; k < 18; k++) EXPECT_EQ(info.color_matrix1[k], expect[k]) << k;
}

static std::string captured_facts(const std::string& path, camera_facts* f) {
    CaptureStdout();
    read_camera_facts(path.c_str(), f);
    return GetCapturedStdout();
}

// The one exiftool run reads, besides the id, what the colours and the bit
// depth are chosen from: generated DNG and CR2 files, and a DNG whose maker
// note and matrices exiftool itself rewrote.
TEST(ModelIdRealExiftool, CameraFactsOfGeneratedFiles) {
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool not installed";
    std::string dir = make_temp_dir("lw-facts");
    framegen_params p = framegen_default_params();
    p.width = 96;
    p.height = 64;
    p.left = 16;
    p.top = 8;

    std::string dng = dir + "/frame.dng";
    ASSERT_TRUE(framegen_write_dng_as(dng.c_str(), &p, nullptr, 12, 0x80000213));
    camera_facts f;
    EXPECT_EQ(captured_facts(dng, &f), "");
    EXPECT_TRUE(f.reply_complete);
    EXPECT_TRUE(f.is_dng);
    EXPECT_TRUE(f.has_model_id);
    EXPECT_EQ(f.model_id, 0x80000213u);
    EXPECT_EQ(f.bits_per_sample, 16);  // the raw directory's, not the preview's 8 8 8
    EXPECT_EQ(f.white_level, 15800 >> 2);
    EXPECT_TRUE(f.has_matrix1);
    EXPECT_FALSE(f.has_matrix2);
    EXPECT_EQ(f.illuminant1, 21);
    int32_t written[18];
    framegen_color_matrix1(written);
    for (int i = 0; i < 18; i++) EXPECT_EQ(f.color_matrix1[i], written[i]) << i;
    EXPECT_EQ(camera_bit_depth(&f), 12);

    // A video frame's DNG: no maker note, its own camera's matrices.
    std::string video = dir + "/video.dng";
    ASSERT_TRUE(framegen_write_dng_as(video.c_str(), &p, nullptr, 10, 0));
    run_result r = run_program({"exiftool", "-q", "-overwrite_original", "-Model=Canon EOS M",
                                "-ColorMatrix1=0.6602 -0.0841 -0.0939 -0.4472 1.2458 0.2247 -0.0975 0.2039 0.6148",
                                "-ColorMatrix2=0.7 0.000001 -0.1 -0.5 1.3 0.2 -0.1 0.2 0.6",
                                "-CalibrationIlluminant1#=17", "-CalibrationIlluminant2#=21", video});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(captured_facts(video, &f), "**WARNING** this DNG has no Canon model id (CanonModelID)\n");
    EXPECT_TRUE(f.is_dng);
    EXPECT_FALSE(f.has_model_id);
    EXPECT_STREQ(f.model, "Canon EOS M");
    EXPECT_EQ(f.illuminant1, 17);
    EXPECT_EQ(f.illuminant2, 21);
    EXPECT_EQ(f.white_level, 15800 >> 4);
    EXPECT_EQ(camera_bit_depth(&f), 10);
    ASSERT_TRUE(f.has_matrix1 && f.has_matrix2);
    const int32_t m1[18] = {6602, 10000, -841, 10000, -939, 10000, -4472, 10000, 12458,
                            10000, 2247, 10000, -975, 10000, 2039, 10000, 6148, 10000};
    for (int i = 0; i < 18; i++) EXPECT_EQ(f.color_matrix1[i], m1[i]) << i;
    // Values kept to the last digit exiftool prints.
    EXPECT_EQ((double)f.color_matrix2[2] / f.color_matrix2[3], 0.000001);
    EXPECT_EQ((double)f.color_matrix2[8] / f.color_matrix2[9], 1.3);

    std::string cr2 = dir + "/IMG_0001.CR2";
    ASSERT_TRUE(framegen_write_cr2(cr2.c_str(), &p, nullptr, 14, 0x80000325, "Canon EOS 70D"));
    EXPECT_EQ(captured_facts(cr2, &f), "");
    EXPECT_TRUE(f.reply_complete);
    EXPECT_FALSE(f.is_dng);
    EXPECT_EQ(f.model_id, 0x80000325u);
    EXPECT_STREQ(f.model, "Canon EOS 70D");
    EXPECT_FALSE(f.has_matrix1);
    EXPECT_EQ(f.white_level, 0);
    EXPECT_EQ(f.specular_white_level, 0);  // no ColorData in the generated CR2
    EXPECT_EQ(camera_bit_depth(&f), 14);
}

TEST(ModelIdFakeExiftool, AnswersAndArguments) {
    struct {
        const char* answer;
        int status;
        int expect;
        bool warns;
    } cases[] = {
        {"2147484293", 0, 0x285, false},                // 0x80000285
        {"2147484293\n", 0, 0x285, false},
        {"4294967295", 0, 0xFFF, false},
        {"68719477381", 0, 0x285, false},               // 16 * 2^32 + 0x285
        {"1000000000000000000000645", 0, 0x285, false}, // 10^24 is a multiple of 4096
        {"  645\n", 0, 0x285, false},                    // leading spaces, as "%u" skips them
        {"\t645\n", 0, 0x285, true},                     // a tab ends the (empty) id field
        {"\n645\n", 0, 0x285, true},                     // the reply is its first line
        {"645 and more", 0, 0x285, false},
        {"0", 0, 0, false},
        {"769", 1, 0x301, false},                       // a printed number counts, whatever the status
        {"", 0, 0x285, true},
        {"", 1, 0x285, true},
        {"\n", 0, 0x285, true},
        {"garbage", 0, 0x285, true},
        {"EOS 5D Mark III", 0, 0x285, true},
        {"-645", 0, 0x285, true},
        {"+645", 0, 0x285, true},
        {"0x285", 0, 0, false},                         // the number is 0; "x" ends it
    };
    std::string input = "/no/such dir/it's \"odd\"; $(x)\nIMG.CR2";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("answer \"") + c.answer + "\" status " + std::to_string(c.status));
        std::string dir = make_fake_exiftool(c.status);
        write_file(dir + "/answer", c.answer);
        std::string old = prepend_path(dir);
        std::string out;
        int id = captured_model_id(input, &out);
        set_path(old);
        EXPECT_EQ(id, c.expect);
        EXPECT_EQ(out, c.warns ? warning : "");
        std::vector<std::string> expect_args = {"-T", "-n", "-CanonModelID", "-FileType", "-Model",
                                                "-ColorMatrix1", "-ColorMatrix2", "-CalibrationIlluminant1",
                                                "-CalibrationIlluminant2", "-IFD0:PhotometricInterpretation",
                                                "-IFD0:BitsPerSample", "-SubIFD:PhotometricInterpretation",
                                                "-SubIFD:BitsPerSample", "-WhiteLevel", "-SpecularWhiteLevel",
                                                input};
        EXPECT_EQ(split_args(read_file(dir + "/args")), expect_args);
    }
}

// Whole replies of the one-line table format, for what the real exiftool
// cannot be made to print.
TEST(ModelIdFakeExiftool, WholeReplies) {
    const std::string no_dng_id = "**WARNING** this DNG has no Canon model id (CanonModelID)\n";
    struct {
        const char* name;
        std::string answer;
        bool has_id;
        unsigned id;
        bool dng;
        std::string model;
        std::string printed;
    } cases[] = {
        {"DNG without an id", "-\tDNG\tCanon EOS M\t-\t-\t-\t-\t32803\t14\t-\t-\t16383\t-\n", false, 0, true,
         "Canon EOS M", no_dng_id},
        {"CR2 without an id", "-\tCR2\tCanon EOS 5D\t-\t-\t-\t-\t6\t8 8 8\t-\t-\t-\t-\n", true, 0x285, false,
         "Canon EOS 5D", warning},
        {"control characters kept off the report",
         "2147484293\tDNG\tCanon\x1b[2J\x07" "EOS\t-\t-\t-\t-\t2\t8 8 8\t32803\t16\t15000\t-\n", true, 0x80000285,
         true, "Canon?[2J?EOS", ""},
        {"a tab inside the model: the id still counts",
         "2147484293\tDNG\tCanon\tEOS\t-\t-\t-\t-\t2\t8 8 8\t32803\t16\t15000\t-\n", true, 0x80000285, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Thirteen fields, one more where the model holds a tab.
        ASSERT_EQ(std::count(c.answer.begin(), c.answer.end(), '\t'), c.has_id && !c.dng && c.model.empty() ? 13 : 12);
        std::string dir = make_fake_exiftool(0);
        write_file(dir + "/answer", c.answer);
        std::string old = prepend_path(dir);
        camera_facts f;
        CaptureStdout();
        read_camera_facts("IMG_0001.DNG", &f);
        std::string out = GetCapturedStdout();
        set_path(old);
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ((bool)f.has_model_id, c.has_id);
        if (c.has_id) {
            EXPECT_EQ(f.model_id, c.id);
        }
        EXPECT_EQ((bool)f.is_dng, c.dng);
        EXPECT_EQ(std::string(f.model), c.model);
    }
}

TEST(ModelIdFakeExiftool, ToolThatCannotStart) {
    std::string empty = make_temp_dir("lw-no-exiftool");
    std::string plain = make_temp_dir("lw-plain-exiftool");
    write_file(plain + "/exiftool", "#!/bin/sh\necho 2147484293\n");
    chmod((plain + "/exiftool").c_str(), 0644);
    std::string junk = make_temp_dir("lw-junk-exiftool");
    write_file(junk + "/exiftool", std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(64, '\0'));
    chmod((junk + "/exiftool").c_str(), 0755);
    for (const std::string& dir : {empty, plain, junk}) {
        SCOPED_TRACE(dir);
        const char* prev = getenv("PATH");
        std::string old = prev ? prev : "";
        set_path(dir);
        std::string out;
        int id = captured_model_id("IMG_0001.CR2", &out);
        set_path(old);
        EXPECT_EQ(id, 0x285);
        EXPECT_EQ(out, warning);
    }
}
