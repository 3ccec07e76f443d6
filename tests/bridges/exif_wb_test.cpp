// Camera white balance through exiftool: the runs, their order and branches,
// the messages, and the hand-over to the DNG writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bridges/exiftool_wb.h"
#include "dng/dng.h"
#include "dng/white_balance.h"
#include "support/test_support.h"

// The fakes below answer and log one exiftool run per call, told apart by
// its own argument list: every run is a run of its own here.
static const int one_run_per_call = setenv("LUMAWEAVE_EXIFTOOL_KEEPER", "0", 1);

namespace {

// Compared against the whole captured output, so the closing newline is part of the text, and a
// case expecting it also proves that nothing else was printed.
const char* const warning =
    "**WARNING** could not extract white balance information, exiftool may need to be updated\n";

// A fake exiftool that logs every call (arguments separated by '|') and
// answers each tag with a canned text; an answer of "<gone>" for the
// measured levels makes it delete itself after answering, so the next run
// cannot be started.
struct fake_answers {
    // The tests fill these by position, so the order here must match their braces. An empty text
    // makes the fake print nothing for that tag and still exit normally.
    std::string white_balance, as_shot, measured, raw_measured;
};

// Inside single quotes the shell leaves everything alone but the quote itself, so each one closes
// the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Calling this again for the same folder replaces the answers but keeps the log, because the
// script only ever appends to it.
void write_fake(const std::string& bin, const fake_answers& a, bool vanish_after_measured = false) {
    std::string log = bin + "/calls";
    std::string s = "#!/bin/sh\n";
    // Each argument ends in a bar and each run in a newline, so a run is logged as
    // -WhiteBalance|-b|IMG_0001.CR2| on a line of its own. A name split in two would show up as an
    // extra bar.
    s += "for a in \"$@\"; do printf '%s|' \"$a\" >> " + shell_quote(log) + "; done\necho >> " + shell_quote(log) +
         "\n";
    // Only the first argument picks the answer, so the reader has to put the tag first. A tag not
    // listed here is logged but gets no text.
    s += "case \"$1\" in\n";
    s += "-WhiteBalance) printf %s " + shell_quote(a.white_balance) + ";;\n";
    s += "-WB_RGGBLevelsAsShot) printf %s " + shell_quote(a.as_shot) + ";;\n";
    // The answer goes out before the script removes itself, so this run still succeeds and only
    // the next one fails to start. rm is called by its full path because PATH may hold nothing but
    // the fake's folder by then.
    s += "-WB_RGGBLevelsMeasured) printf %s " + shell_quote(a.measured) + ";" +
         (vanish_after_measured ? " /bin/rm -f \"$0\";" : "") + ";\n";
    s += "-RawMeasuredRGGB) printf %s " + shell_quote(a.raw_measured) + ";;\n";
    s += "esac\n";
    write_script(bin + "/exiftool", s);
}

// What one call of read_white_balance left behind: its printed text, the log of runs, and the two
// gains, where -1 means the gain was not written.
struct outcome {
    std::string out;
    std::string calls;
    float red, blue;
};

// Makes a new folder for each call, so the log holds the runs of this call alone. PATH is put back
// before returning, which lets callers use failing expectations without leaving the fake in place
// for later tests.
outcome read_with_fake(const fake_answers& a, const std::string& file = "IMG_0001.CR2", bool vanish = false) {
    std::string bin = make_temp_dir("exifwb-bin");
    write_fake(bin, a, vanish);
    // The returned value is the PATH from before the change, kept for the set_path below.
    std::string old = prepend_path(bin);
    // Once the fake is gone nothing else may answer in its place.
    if (vanish) set_path(bin);
    // No usable ratio is negative, so a -1 still there afterwards shows that the reader left the
    // variable alone.
    outcome o{"", "", -1, -1};
    testing::internal::CaptureStdout();
    read_white_balance(file.c_str(), &o.red, &o.blue);
    o.out = testing::internal::GetCapturedStdout();
    set_path(old);
    o.calls = read_file(bin + "/calls");
    return o;
}

// The log line expected for one run. It has to match the format the script in write_fake writes,
// bars and newline included.
std::string call(const char* tag, const std::string& file = "IMG_0001.CR2") {
    return std::string(tag) + "|-b|" + file + "|\n";
}

} // namespace

