// DNG compression through the outside converter, with fake converters in the
// current folder (the real one does not run on this platform): arguments,
// messages, the move aside and the restore on every kind of failure.
#include <gtest/gtest.h>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bridges/adobedng_bridge.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

const char* const converter = "Adobe DNG Converter.exe";

class compress_test : public temp_folder_test {
protected:
    compress_test() : temp_folder_test("lwcomp") {}
    void SetUp() override {
        temp_folder_test::SetUp();
        args_file = dir + "/args.txt";
        // Only the fake converter: the companion compressor is switched off.
        setenv("LUMAWEAVE_DNGPACK", "", 1);
        dng_compress_forget_converter();
        make_small_dng("small.dng");
        uncompressed = read_file("small.dng");
        unlink("small.dng");
    }
    void TearDown() override {
        unsetenv("LUMAWEAVE_DNGPACK");
        dng_compress_forget_converter();
        temp_folder_test::TearDown();
    }

    // A converter that records its arguments (one per line), then writes
    // the input compressed by the real companion compressor under the name
    // after -o in the input's folder (or runs `result` instead, shell text
    // that may use $in and $dest), then runs `tail` (e.g. "exit 3").
    void install_converter(const std::string& tail = "", bool write_result = true, const std::string& result = "") {
        std::string script = "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > '" + args_file + "'\n"
                             "prev=; out=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; in=$a; done\n"
                             "dest=\"$(dirname -- \"$in\")/$out\"\n";
        if (write_result && result.empty())
            script += std::string("'") + LUMAWEAVE_DNGPACK_BIN + "' -o \"$dest\" \"$in\"\n";
        if (write_result && !result.empty()) script += result + "\n";
        script += tail + "\n";
        write_script(converter, script);
    }

    // A compressed file in the folder: a DNG other than the uncompressed one.
    bool compressed(const std::string& name) {
        std::string bytes = read_file(name);
        return bytes.size() > 8 && bytes != uncompressed;
    }

    std::string args_file, uncompressed;
};

TEST_F(compress_test, lossless_and_lossy_argument_lists) {
    struct row {
        int lossy;
        const char* dng;
        const char* printed;
        const char* args;
    };
    const row rows[] = {
        {0, "IMG_1.DNG", "\"./Adobe DNG Converter.exe\" -dng1.4 -o \"IMG_1.DNG\" \"IMG_1.DNG.DNG\"\n",
         "-dng1.4\n-o\nIMG_1.DNG\nIMG_1.DNG.DNG\n"},
        {1, "IMG_2.DNG", "\"./Adobe DNG Converter.exe\" -dng1.4 -lossy -o \"IMG_2.DNG\" \"IMG_2.DNG.DNG\"\n",
         "-dng1.4\n-lossy\n-o\nIMG_2.DNG\nIMG_2.DNG.DNG\n"},
        // Only the file-name part goes after -o; the converter writes beside
        // its input.
        {0, "out/IMG_3.DNG", "\"./Adobe DNG Converter.exe\" -dng1.4 -o \"IMG_3.DNG\" \"out/IMG_3.DNG.DNG\"\n",
         "-dng1.4\n-o\nIMG_3.DNG\nout/IMG_3.DNG.DNG\n"},
        // Names a shell would misread, and one that could pass for an option.
        {0, "my shot \"1\"; $(touch pwned).DNG",
         "\"./Adobe DNG Converter.exe\" -dng1.4 -o \"my shot \"1\"; $(touch pwned).DNG\" \"my shot \"1\"; $(touch "
         "pwned).DNG.DNG\"\n",
         "-dng1.4\n-o\nmy shot \"1\"; $(touch pwned).DNG\nmy shot \"1\"; $(touch pwned).DNG.DNG\n"},
        {1, "-lead.DNG", "\"./Adobe DNG Converter.exe\" -dng1.4 -lossy -o \"-lead.DNG\" \"./-lead.DNG.DNG\"\n",
         "-dng1.4\n-lossy\n-o\n-lead.DNG\n./-lead.DNG.DNG\n"},
        // A backslash is part of a file name here, not a folder separator.
        {0, "a\\b.DNG", "\"./Adobe DNG Converter.exe\" -dng1.4 -o \"a\\b.DNG\" \"a\\b.DNG.DNG\"\n",
         "-dng1.4\n-o\na\\b.DNG\na\\b.DNG.DNG\n"},
    };
    ASSERT_EQ(mkdir("out", 0755), 0);
    install_converter();
    for (const row& r : rows) {
        SCOPED_TRACE(r.dng);
        write_file(r.dng, uncompressed);
        std::string out = capture_stdout([&] { dng_compress(r.dng, r.lossy); });
        EXPECT_EQ(out, std::string("Found ./Adobe DNG Converter.exe\nCompressing ") + r.dng + "...\n" + r.printed);
        EXPECT_EQ(read_file(args_file), r.args);
        EXPECT_TRUE(compressed(r.dng));
        EXPECT_FALSE(file_exists(std::string(r.dng) + ".DNG"));
    }
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists("b.DNG"));
}

