// Diagnostic outputs: stage images as DNG, the Octave and dcraw command
// lines, and the debug exit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dng/dng.h"
#include "driver/diagnostics.h"
#include "raw/raw.h"
#include "support/frames.h"
#include "support/temp_folder.h"
#include "support/test_support.h"
#include "support/tiff_reader.h"

namespace {

// Diagnostics are written into the current folder.
class Diagnostics : public temp_folder_test {
protected:
    Diagnostics() : temp_folder_test("lwdiag") {}
    void SetUp() override {
        temp_folder_test::SetUp();
    }

    // A 16-bit stage image (20-bit values >> 4) in the record, with 20-bit
    // levels.
    void set_stage_image(int black20, int white20) {
        const int w = 64, h = 48;
        image.resize((size_t)w * h);
        uint32_t s = 99;
        for (auto& v : image) {
            s = s * 1664525u + 1013904223u;
            v = (uint16_t)(s >> 16);
        }
        image[0] = 0x1234; // byte order visible at a glance
        describe_raw_frame(&raw, image.data(), w, h, 8, 4);
        raw.black_level = black20;
        raw.white_level = white20;
    }

    // The sink the conversion hands its stages.
    diagnostics_sink sink = driver_diagnostics();
    void save_debug_dng(const char* name) { sink.save_debug_dng(sink.self, name, &raw); }
    void save_debug_dng_levels(const char* name, int black, int white) {
        sink.save_debug_dng_levels(sink.self, name, &raw, black, white);
    }
    void run_octave(const char* script, int persist) { sink.run_octave(sink.self, script, persist); }
    void view_with_dcraw(const char* name) { sink.view_with_dcraw(sink.self, name); }

    raw_info_record raw{};
    std::vector<uint16_t> image;
};

// Levels are divided by 16 with truncation; the file holds the samples as
// they are in memory; record and samples are unchanged afterwards.
TEST_F(Diagnostics, SaveDebugDngDividesLevelsAndKeepsSamples) {
    struct {
        int black20, white20;
        uint32_t black16, white16;
    } cases[] = {
        {2048 * 64, 15000 * 64, 8192, 60000},
        {131087, 960015, 8192, 60000}, // 8192.94 and 60000.94 truncate
        {15, 1048575, 0, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.black20);
        set_stage_image(c.black20, c.white20);
        const std::vector<uint16_t> before = image;
        save_debug_dng("halfres.dng");
        EXPECT_EQ(image, before);
        EXPECT_EQ(raw.black_level, c.black20);
        EXPECT_EQ(raw.white_level, c.white20);
        EXPECT_EQ(raw.buffer, (void*)image.data());

        std::string d = read_file(dir + "/halfres.dng");
        dng_raw_image v = read_dng_raw(d);
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(v.black, c.black16);
        EXPECT_EQ(v.white, c.white16);
        EXPECT_EQ(v.samples, before);
    }
}

TEST_F(Diagnostics, SaveDebugDngLevelsWritesTheGivenLevels) {
    set_stage_image(2047, 16383);
    const std::vector<uint16_t> before = image;
    save_debug_dng_levels("untouched.dng", 2047, 16383);
    std::string d = read_file(dir + "/untouched.dng");
    dng_raw_image v = read_dng_raw(d);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.black, 2047u);
    EXPECT_EQ(v.white, 16383u);
    EXPECT_EQ(v.samples, before);
    EXPECT_EQ(image, before);

    // Other levels than the record's: written, then the record's come back.
    raw.black_level = 123456;
    raw.white_level = 654321;
    save_debug_dng_levels("subtracted.dng", 0, 14000);
    v = read_dng_raw(read_file(dir + "/subtracted.dng"));
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.black, 0u);
    EXPECT_EQ(v.white, 14000u);
    EXPECT_EQ(raw.black_level, 123456);
    EXPECT_EQ(raw.white_level, 654321);
    EXPECT_EQ(image, before);
}

// A write that fails only loses that output: no file, samples and levels as
// before, so the conversion goes on unaffected.
TEST_F(Diagnostics, FailedDebugSaveLeavesNothingAndChangesNothing) {
    set_stage_image(131072, 960000);
    const std::vector<uint16_t> before = image;
    save_debug_dng("no-such-folder/halfres.dng");
    save_debug_dng_levels("no-such-folder/untouched.dng", 1, 2);
    EXPECT_EQ(image, before);
    EXPECT_EQ(raw.black_level, 131072);
    EXPECT_EQ(raw.white_level, 960000);
    EXPECT_FALSE(file_exists(dir + "/no-such-folder"));
}

// Fake tools that record their arguments, one per line, into <name>.args.
void write_recorder(const std::string& bin, const std::string& name) {
    write_script(bin + "/" + name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + name +
                                       ".args\n");
}

TEST_F(Diagnostics, FixedCommandLines) {
    std::string bin = make_temp_dir("lwdiagbin");
    write_recorder(bin, "octave");
    write_recorder(bin, "dcraw");
    std::string old_path = prepend_path(bin);

    run_octave("rggb.m", 1);
    EXPECT_EQ(read_file("octave.args"), "--persist\nrggb.m\n");
    run_octave("wb.m", 0);
    EXPECT_EQ(read_file("octave.args"), "wb.m\n");
    view_with_dcraw("edges.dng");
    EXPECT_EQ(read_file("dcraw.args"), "-d\n-r\n1\n1\n1\n1\nedges.dng\n");

    // Names are meant to be fixed plain names; anything the shell would
    // interpret is refused instead of run.
    unlink("octave.args");
    unlink("dcraw.args");
    const char* bad[] = {"a.m; touch pwned", "$(touch pwned).m", "a b.m", "-x.m", "", "x\ntouch pwned"};
    for (const char* b : bad) {
        run_octave(b, 0);
        view_with_dcraw(b);
    }
    EXPECT_FALSE(file_exists("octave.args"));
    EXPECT_FALSE(file_exists("dcraw.args"));
    EXPECT_FALSE(file_exists("pwned"));
    set_path(old_path);
}

// Without octave on PATH the plot is lost and nothing else happens.
TEST_F(Diagnostics, MissingOctaveOnlyCostsThePlot) {
    std::string empty = make_temp_dir("lwdiagempty");
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    set_path(empty);
    run_octave("iso-curve.m", 1); // the shell says "not found"; nothing more
    run_octave("wb.m", 0);
    set_path(old_path);
    EXPECT_FALSE(file_exists("iso-curve.png"));
    SUCCEED();
}

TEST_F(Diagnostics, RealOctaveRunsTheScript) {
    if (!have_program("octave")) GTEST_SKIP() << "octave not installed";
    write_file("lw_probe.m", "fid = fopen('ran.txt', 'w');\nfprintf(fid, 'ok');\nfclose(fid);\n");
    run_octave("lw_probe.m", 0);
    EXPECT_EQ(read_file("ran.txt"), "ok");
}

TEST_F(Diagnostics, RealDcrawViewerDecodesTheDiagnostic) {
    if (!have_program("dcraw")) GTEST_SKIP() << "dcraw not installed";
    set_stage_image(2048 * 64, 15000 * 64);
    save_debug_dng("edges.dng");
    ASSERT_TRUE(file_exists("edges.dng"));
    view_with_dcraw("edges.dng");
    // dcraw writes its view beside the input.
    EXPECT_TRUE(file_exists("edges.pgm"));
}

TEST_F(Diagnostics, DebugExitPrintsAndEndsWithStatusOne) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        sink.debug_exit(sink.self);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out, "debug exit\n");
}

} // namespace