// The expected results show the rules. A nonzero WhiteBalance uses the as-shot levels, zero the
// measured ones, and measured greens no more than 500 apart lead on to the raw measurement. In
// level lists red is divided by the first green and blue by the second: 1800 1000 1600 1200 gives
// 1.8 and 0.75. The raw measurement is turned over, green divided by colour: 500 1000 1000 800
// gives 2.0 and 1.25.
TEST(ExifWhiteBalance, BranchesAndTheirRuns) {
    struct Case {
        const char* name;
        fake_answers answers;
        std::vector<const char*> tags; // runs, in order
        std::string out;
        // Gains can stay unwritten even where the output names a source: the source line is
        // printed once four numbers were read, before it is known whether they give usable ratios.
        float red, blue; // -1: not written
    } cases[] = {
        {"as shot", {"1", "2000 1000 1000 1500", "", ""}, {"-WhiteBalance", "-WB_RGGBLevelsAsShot"},
         "White balance   : from WB_RGGBLevelsAsShot\n", 2.0f, 1.5f},
        {"as shot, any nonzero setting", {"-3", "1500 1024 1000 2000", "", ""},
         {"-WhiteBalance", "-WB_RGGBLevelsAsShot"}, "White balance   : from WB_RGGBLevelsAsShot\n",
         (float)(1500.0 / 1024), 2.0f},
        {"measured, second green far above", {"0", "", "1800 1000 1600 1200", ""},
         {"-WhiteBalance", "-WB_RGGBLevelsMeasured"}, "White balance   : from WB_RGGBLevelsMeasured\n", 1.8f, 0.75f},
        {"measured, first green far above", {"0", "", "3200 1600 1000 1500", ""},
         {"-WhiteBalance", "-WB_RGGBLevelsMeasured"}, "White balance   : from WB_RGGBLevelsMeasured\n", 2.0f, 1.5f},
        {"measured 1000/1501: 501 > 500", {"0", "", "1000 1000 1501 1000", ""},
         {"-WhiteBalance", "-WB_RGGBLevelsMeasured"}, "White balance   : from WB_RGGBLevelsMeasured\n", 1.0f,
         (float)(1000.0 / 1501)},
        {"greens 1000/1400 agree: raw measurement", {"0", "", "1000 1000 1400 1000", "500 1000 1000 800"},
         {"-WhiteBalance", "-WB_RGGBLevelsMeasured", "-RawMeasuredRGGB"}, "White balance   : from RawMeasuredRGGB\n",
         2.0f, 1.25f},
        {"greens 1000/1500: 500 is not more than 500", {"0", "", "1000 1000 1500 1000", "400 1000 1000 500"},
         {"-WhiteBalance", "-WB_RGGBLevelsMeasured", "-RawMeasuredRGGB"}, "White balance   : from RawMeasuredRGGB\n",
         2.5f, 2.0f},
        {"no WhiteBalance value", {"", "", "", ""}, {"-WhiteBalance"}, warning, -1, -1},
        {"WhiteBalance not a number", {"Auto", "", "", ""}, {"-WhiteBalance"}, warning, -1, -1},
        {"as-shot levels missing", {"1", "", "", ""}, {"-WhiteBalance", "-WB_RGGBLevelsAsShot"}, warning, -1, -1},
        {"as-shot levels: three numbers", {"1", "2000 1000 1000", "", ""}, {"-WhiteBalance", "-WB_RGGBLevelsAsShot"},
         warning, -1, -1},
        {"measured levels missing", {"0", "", "", ""}, {"-WhiteBalance", "-WB_RGGBLevelsMeasured"}, warning, -1, -1},
        {"raw measurement: three numbers", {"0", "", "1000 1000 1000 1000", "1 2 3"},
         {"-WhiteBalance", "-WB_RGGBLevelsMeasured", "-RawMeasuredRGGB"}, warning, -1, -1},
        {"numbers over several lines", {"1\n", "2048\n1024\n1024\n4096\n", "", ""},
         {"-WhiteBalance", "-WB_RGGBLevelsAsShot"}, "White balance   : from WB_RGGBLevelsAsShot\n", 2.0f, 4.0f},
        {"zero green: no usable ratio", {"1", "2000 0 1000 1500", "", ""}, {"-WhiteBalance", "-WB_RGGBLevelsAsShot"},
         "White balance   : from WB_RGGBLevelsAsShot\n", -1, -1},
        {"negative level: no usable ratio", {"1", "-2000 1000 1000 1500", "", ""},
         {"-WhiteBalance", "-WB_RGGBLevelsAsShot"}, "White balance   : from WB_RGGBLevelsAsShot\n", -1, -1},
        {"zero raw measurement", {"0", "", "1000 1000 1000 1000", "0 1000 1000 800"},
         {"-WhiteBalance", "-WB_RGGBLevelsMeasured", "-RawMeasuredRGGB"}, "White balance   : from RawMeasuredRGGB\n",
         -1, -1},
        {"huge ratio the neutral cannot hold", {"1", "2000000000 1 1000 1000", "", ""},
         {"-WhiteBalance", "-WB_RGGBLevelsAsShot"}, "White balance   : from WB_RGGBLevelsAsShot\n", -1, -1},
    };
    for (const Case& c : cases) {
        outcome o = read_with_fake(c.answers);
        // Comparing the whole log checks the order of the runs and also that none followed the
        // last expected one.
        std::string want_calls;
        for (const char* t : c.tags) want_calls += call(t);
        EXPECT_EQ(o.calls, want_calls) << c.name;
        EXPECT_EQ(o.out, c.out) << c.name;
        EXPECT_FLOAT_EQ(o.red, c.red) << c.name;
        EXPECT_FLOAT_EQ(o.blue, c.blue) << c.name;
    }
}

