// What exiftool says on standard error while the embedded original is read
// back: its false alarm "Bad compressed RAW image" (it takes the raw file's
// bytes for the DNG block layout of that tag) is dropped, everything else is
// passed on; through the long-lived exiftool and through runs of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bridges/exiftool_run.h"
#include "bridges/original_raw.h"
#include "support/test_support.h"

namespace {

TEST(exiftool_errors, false_alarm_dropped_real_messages_kept) {
    ASSERT_TRUE(have_program("exiftool"));
    std::string dir = make_temp_dir("lwerrs");
    ASSERT_EQ(run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "320", "--height", "240", "f.dng"}, dir)
                  .status,
              0);
    ASSERT_EQ(run_lumaweave({"--fast", "--embed-original-copy", "f.dng"}, dir).status, 0);
    // The false alarm is real: exiftool itself prints it for this file.
    run_result plain = run_program({"exiftool", dir + "/f.DNG", "-OriginalRawFileData", "-b"});
    ASSERT_NE(plain.err.find("Warning: Bad compressed RAW image - "), std::string::npos) << plain.err;

    for (const char* keeper : {"1", "0"}) {
        SCOPED_TRACE(keeper);
        setenv("LUMAWEAVE_EXIFTOOL_KEEPER", keeper, 1);
        std::string err = capture_stderr([&] {
            capture_stdout([&] { EXPECT_EQ(extract_original_raw((dir + "/f.DNG").c_str(), (dir + "/x.CR2").c_str()), 1); });
        });
        EXPECT_EQ(err, "");
        EXPECT_EQ(read_file(dir + "/x.CR2"), read_file(dir + "/f.dng"));
        unlink((dir + "/x.CR2").c_str());
        std::string missing = dir + "/missing.DNG";
        err = capture_stderr([&] {
            capture_stdout([&] { EXPECT_EQ(extract_original_raw(missing.c_str(), (dir + "/y.CR2").c_str()), 0); });
        });
        EXPECT_EQ(err, "Error: File not found - " + missing + "\n");
        exiftool_keeper_stop();
    }
    unsetenv("LUMAWEAVE_EXIFTOOL_KEEPER");
}

}  // namespace
