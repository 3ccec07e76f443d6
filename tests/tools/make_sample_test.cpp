// The lumaweave-sample command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framegen.h"
#include "support/test_support.h"

namespace {

// Runs the lumaweave-sample program as a separate process and checks its files, messages and exit
// status. Pixel checks go two ways round: decode has dcraw read the written DNG back as raw 16-bit
// samples, render asks the generator for the same frame in memory, and the two vectors must be
// equal. A decode that fails returns an empty vector, so it shows up as a mismatch with the
// rendered frame. Tests that need dcraw skip without it, and each test works in its own temporary
// folder.
std::vector<uint16_t> decode(const std::string& path, int* w, int* h) {
    run_result r = run_program({"dcraw", "-4", "-E", "-c", "-t", "0", path});
    std::vector<uint16_t> out;
    int maxval = 0, used = 0;
    // %n stores how many characters the header took and is not counted in sscanf's result, so a
    // full match gives 3.
    if (r.status != 0 || sscanf(r.out.c_str(), "P5 %d %d %d%n", w, h, &maxval, &used) != 3) return out;
    // One whitespace byte separates maxval from the samples, hence used + 1. The cast comes first
    // so that the product is computed in size_t.
    size_t n = (size_t)*w * *h, start = (size_t)used + 1;
    // The size must match exactly, which rejects 8-bit output as well as truncated data.
    if (r.out.size() != start + 2 * n) return out;
    out.resize(n);
    // 16-bit PGM samples are stored high byte first: bytes 0x08 0x00 give 2048. The uint8_t casts
    // keep bytes of 0x80 and above from being sign-extended.
    for (size_t i = 0; i < n; i++)
        out[i] = (uint16_t)((uint8_t)r.out[start + 2 * i] << 8 | (uint8_t)r.out[start + 2 * i + 1]);
    return out;
}

// The buffer is packed, width * height samples without row padding, the same layout decode
// returns, so the results compare directly.
std::vector<uint16_t> render(const framegen_params& p) {
    std::vector<uint16_t> v((size_t)p.width * p.height);
    framegen_render(&p, v.data(), nullptr);
    return v;
}

}  // namespace

