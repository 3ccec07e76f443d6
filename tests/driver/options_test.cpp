// Command-line behaviour of the built program: start-up lines, usage text,
// the "Active options:" listing and every option error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

static const std::string banner =
    "lumaweave: a post processing tool for Twingain images\n\nLast update: ";

static std::string after_active(const std::string& out) {
    size_t p = out.find("Active options:\n");
    return p == std::string::npos ? "<no listing>" : out.substr(p + 16);
}

TEST(Startup, NoArgumentsPrintsUsageAndExitsZero) {
    run_result r = run_lumaweave({});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.rfind(banner, 0), 0u) << r.out;
    std::string expect_head = std::string("No input files.\n\nGUI usage: drag some CR2 or DNG files over lumaweave.exe.\n\n") +
                              "Command-line usage: " + LUMAWEAVE_BIN + " [OPTIONS] [FILES]\n\nShortcuts:\n" +
                              "--fast          : disable most postprocessing steps (fast, but low quality)\n" +
                              "                  (--mean23, --no-cs, --no-fullres, --no-alias-map, --no-stripe-fix, --no-bad-pix)\n\n" +
                              "Interpolation methods:\n";
    EXPECT_NE(r.out.find(expect_head), std::string::npos) << r.out;
    // Patterns unexpanded, hidden options absent, groups end with an empty line.
    EXPECT_NE(r.out.find("--soft-film=%f  : bake a soft-film curve"), std::string::npos);
    EXPECT_NE(r.out.find("--wb=%f,%f,%f   : use custom RGB multipliers (default 2,1,2)\n\n"), std::string::npos);
    EXPECT_NE(r.out.find("--fullres-curve : plot the curve used for full-res blending (requires octave)\n\n"),
              std::string::npos);
    for (const char* hidden : {"--bad-pix ", "--fullres ", "--alias-map ", "--stripe-fix "})
        EXPECT_EQ(r.out.find(std::string("\n") + hidden), std::string::npos) << hidden;
    EXPECT_EQ(r.out.find("Active options:"), std::string::npos);
}

struct listing_case {
    std::vector<std::string> args;
    std::vector<std::string> listed;     // in this order
    std::vector<std::string> not_listed;
};

static std::string list_line(const std::string& text) {
    std::string padded = text;
    while (padded.size() < 16) padded += ' ';
    return padded + ": ";
}

// The listing line of text as found after the line before it.
static std::string next_list_line(const std::string& text) {
    std::string line = "\n";
    line += list_line(text);
    return line;
}

TEST(Options, ListingTable) {
    std::string tmp = make_temp_dir();
    const listing_case cases[] = {
        // Defaults are listed.
        {{}, {"--amaze-edge", "--cs2x2", "--wb=graymax"}, {"--fast", "--mean23"}},
        // --fast expands at once; later options switch single steps on again.
        {{"--fast", "--cs3x3"},
         {"--mean23", "--cs3x3", "--no-bad-pix", "--wb=graymax", "--no-fullres", "--no-alias-map", "--no-stripe-fix"},
         {"--fast", "--no-cs", "--cs2x2", "--amaze-edge"}},
        {{"--cs3x3", "--fast"}, {"--mean23", "--no-cs"}, {"--cs3x3"}},
        // --no-fullres forces the alias map off even with --alias-map after it.
        {{"--no-fullres", "--alias-map"}, {"--no-fullres", "--no-alias-map"}, {}},
        // Hidden options are accepted but never listed (their default twins are).
        {{"--bad-pix", "--fullres", "--alias-map", "--stripe-fix"}, {"--amaze-edge"}, {"--bad-pix", "--fullres", "--stripe-fix"}},
        // The last plain option wins.
        {{"--compress", "--compress-lossy"}, {"--compress-lossy"}, {"--compress"}},
        {{"--wb=exif"}, {"--wb=exif"}, {"--wb=graymax"}},
        {{"--wb=graymed"}, {"--wb=graymed"}, {"--wb=graymax"}},
        // Patterns are listed with their values, padded to 16 columns.
        {{"--wb=1.5,1,1.8"}, {"--wb=1.5,1,1.8"}, {"--wb=graymax"}},
        {{"--soft-film=1.5"}, {"--soft-film=1.5"}, {}},
        {{"--embed-original-copy", "--skip-existing", "--same-levels"},
         {"--same-levels", "--skip-existing", "--embed-original-copy"}, {"--embed-original"}},
    };
    for (const listing_case& c : cases) {
        // A file name among the options: options after it still apply.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "missing-file.CR2");
        run_result r = run_lumaweave(args, tmp);
        std::string listing = after_active(r.out);
        size_t end = listing.find("\nInput file");
        listing = listing.substr(0, end == std::string::npos ? listing.size() : end + 1);
        std::string where = "args:";
        for (auto& a : c.args) where += " " + a;
        std::string text = "\n" + listing;
        size_t last = 0;
        for (const std::string& l : c.listed) {
            size_t p = text.find(next_list_line(l));
            EXPECT_NE(p, std::string::npos) << where << " missing " << l << "\n" << listing;
            if (p == std::string::npos) continue;
            EXPECT_GE(p, last) << where << " out of order: " << l;
            last = p;
        }
        for (const std::string& l : c.not_listed)
            EXPECT_EQ(text.find(next_list_line(l)), std::string::npos) << where << " unexpected " << l << "\n" << listing;
    }
}

