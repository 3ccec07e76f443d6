// The batch progress line: drawn on standard error under a pseudo-terminal
// (util-linux script), absent when standard error is redirected, never on
// standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

class progress_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("lwprog");
        // Frames that are not interlaced: rejected after decoding, quickly.
        for (const char* name : {"a.dng", "b b.dng", "c.dng"})
            ASSERT_EQ(run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--pattern", "none", "--width", "160",
                                   "--height", "120", name},
                                  dir)
                          .status,
                      0);
    }
    // Runs lumaweave under a pseudo-terminal with standard output into
    // out.txt; returns what reached the terminal (its standard error).
    std::string on_terminal(const std::string& files) {
        run_result r = run_program({"script", "-qec", std::string(LUMAWEAVE_BIN) + " " + files + " > out.txt",
                                    "/dev/null"},
                                   dir);
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }
    std::string dir;
    // The closing summary of the three rejected frames.
    const std::string summary = "Not converted: a.dng: Interlacing method not supported\n"
                                "Not converted: b b.dng: Interlacing method not supported\n"
                                "Not converted: c.dng: Interlacing method not supported\n"
                                "Converted: 0, not converted: 3, failed: 0\n";
};

// Lines as a terminal shows them (each newline preceded by a return).
std::string terminal_lines(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST_F(progress_test, drawn_in_place_on_a_terminal_and_cleared) {
    std::string tty = on_terminal("a.dng \"b b.dng\" c.dng");
    const std::string clear = "\r\033[K";
    size_t p1 = tty.find(clear + "lumaweave: file 1 of 3, 0:00 elapsed, estimating the rest: a.dng");
    size_t p2 = tty.find(clear + "lumaweave: file 2 of 3, ");
    size_t p3 = tty.find(clear + "lumaweave: file 3 of 3, ");
    ASSERT_NE(p1, std::string::npos) << tty;
    ASSERT_NE(p2, std::string::npos) << tty;
    ASSERT_NE(p3, std::string::npos) << tty;
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, p3);
    EXPECT_NE(tty.find(" left: b b.dng", p2), std::string::npos) << tty;
    EXPECT_NE(tty.find(" left: c.dng", p3), std::string::npos) << tty;
    // Nothing but progress lines, ended by a clear, then the closing summary.
    size_t last = tty.rfind(clear);
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(tty.substr(0, last).find('\n'), std::string::npos) << tty;
    EXPECT_EQ(tty.substr(last + clear.size()), terminal_lines(summary)) << tty;

    // Standard output is what it is without a terminal.
    std::string report = read_file(dir + "/out.txt");
    run_result plain = run_lumaweave({"a.dng", "b b.dng", "c.dng"}, dir);
    EXPECT_EQ(report, plain.out);
    EXPECT_EQ(plain.err, summary);  // not a terminal: no progress
    EXPECT_NE(report.find("Input file      : c.dng\n"), std::string::npos);
}

TEST_F(progress_test, none_for_a_single_file) {
    const std::string one = terminal_lines("Not converted: a.dng: Interlacing method not supported\n"
                                           "Converted: 0, not converted: 1, failed: 0\n");
    EXPECT_EQ(on_terminal("a.dng"), one);
    EXPECT_EQ(on_terminal("a.dng --fast"), one);
}

}  // namespace