TEST_F(compress_test, converter_error_restores_the_uncompressed_file) {
    install_converter("exit 3", true, "head -c 100 \"$in\" > \"$dest\"");  // after writing a partial result
    write_file("IMG_1.DNG", uncompressed);
    std::string out = capture_stdout([] { dng_compress("IMG_1.DNG", 0); });
    EXPECT_EQ(out, "Found ./Adobe DNG Converter.exe\n"
                   "Compressing IMG_1.DNG...\n"
                   "\"./Adobe DNG Converter.exe\" -dng1.4 -o \"IMG_1.DNG\" \"IMG_1.DNG.DNG\"\n"
                   "Adobe DNG Converter returned error(3).\n");
    EXPECT_EQ(read_file("IMG_1.DNG"), uncompressed);
    EXPECT_FALSE(file_exists("IMG_1.DNG.DNG"));
}

// A converter that reports success is not taken at its word: no file, or
// one whose raw samples our own reader does not find equal to the
// uncompressed file's, keeps the uncompressed file, with one line saying why.
TEST_F(compress_test, converter_that_lies_keeps_the_uncompressed_file) {
    struct row {
        const char* what;
        bool write_result;
        std::string result;  // shell text writing $dest
        const char* why;
    };
    std::string other_frame = LUMAWEAVE_SAMPLE_BIN;
    other_frame = "'" + other_frame + "' --no-truth --width 64 --height 40 --left 8 --top 4 --seed 9 \"$dest\" >/dev/null";
    const row rows[] = {
        {"no file", false, "", "Adobe DNG Converter wrote no file; kept uncompressed"},
        {"garbage", true, "head -c 1000 /dev/urandom > \"$dest\"",
         "Adobe DNG Converter: its file is not a readable DNG: not a TIFF/DNG file; kept uncompressed"},
        {"empty", true, ": > \"$dest\"", "Adobe DNG Converter: its file cannot be read or is empty; kept uncompressed"},
        {"cut short", true, "head -c 3000 \"$in\" > \"$dest\"", nullptr},
        // A DNG, but not the image it was given.
        {"other samples", true,
         other_frame,
         "Adobe DNG Converter: its raw samples differ from the uncompressed file's; kept uncompressed"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        install_converter("exit 0", r.write_result, r.result);
        dng_compress_forget_converter();
        write_file("IMG_1.DNG", uncompressed);
        int ok = 1;
        std::string out = capture_stdout([&] { ok = dng_compress("IMG_1.DNG", 0); });
        EXPECT_EQ(ok, 0);
        std::string head = "Found ./Adobe DNG Converter.exe\n"
                           "Compressing IMG_1.DNG...\n"
                           "\"./Adobe DNG Converter.exe\" -dng1.4 -o \"IMG_1.DNG\" \"IMG_1.DNG.DNG\"\n";
        ASSERT_EQ(out.substr(0, head.size()), head) << out;
        std::string line = out.substr(head.size());
        if (r.why) {
            EXPECT_EQ(line, pad16("IMG_1.DNG") + ": " + r.why + "\n");
        } else {
            EXPECT_EQ(line.rfind(pad16("IMG_1.DNG") + ": Adobe DNG Converter: ", 0), 0u) << line;
            EXPECT_NE(line.find("; kept uncompressed\n"), std::string::npos) << line;
        }
        EXPECT_TRUE(read_file("IMG_1.DNG") == uncompressed);
        EXPECT_FALSE(file_exists("IMG_1.DNG.DNG"));
    }
}

// Not found: the message once per file, the file untouched, and the search
// tried again for the next file; a file that cannot be run does not count.
TEST_F(compress_test, missing_converter_is_searched_again_for_each_file) {
    write_file("IMG_1.DNG", uncompressed);
    write_file("IMG_2.DNG", uncompressed);
    write_file(converter, "#!/bin/sh\nexit 0\n");  // not executable
    std::string out = capture_stdout([] {
        dng_compress("IMG_1.DNG", 0);
        dng_compress("IMG_2.DNG", 0);
    });
    EXPECT_EQ(out, "Adobe DNG Converter not found.\nAdobe DNG Converter not found.\n");
    EXPECT_EQ(read_file("IMG_1.DNG"), uncompressed);
    EXPECT_EQ(read_file("IMG_2.DNG"), uncompressed);
    EXPECT_FALSE(file_exists("IMG_1.DNG.DNG"));

    // Installed between two files: found for the next one.
    install_converter();
    out = capture_stdout([] { dng_compress("IMG_2.DNG", 0); });
    EXPECT_EQ(out.rfind("Found ./Adobe DNG Converter.exe\n", 0), 0u) << out;
    EXPECT_TRUE(compressed("IMG_2.DNG"));
}

// Once found, the location is reused without a new search: a converter that
// has since disappeared fails to start and the file is put back.
TEST_F(compress_test, found_converter_is_remembered) {
    install_converter();
    write_file("IMG_1.DNG", uncompressed);
    capture_stdout([] { dng_compress("IMG_1.DNG", 0); });
    ASSERT_TRUE(compressed("IMG_1.DNG"));

    ASSERT_EQ(unlink(converter), 0);
    write_file("IMG_2.DNG", uncompressed);
    std::string out = capture_stdout([] { dng_compress("IMG_2.DNG", 0); });
    EXPECT_EQ(out, "Found ./Adobe DNG Converter.exe\n"
                   "Compressing IMG_2.DNG...\n"
                   "\"./Adobe DNG Converter.exe\" -dng1.4 -o \"IMG_2.DNG\" \"IMG_2.DNG.DNG\"\n"
                   "Adobe DNG Converter returned error(-1).\n");
    EXPECT_EQ(read_file("IMG_2.DNG"), uncompressed);
    EXPECT_FALSE(file_exists("IMG_2.DNG.DNG"));
}

}  // namespace