TEST(MakeSample, DefaultFrameAndTruth) {
    if (!have_program("dcraw")) GTEST_SKIP() << "dcraw missing";
    std::string dir = make_temp_dir("fgcli");
    run_result r = run_program({LUMAWEAVE_SAMPLE_BIN, "sample.DNG"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Wrote sample.DNG"), std::string::npos) << r.out;
    ASSERT_TRUE(file_exists(dir + "/sample.truth"));
    std::string truth = read_file(dir + "/sample.truth");
    // The newline in each string pins the end of the value: "left = 72" cannot pass on 720. An ev
    // of 3 goes with a ratio of 2^3 = 8.
    for (const char* line : {"width = 1200\n", "height = 800\n", "left = 72\n", "top = 24\n", "pattern = BBdd\n",
                             "bayer = RGGB\n", "ev = 3.000000\n", "ratio = 8.000000\n", "scene = mixed\n"})
        EXPECT_NE(truth.find(line), std::string::npos) << line;
    // Zeros make the size checks below fail cleanly if decode returns before setting them.
    int w = 0, h = 0;
    std::vector<uint16_t> got = decode(dir + "/sample.DNG", &w, &h);
    EXPECT_EQ(w, 1200);
    EXPECT_EQ(h, 800);
    EXPECT_TRUE(got == render(framegen_default_params()));
}

TEST(MakeSample, OptionsReachTheGenerator) {
    if (!have_program("dcraw")) GTEST_SKIP() << "dcraw missing";
    std::string dir = make_temp_dir("fgcli");
    // The -3 after --black-offset must be taken as that option's value, not as another option.
    run_result r = run_program({LUMAWEAVE_SAMPLE_BIN, "--pattern", "ddBB", "--gbrg", "--ev", "2.5", "--scene",
                                "patches", "--seed", "7", "--width", "480", "--height", "320", "--left", "40", "--top",
                                "20", "--black", "2000", "--black-offset", "-3", "--drift", "1", "--drift-period",
                                "100", "--column-pattern", "2", "--read-noise-dark", "4", "--read-noise-bright", "5",
                                "--gain", "2", "--clip-dark", "16000", "--clip-bright", "14000", "--scale", "0.5",
                                "--flat-level", "10", "out/f.dng"},
                               dir);
    // The output folder does not exist yet: a clear failure.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write out/f.dng"), std::string::npos) << r.err;
    ASSERT_EQ(system(("mkdir '" + dir + "/out'").c_str()), 0);
    // These are the arguments of the failed run again, so the new folder alone accounts for the
    // success.
    std::vector<std::string> args = {LUMAWEAVE_SAMPLE_BIN, "--pattern", "ddBB", "--gbrg", "--ev", "2.5", "--scene",
                                     "patches", "--seed", "7", "--width", "480", "--height", "320", "--left", "40",
                                     "--top", "20", "--black", "2000", "--black-offset", "-3", "--drift", "1",
                                     "--drift-period", "100", "--column-pattern", "2", "--read-noise-dark", "4",
                                     "--read-noise-bright", "5", "--gain", "2", "--clip-dark", "16000",
                                     "--clip-bright", "14000", "--scale", "0.5", "--flat-level", "10", "out/f.dng"};
    r = run_program(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // Starting from the defaults covers whatever the command line leaves alone. The assignments
    // below must mirror args one for one; a value changed in only one place breaks the comparison.
    framegen_params p = framegen_default_params();
    p.pattern = "ddBB";
    p.gbrg = 1;
    p.ev = 2.5;
    p.scene = framegen_scene_patches;
    p.seed = 7;
    p.width = 480;
    p.height = 320;
    p.left = 40;
    p.top = 20;
    p.black_dark = 2000;
    p.black_offset = -3;
    p.black_drift = 1;
    p.black_drift_period = 100;
    p.column_pattern = 2;
    p.read_noise_dark = 4;
    p.read_noise_bright = 5;
    p.photon_gain = 2;
    p.clip_dark = 16000;
    p.clip_bright = 14000;
    p.scene_scale = 0.5;
    p.flat_level = 10;
    int w, h;
    EXPECT_TRUE(decode(dir + "/out/f.dng", &w, &h) == render(p));
    // The expected truth comes from the same parameters through the library, and the files must
    // match byte for byte. The program names its own by swapping the extension: out/f.dng gives
    // out/f.truth.
    framegen_truth t;
    ASSERT_TRUE(framegen_compute_truth(&p, &t));
    std::string want = dir + "/want.truth";
    ASSERT_TRUE(framegen_write_truth(want.c_str(), &t));
    EXPECT_EQ(read_file(dir + "/out/f.truth"), read_file(want));

    r = run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "400", "--height", "300", "g.dng"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(file_exists(dir + "/g.dng"));
    EXPECT_FALSE(file_exists(dir + "/g.truth"));
}

TEST(MakeSample, BadArgumentsPrintUsageAndFail) {
    std::string dir = make_temp_dir("fgcli");
    // Each row holds one mistake. Some depend on defaults: --left 1200 equals the default width,
    // and --clip-dark 20000 is above 16383, the largest 14-bit value.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", "1", "x.dng"},
        {"-x", "x.dng"},
        {"x.dng", "--ev"},
        {"--ev", "abc", "x.dng"},
        {"--ev", "3x", "x.dng"},
        {"--ev", "-1", "x.dng"},
        {"--pattern", "BxBd", "x.dng"},
        {"--scene", "sky", "x.dng"},
        {"--seed", "-1", "x.dng"},
        {"--width", "401", "x.dng"},
        {"--width", "99999999999", "x.dng"},
        {"--left", "1200", "x.dng"},
        {"--clip-dark", "20000", "x.dng"},
        {"a.dng", "b.dng"},
        {"--ev", "2"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{LUMAWEAVE_SAMPLE_BIN};
        argv.insert(argv.end(), c.begin(), c.end());
        run_result r = run_program(argv, dir);
        std::string what = c.empty() ? "(none)" : c[0] + " " + (c.size() > 1 ? c[1] : "");
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_NE(r.err.find("Usage: lumaweave-sample "), std::string::npos) << what;
        EXPECT_EQ(r.out, "") << what;
    }
    // Checked after the loop because the cases share one folder: a file left by any of them would
    // still be here.
    EXPECT_FALSE(file_exists(dir + "/x.dng"));
    EXPECT_FALSE(file_exists(dir + "/a.dng"));
}

// --version names the program and its version; --help gives one option a
// line, each with its default, the values a run without options uses.
TEST(MakeSample, VersionAndHelp) {
    run_result v = run_program({LUMAWEAVE_SAMPLE_BIN, "--version"});
    EXPECT_EQ(v.status, 0) << v.err;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(v.out.rfind("lumaweave-sample 1.0.0", 0), 0u) << v.out;
    // The first newline is also the last character, so the output is a single line. Empty output
    // would pass here, as both sides wrap to npos, but fails the prefix test above.
    EXPECT_EQ(v.out.find('\n'), v.out.size() - 1) << v.out;

    run_result h = run_program({LUMAWEAVE_SAMPLE_BIN, "--help"});
    EXPECT_EQ(h.status, 0) << h.err;
    struct row {
        const char* option;
        const char* default_value;
    };
    const row rows[] = {{"--pattern P", "(BBdd)"},     {"--gbrg", "(RGGB)"},         {"--ev N", "(3)"},
                        {"--scene S", "(mixed)"},       {"--seed N", "(1)"},          {"--width W", "(1200)"},
                        {"--height H", "(800)"},        {"--left L", "(72)"},         {"--top T", "(24)"},
                        {"--black B", "(2048)"},        {"--clip-dark C", "(15800)"}, {"--clip-bright C", "(15000)"},
                        {"--bits N", "(14)"},           {"--cr2 MODEL", "(a DNG)"},   {"--no-truth", "is written)"}};
    for (const row& r : rows) {
        // The newline and two spaces tie the match to the start of an option's line, and the
        // trailing space keeps a longer name from matching.
        size_t at = h.out.find("\n  " + std::string(r.option) + " ");
        ASSERT_NE(at, std::string::npos) << r.option << "\n" << h.out;
        // The search starts after the newline that at points to; otherwise it would find that one
        // again.
        size_t end = h.out.find('\n', at + 1);
        std::string line = h.out.substr(at + 1, end - at - 1);
        // The line holds at least the option text, which with its spaces is longer than the
        // default, so the subtraction cannot wrap.
        EXPECT_EQ(line.substr(line.size() - strlen(r.default_value)), r.default_value) << line;
    }
    // No line runs on into the next option.
    size_t options = 0;
    // The rows above cover only some options; this count covers the rest and must change whenever
    // an option is added or removed.
    for (size_t at = h.out.find("\n  --"); at != std::string::npos; at = h.out.find("\n  --", at + 1)) options++;
    EXPECT_EQ(options, 27u) << h.out;
}
