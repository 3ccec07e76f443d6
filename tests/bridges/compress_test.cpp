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
const std::string uncompressed = "II* uncompressed DNG bytes";

class compress_test : public temp_folder_test {
protected:
    compress_test() : temp_folder_test("lwcomp") {}
    void SetUp() override {
        temp_folder_test::SetUp();
        args_file = dir + "/args.txt";
        // Only the fake converter: the companion compressor is switched off.
        setenv("LUMAWEAVE_DNGPACK", "", 1);
        dng_compress_forget_converter();
    }
    void TearDown() override {
        unsetenv("LUMAWEAVE_DNGPACK");
        dng_compress_forget_converter();
        temp_folder_test::TearDown();
    }

    // A converter that records its arguments (one per line), then writes
    // "compressed:" + its input under the name after -o in the input's
    // folder, then runs `tail` (e.g. "exit 3").
    void install_converter(const std::string& tail = "", bool write_result = true) {
        std::string script = "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > '" + args_file + "'\n"
                             "prev=; out=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; in=$a; done\n";
        if (write_result) script += "{ printf compressed:; cat -- \"$in\"; } > \"$(dirname -- \"$in\")/$out\"\n";
        script += tail + "\n";
        write_script(converter, script);
    }

    std::string args_file;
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
    };
    ASSERT_EQ(mkdir("out", 0755), 0);
    install_converter();
    for (const row& r : rows) {
        SCOPED_TRACE(r.dng);
        write_file(r.dng, uncompressed);
        std::string out = capture_stdout([&] { dng_compress(r.dng, r.lossy); });
        EXPECT_EQ(out, std::string("Found ./Adobe DNG Converter.exe\nCompressing ") + r.dng + "...\n" + r.printed);
        EXPECT_EQ(read_file(args_file), r.args);
        EXPECT_EQ(read_file(r.dng), "compressed:" + uncompressed);
        EXPECT_FALSE(file_exists(std::string(r.dng) + ".DNG"));
    }
    EXPECT_FALSE(file_exists("pwned"));
}

TEST_F(compress_test, converter_error_restores_the_uncompressed_file) {
    install_converter("exit 3");  // after writing a partial result
    write_file("IMG_1.DNG", uncompressed);
    std::string out = capture_stdout([] { dng_compress("IMG_1.DNG", 0); });
    EXPECT_EQ(out, "Found ./Adobe DNG Converter.exe\n"
                   "Compressing IMG_1.DNG...\n"
                   "\"./Adobe DNG Converter.exe\" -dng1.4 -o \"IMG_1.DNG\" \"IMG_1.DNG.DNG\"\n"
                   "Adobe DNG Converter returned error(3).\n");
    EXPECT_EQ(read_file("IMG_1.DNG"), uncompressed);
    EXPECT_FALSE(file_exists("IMG_1.DNG.DNG"));
}

TEST_F(compress_test, success_without_result_restores_the_uncompressed_file) {
    install_converter("exit 0", false);
    write_file("IMG_1.DNG", uncompressed);
    std::string out = capture_stdout([] { dng_compress("IMG_1.DNG", 1); });
    EXPECT_EQ(out, "Found ./Adobe DNG Converter.exe\n"
                   "Compressing IMG_1.DNG...\n"
                   "\"./Adobe DNG Converter.exe\" -dng1.4 -lossy -o \"IMG_1.DNG\" \"IMG_1.DNG.DNG\"\n");
    EXPECT_EQ(read_file("IMG_1.DNG"), uncompressed);
    EXPECT_FALSE(file_exists("IMG_1.DNG.DNG"));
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
    EXPECT_EQ(read_file("IMG_2.DNG"), "compressed:" + uncompressed);
}

// Once found, the location is reused without a new search: a converter that
// has since disappeared fails to start and the file is put back.
TEST_F(compress_test, found_converter_is_remembered) {
    install_converter();
    write_file("IMG_1.DNG", uncompressed);
    capture_stdout([] { dng_compress("IMG_1.DNG", 0); });
    ASSERT_EQ(read_file("IMG_1.DNG"), "compressed:" + uncompressed);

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