// The measured greens agree, so a third run is due, but the fake has deleted itself and PATH holds
// only its folder. Unlike a raw measurement that runs and answers badly, this prints no warning.
TEST(ExifWhiteBalance, RawMeasurementThatCannotStartIsSilent) {
    outcome o = read_with_fake({"0", "", "1000 1000 1000 1000", "500 1000 1000 800"}, "IMG_0001.CR2", true);
    EXPECT_EQ(o.calls, call("-WhiteBalance") + call("-WB_RGGBLevelsMeasured"));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.red, -1);
    EXPECT_EQ(o.blue, -1);
}

TEST(ExifWhiteBalance, FileNameIsOneArgumentExactlyAsGiven) {
    // Space, semicolon, command substitution and both kinds of quote: a shell reading this name
    // would split it or create the file pwned in the current folder.
    std::string name = "my shot; $(touch pwned) 'x' \"y\".CR2";
    outcome o = read_with_fake({"1", "2000 1000 1000 1500", "", ""}, name);
    EXPECT_EQ(o.calls, call("-WhiteBalance", name) + call("-WB_RGGBLevelsAsShot", name));
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FLOAT_EQ(o.red, 2.0f);
}

TEST(ExifWhiteBalance, ExiftoolMissing) {
    std::string empty = make_temp_dir("exifwb-empty");
    // Called for the PATH it returns; the next line then narrows the search to the empty folder,
    // so an installed exiftool cannot answer.
    std::string old = prepend_path(empty);
    set_path(empty);
    float red = -1, blue = -1;
    testing::internal::CaptureStdout();
    read_white_balance("IMG_0001.CR2", &red, &blue);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, warning);
    EXPECT_EQ(red, -1);

    // The output step then keeps the frame's neutral.
    options_record opt;
    opt.exif_wb = 1;
    dng_metadata_record meta = dng_metadata_for_frame();
    // A neutral of 1/3, 1/1 and 1/5, unlike the frame's default, so the check below can tell a
    // kept value from a reset one.
    dng_set_wbgain(&meta, 1, 3, 1, 1, 1, 5);
    testing::internal::CaptureStdout();
    white_balance_from_exif(&opt, "IMG_0001.CR2", read_white_balance, &meta);
    out = testing::internal::GetCapturedStdout();
    set_path(old);
    EXPECT_EQ(out, std::string(warning) + "AsShotNeutral   : (using default values)\n");
    EXPECT_EQ(std::vector<uint32_t>(meta.cam_AsShotNeutral, meta.cam_AsShotNeutral + 6),
              (std::vector<uint32_t>{1, 3, 1, 1, 1, 5}));
}

TEST(ExifWhiteBalance, OutputStepReportsTheNeutral) {
    std::string bin = make_temp_dir("exifwb-bin");
    write_fake(bin, {"1", "2000 1000 1000 1500", "", ""});
    std::string old = prepend_path(bin);
    options_record opt;
    opt.exif_wb = 1;
    opt.gray_wb = 0;
    // A custom value is set as well, yet the neutral expected below comes from the levels exiftool
    // gave.
    opt.custom_wb[0] = 3;
    dng_metadata_record meta = dng_metadata_for_frame();
    testing::internal::CaptureStdout();
    white_balance_from_exif(&opt, "IMG_0001.CR2", read_white_balance, &meta);
    std::string out = testing::internal::GetCapturedStdout();
    // The neutral is the inverse of the gains: 1/2 prints as 0.50 and 1/1.5 as 0.67, with green
    // fixed at 1.
    EXPECT_EQ(out, "White balance   : from WB_RGGBLevelsAsShot\nAsShotNeutral   : 0.50 1 0.67\n");
    // Gains 2 and 1.5 as the neutral 10^6 / (gain x 10^6).
    EXPECT_EQ(std::vector<uint32_t>(meta.cam_AsShotNeutral, meta.cam_AsShotNeutral + 6),
              (std::vector<uint32_t>{1000000, 2000000, 1, 1, 1000000, 1500000}));

    // A frame whose camera gives no usable values keeps its own default,
    // whatever an earlier frame was given.
    write_fake(bin, {"1", "2000 0 1000 1500", "", ""});
    // A new record, so the default expected below shows that nothing was carried over from the
    // gains of the first frame.
    dng_metadata_record next = dng_metadata_for_frame();
    testing::internal::CaptureStdout();
    white_balance_from_exif(&opt, "IMG_0001.CR2", read_white_balance, &next);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "White balance   : from WB_RGGBLevelsAsShot\nAsShotNeutral   : (using default values)\n");
    EXPECT_EQ(std::vector<uint32_t>(next.cam_AsShotNeutral, next.cam_AsShotNeutral + 6),
              (std::vector<uint32_t>{473635, 1000000, 1000000, 1000000, 624000, 1000000}));
    set_path(old);
}

