// Camera model id through exiftool: the real program on generated files that
// carry (or lack) a Canon model id, and fake exiftools for what the real one
// cannot be made to do.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bridges/exiftool_bridge.h"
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
    CaptureStdout();
    int rc = get_raw_info(get_model_id(path.c_str()), &info);
    EXPECT_EQ(GetCapturedStdout(), "Camera          : Canon EOS 6D\nCamera model    : Canon EOS 6D\n");
    EXPECT_EQ(rc, 0);
    const int32_t expect[18] = {7034,  10000, -804, 10000, -1014, 10000, -4420, 10000, 12564,
                                10000, 2058,  10000, -851, 10000, 1994,  10000, 5758,  10000};
    for (int k = 0; k < 18; k++) EXPECT_EQ(info.color_matrix1[k], expect[k]) << k;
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
        {"\n  \t645\n", 0, 0x285, false},               // leading white space, as "%u" skips it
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
        std::vector<std::string> expect_args = {"-CanonModelID", "-b", input};
        EXPECT_EQ(split_args(read_file(dir + "/args")), expect_args);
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