TEST(Options, ListedLinesAreExact) {
    run_result r = run_lumaweave({"--wb=2,1.5,2", "--soft-film=1.5", "x.CR2"}, make_temp_dir());
    EXPECT_NE(r.out.find("Active options:\n--amaze-edge    : use a temporary demosaic step (AMaZE) followed by "
                         "edge-directed interpolation (default)\n--cs2x2         : apply 2x2 chroma smoothing in noisy "
                         "and aliased areas (default)\n--soft-film=1.5 : bake a soft-film curve"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n--wb=2,1.5,2    : use custom RGB multipliers (default 2,1,2)\n"), std::string::npos) << r.out;
}

struct error_case {
    std::vector<std::string> args;
    std::string message;
};

TEST(Options, ErrorsExitOneWithExactMessage) {
    std::string tmp = make_temp_dir();
    const error_case cases[] = {
        {{"--wb=foo"}, "Error parsing --wb=%f,%f,%f: expected 3 params, got 0\n"},
        {{"--wb=1,2"}, "Error parsing --wb=%f,%f,%f: expected 3 params, got 2\n"},
        {{"--soft-film=abc"}, "Error parsing --soft-film=%f: expected 1 param, got 0\n"},
        {{"--wb="}, "Error parsing --wb=%f,%f,%f: expected 3 params, got 0\n"},
        {{"--soft-film="}, "Error parsing --soft-film=%f: expected 1 param, got 0\n"},
        {{"--soft-film"}, "Unknown option: --soft-film\n"},
        {{"-"}, "Unknown option: -\n"},
        {{"--cs2x2x"}, "Unknown option: --cs2x2x\n"},
        {{"--FAST"}, "Unknown option: --FAST\n"},
        // An error after a file name stops the run before the file is touched.
        {{"input.CR2", "--bogus"}, "Unknown option: --bogus\n"},
    };
    for (const error_case& c : cases) {
        run_result r = run_lumaweave(c.args, tmp);
        EXPECT_EQ(r.status, 1) << c.message;
        ASSERT_EQ(r.out.rfind(banner, 0), 0u);
        // The message is the last thing printed: no listing, no file.
        ASSERT_GE(r.out.size(), c.message.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.message.size()), c.message) << r.out;
        EXPECT_EQ(r.out.find("Active options:"), std::string::npos);
        EXPECT_EQ(r.out.find("Input file"), std::string::npos);
    }
}

TEST(Options, PatternPrefixMatchIgnoresTheRest) {
    // "--wb=" followed by three numbers and trailing text still matches the
    // pattern entry by prefix.
    run_result r = run_lumaweave({"--wb=1,1,1junk"}, make_temp_dir());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n--wb=1,1,1      : use custom"), std::string::npos) << r.out;
}