// A 1 x 1 8-bit grey little-endian TIFF with Make "Canon" and an EXIF
// directory whose maker note is a Canon directory holding one colour-data
// block (tag 0x4001, 692 16-bit values, version 3): enough for exiftool to
// read and write the white-balance levels in it.
std::string canon_tiff() {
    // The file is built by appending only, so the offsets worked out below hold only while the
    // parts are added in the same order and sizes.
    std::string t;
    auto u16 = [&](unsigned v) {
        t += (char)(v & 255);
        t += (char)((v >> 8) & 255);
    };
    auto u32 = [&](unsigned v) {
        for (int i = 0; i < 4; i++) t += (char)((v >> (8 * i)) & 255);
    };
    // One 12-byte directory entry. A single 16-bit value (type 3) fills the first half of the
    // value field and is padded with zero; anything else is written as 32 bits, either the value
    // or the offset of data too long for the field.
    auto entry = [&](unsigned tag, unsigned type, unsigned count, unsigned value) {
        u16(tag);
        u16(type);
        u32(count);
        if (type == 3 && count == 1) {
            u16(value);
            u16(0);
        } else {
            u32(value);
        }
    };
    // Adds up to 132 bytes, which puts the EXIF directory at 140, the maker note at 158 and, after
    // its 1402 bytes, the pixel at 1560. Adding an entry means changing the 10 here, in the count
    // and in the Make offset.
    const unsigned ifd0 = 8, ifd0_size = 2 + 10 * 12 + 4 + 6; // + "Canon\0"
    const unsigned exif = ifd0 + ifd0_size, note = exif + 2 + 12 + 4;
    const unsigned colour_values = 692, note_size = 2 + 12 + 4 + 2 * colour_values;
    const unsigned pixel = note + note_size;
    // The explicit length keeps the zero byte, which would otherwise end the text after three
    // characters.
    t = std::string("II*\0", 4);
    u32(ifd0);
    u16(10);
    entry(256, 3, 1, 1);
    entry(257, 3, 1, 1);
    entry(258, 3, 1, 8);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 1);
    entry(271, 2, 6, ifd0 + 2 + 10 * 12 + 4);
    entry(273, 4, 1, pixel);
    entry(277, 3, 1, 1);
    entry(279, 4, 1, 1);
    entry(34665, 4, 1, exif);
    u32(0);
    t += std::string("Canon\0", 6);
    u16(1);
    entry(0x927c, 7, note_size, note);
    u32(0);
    u16(1);
    // The offset counts from the start of the file, not of the maker note: 158 + 18 = 176.
    entry(0x4001, 3, colour_values, note + 2 + 12 + 4);
    u32(0);
    // This is the first of the 692 values, which is why the loop after it starts at 1.
    u16(3); // colour-data version
    for (unsigned i = 1; i < colour_values; i++) u16(0);
    t += '\x80';
    return t;
}

// The real exiftool reading a file that carries the tags, written into it by
// the real exiftool for each branch.
TEST(ExifWhiteBalance, RealExiftoolOnACanonColourBlock) {
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool not installed";
    struct Case {
        const char* name;
        // The # makes exiftool take the plain number instead of a name such as Auto, and EXIF:
        // keeps the write to the EXIF tag rather than the maker note's own WhiteBalance.
        std::vector<std::string> tags; // exiftool assignments
        std::string out;
        float red, blue;
    } cases[] = {
        {"as shot",
         {"-EXIF:WhiteBalance#=1", "-WB_RGGBLevelsAsShot=2000 1000 1000 1500",
          "-WB_RGGBLevelsMeasured=1800 1000 1600 1200"},
         "White balance   : from WB_RGGBLevelsAsShot\n", 2.0f, 1.5f},
        {"measured greens far apart",
         {"-EXIF:WhiteBalance#=0", "-WB_RGGBLevelsAsShot=2000 1000 1000 1500",
          "-WB_RGGBLevelsMeasured=1800 1000 1600 1200", "-RawMeasuredRGGB=500 1000 1000 800"},
         "White balance   : from WB_RGGBLevelsMeasured\n", 1.8f, 0.75f},
        {"raw measurement",
         {"-EXIF:WhiteBalance#=0", "-WB_RGGBLevelsMeasured=1800 1000 1400 1200", "-RawMeasuredRGGB=500 1000 1000 800"},
         "White balance   : from RawMeasuredRGGB\n", 2.0f, 1.25f},
        {"raw measurement all zero",
         {"-EXIF:WhiteBalance#=0", "-WB_RGGBLevelsMeasured=1000 1000 1000 1000", "-RawMeasuredRGGB=0 0 0 0"},
         "White balance   : from RawMeasuredRGGB\n", -1, -1},
    };
    std::string dir = make_temp_dir("exifwb-real");
    for (const Case& c : cases) {
        // Each case gets its own file, so no levels are left from the case before. The spaces also
        // check that the path reaches the real tool whole.
        std::string file = dir + "/shot " + std::string(c.name) + ".TIF";
        write_file(file, canon_tiff());
        std::vector<std::string> argv{"exiftool", "-q", "-overwrite_original"};
        argv.insert(argv.end(), c.tags.begin(), c.tags.end());
        argv.push_back(file);
        ASSERT_EQ(run_program(argv).status, 0) << c.name;
        float red = -1, blue = -1;
        testing::internal::CaptureStdout();
        read_white_balance(file.c_str(), &red, &blue);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
        EXPECT_FLOAT_EQ(red, c.red) << c.name;
        EXPECT_FLOAT_EQ(blue, c.blue) << c.name;
    }
    run_program({"rm", "-rf", dir});
}

// Without the maker-note levels the real tool reaches each branch and ends
// in the warning there; a logging wrapper in front of it records the runs.
TEST(ExifWhiteBalance, RealExiftoolOnAFileWithoutCanonLevels) {
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool not installed";
    // Looked up before the wrapper goes on PATH; otherwise the wrapper would find itself and start
    // itself over and over.
    std::string real = program_path("exiftool");
    std::string dir = make_temp_dir("exifwb-real");
    std::string bin = make_temp_dir("exifwb-wrap");
    // Logs only the tag, then exec hands over to the real tool, so its output and exit status
    // reach the reader unchanged.
    write_script(bin + "/exiftool", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + shell_quote(bin + "/calls") +
                                        "\nexec " + shell_quote(real) + " \"$@\"\n");
    // The Canon TIFF with its maker note deleted by exiftool.
    std::string file = dir + "/grey frame.tif";
    write_file(file, canon_tiff());
    ASSERT_EQ(run_program({"exiftool", "-q", "-overwrite_original", "-MakerNotes:all=", file}).status, 0);

    // The cases share one file and each write stays in it, so the case without a setting has to
    // come first.
    struct Case {
        const char* setting; // EXIF WhiteBalance to write, or null
        std::string calls;
    } cases[] = {
        {nullptr, "-WhiteBalance\n"},
        {"1", "-WhiteBalance\n-WB_RGGBLevelsAsShot\n"},
        {"0", "-WhiteBalance\n-WB_RGGBLevelsMeasured\n"},
    };
    for (const Case& c : cases) {
        if (c.setting) {
            ASSERT_EQ(run_program({"exiftool", "-q", "-overwrite_original",
                                   std::string("-EXIF:WhiteBalance#=") + c.setting, file})
                          .status,
                      0);
        }
        // The wrapper is on PATH only around the read, so the exiftool run that writes the setting
        // above is not logged.
        std::string old = prepend_path(bin);
        float red = -1, blue = -1;
        testing::internal::CaptureStdout();
        read_white_balance(file.c_str(), &red, &blue);
        std::string out = testing::internal::GetCapturedStdout();
        set_path(old);
        EXPECT_EQ(out, warning) << (c.setting ? c.setting : "none");
        EXPECT_EQ(read_file(bin + "/calls"), c.calls) << (c.setting ? c.setting : "none");
        EXPECT_EQ(red, -1);
        // The wrapper appends, so the log is removed to let the next case see its own runs only.
        std::remove((bin + "/calls").c_str());
    }
    run_program({"rm", "-rf", dir, bin});
}
