// lumaweave-levels over outputs converted in several runs gives the files
// and the report lines of one lumaweave --same-levels run over all of them:
// any split, either order of its arguments, run once or twice, with a
// rejected frame and a missing file in the list, plain, compressed and with
// the original embedded. Real dcraw and exiftool on generated frames whose
// levels differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Frames whose outputs have different white - black ranges (clipping
// levels, black levels and exposure ratios differ), and one that is not
// interlaced.
const std::vector<std::pair<std::string, std::vector<std::string>>> frames = {
    {"f1.dng", {"--seed", "1", "--ev", "2"}},
    {"f2.dng", {"--seed", "2", "--ev", "3", "--black", "2000"}},
    {"f3.dng", {"--seed", "3", "--ev", "4", "--clip-dark", "12000"}},
    {"f4.dng", {"--seed", "4", "--scene", "gradient", "--ev", "3", "--clip-bright", "13000"}},
    {"f5.dng", {"--seed", "5", "--gbrg", "--scene", "colors", "--clip-dark", "15000"}},
    {"bad.dng", {"--seed", "6", "--pattern", "none"}},
};
const std::vector<std::string> outputs = {"f1.DNG", "f2.DNG", "f3.DNG", "f4.DNG", "f5.DNG"};

void make_frames(const std::string& dir) {
    for (const auto& f : frames) {
        std::vector<std::string> argv{LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "256", "--height", "192"};
        argv.insert(argv.end(), f.second.begin(), f.second.end());
        argv.push_back(dir + "/" + f.first);
        ASSERT_EQ(run_program(argv).status, 0);
    }
}

run_result convert(const std::string& dir, const std::vector<std::string>& options,
                   const std::vector<std::string>& files) {
    std::vector<std::string> args = options;
    args.insert(args.end(), files.begin(), files.end());
    return run_lumaweave(args, dir);
}

run_result levels(const std::string& dir, const std::vector<std::string>& args, const std::string& extra_path = "") {
    std::vector<std::string> argv{LUMAWEAVE_LEVELS_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir, extra_path);
}

// The report from the "Equalizing levels..." line on.
std::string equalizing_part(const std::string& out) {
    size_t at = out.find("\nEqualizing levels...\n");
    return at == std::string::npos ? "" : out.substr(at);
}

// Black and white level of each file through exiftool.
std::vector<std::pair<int, int>> levels_of(const std::string& dir, const std::vector<std::string>& names) {
    std::vector<std::pair<int, int>> v;
    for (const std::string& n : names) {
        std::vector<std::string> t = exiftool_tags(dir + "/" + n, {"SubIFD:BlackLevel", "SubIFD:WhiteLevel"});
        v.push_back({atoi(t[0].c_str()), atoi(t[1].c_str())});
    }
    return v;
}

struct levels_case {
    const char* label;
    std::vector<std::string> options;
};

void PrintTo(const levels_case& c, std::ostream* os) { *os << c.label; }

class level_pass_test : public ::testing::TestWithParam<levels_case> {};

TEST_P(level_pass_test, shards_and_the_level_pass_equal_one_same_levels_run) {
    ASSERT_TRUE(have_program("exiftool"));
    const std::vector<std::string>& options = GetParam().options;
    std::string one = make_temp_dir("lwlone"), shards = make_temp_dir("lwlsh");
    make_frames(one);
    make_frames(shards);
    std::string bad_input = read_file(shards + "/bad.dng");

    std::vector<std::string> one_options = options;
    one_options.push_back("--same-levels");
    run_result whole = convert(one, one_options, {"f1.dng", "f2.dng", "bad.dng", "f3.dng", "missing.dng", "f4.dng",
                                                   "f5.dng"});
    ASSERT_EQ(whole.status, 2) << whole.out << whole.err;  // the missing file
    std::string expected_report = equalizing_part(whole.out);
    ASSERT_FALSE(expected_report.empty()) << whole.out;

    // Two shards, in another order than the clip's, the rejected frame in one.
    ASSERT_EQ(convert(shards, options, {"f4.dng", "f2.dng"}).status, 0);
    ASSERT_EQ(convert(shards, options, {"f5.dng", "bad.dng", "f1.dng", "f3.dng"}).status, 0);
    ASSERT_FALSE(file_exists(shards + "/bad.DNG"));

    // The target by hand: the range at index floor(8 * 5 / 9) - 1 = 3 of the
    // sorted ranges of the five outputs.
    std::vector<std::pair<int, int>> before = levels_of(shards, outputs);
    std::vector<int> ranges;
    for (auto& l : before) ranges.push_back(l.second - l.first);
    std::sort(ranges.begin(), ranges.end());
    ASSERT_LT(ranges.front(), ranges.back());  // the frames really differ
    int target = ranges[3];

    const std::vector<std::string> forward = {"f1.DNG", "f2.DNG", "bad.dng", "f3.DNG", "missing.DNG", "f4.DNG",
                                              "f5.DNG"};
    std::vector<std::string> backward(forward.rbegin(), forward.rend());
    for (const auto& order : {forward, backward, forward}) {
        run_result r = levels(shards, order);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Failed: bad.dng: is not a DNG written by lumaweave\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Failed: missing.DNG: File not found\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("2 files failed\n"), std::string::npos) << r.err;
        if (order == forward) {
            EXPECT_EQ(r.out, expected_report);
        } else {
            std::vector<std::string> got = split_lines(r.out), want = split_lines(expected_report);
            ASSERT_EQ(got.size(), want.size()) << r.out;
            ASSERT_GE(want.size(), 2u);
            EXPECT_EQ(got[1], want[1]);  // "Equalizing levels..."
            std::reverse(want.begin() + 2, want.end());
            EXPECT_EQ(got, want);
        }
        for (const std::string& o : outputs) {
            SCOPED_TRACE(o);
            EXPECT_TRUE(read_file(shards + "/" + o) == read_file(one + "/" + o));
        }
        std::vector<std::pair<int, int>> after = levels_of(shards, outputs);
        for (size_t i = 0; i < after.size(); i++) {
            EXPECT_EQ(after[i].first, before[i].first);
            EXPECT_EQ(after[i].second - after[i].first, target);
        }
        EXPECT_TRUE(read_file(shards + "/bad.dng") == bad_input);
        EXPECT_FALSE(file_exists(shards + "/missing.DNG"));
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, level_pass_test,
                         ::testing::Values(levels_case{"plain", {}}, levels_case{"compress", {"--compress"}},
                                           levels_case{"embed_original_copy", {"--embed-original-copy"}}),
                         [](const ::testing::TestParamInfo<levels_case>& info) { return info.param.label; });

class level_pass_edges : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("lwledge");
        make_frames(dir);
        ASSERT_EQ(convert(dir, {}, {"f1.dng", "f2.dng", "f3.dng"}).status, 0);
        for (const char* f : {"f1.DNG", "f2.DNG", "f3.DNG"}) before.push_back(read_file(dir + "/" + f));
    }
    bool untouched() {
        return read_file(dir + "/f1.DNG") == before[0] && read_file(dir + "/f2.DNG") == before[1] &&
               read_file(dir + "/f3.DNG") == before[2];
    }
    std::string dir;
    std::vector<std::string> before;
};

// One usable file: nothing to equalise, nothing printed, nothing rewritten;
// the refused file still makes the status 2.
TEST_F(level_pass_edges, one_file_rewrites_nothing) {
    run_result alone = levels(dir, {"f1.DNG"});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err, "");
    run_result with_refused = levels(dir, {"f1.dng", "f1.DNG"});
    EXPECT_EQ(with_refused.status, 2);
    EXPECT_EQ(with_refused.out, "");
    EXPECT_EQ(with_refused.err, "Failed: f1.dng: is not a DNG written by lumaweave\n1 file failed\n");
    EXPECT_TRUE(untouched());
}

// A file named twice (under two spellings) counts once: the result is that
// of the files named once each.
TEST_F(level_pass_edges, a_file_named_twice_counts_once) {
    std::string list = dir + "/list.txt";
    write_file(list, "f2.DNG\n\nf3.DNG\nf4.DNG\nbad.DNG\n");  // f4 and bad have no output
    run_result twice = levels(dir, {"f1.DNG", "./f1.DNG", "--skip-missing", "--files-from=" + list});
    EXPECT_EQ(twice.status, 0) << twice.err;
    EXPECT_EQ(twice.err, "./f1.DNG: named again, counted once\n");
    std::string twice_files = read_file(dir + "/f1.DNG") + read_file(dir + "/f2.DNG") + read_file(dir + "/f3.DNG");

    std::string other = make_temp_dir("lwledge2");
    make_frames(other);
    ASSERT_EQ(convert(other, {}, {"f1.dng", "f2.dng", "f3.dng"}).status, 0);
    run_result once = levels(other, {"f1.DNG", "f2.DNG", "f3.DNG"});
    EXPECT_EQ(once.status, 0);
    EXPECT_EQ(once.out, twice.out);
    EXPECT_TRUE(read_file(other + "/f1.DNG") + read_file(other + "/f2.DNG") + read_file(other + "/f3.DNG") ==
                twice_files);
}

// A NUL-separated list (find -print0), with --null after the list it
// applies to: the same result as the names given one by one, in that order.
TEST_F(level_pass_edges, a_nul_separated_list_reads_as_the_names) {
    std::string list = dir + "/list0";
    write_file(list, std::string("f2.DNG\0f3.DNG\0", 14));
    run_result listed = levels(dir, {"--files-from=" + list, "--null", "f1.DNG"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");

    std::string other = make_temp_dir("lwlnul");
    make_frames(other);
    ASSERT_EQ(convert(other, {}, {"f1.dng", "f2.dng", "f3.dng"}).status, 0);
    run_result named = levels(other, {"f2.DNG", "f3.DNG", "f1.DNG"});
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(listed.out, named.out);
    ASSERT_NE(named.out.find("f3.DNG"), std::string::npos);
    for (const char* f : {"f1.DNG", "f2.DNG", "f3.DNG"}) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(read_file(dir + "/" + f) == read_file(other + "/" + f));
    }
}

// Without exiftool no WhiteLevel can be rewritten: each file is warned
// about and named, and the status says the clip is not equalised.
TEST_F(level_pass_edges, rewrites_that_fail_are_named_and_fail_the_run) {
    std::string empty = make_temp_dir("lwlnopath");
    std::vector<std::string> argv{"/usr/bin/env", "PATH=" + empty, LUMAWEAVE_LEVELS_BIN, "f1.DNG", "f2.DNG"};
    run_result r = run_program(argv, dir);
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> out = split_lines(r.out);
    EXPECT_EQ(std::count(out.begin(), out.end(), "**WARNING** exiftool couldn't update white level"), 2) << r.out;
    EXPECT_NE(r.err.find("Failed: f1.DNG: could not rewrite its WhiteLevel\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed: f2.DNG: could not rewrite its WhiteLevel\n"), std::string::npos) << r.err;
    EXPECT_TRUE(untouched());
}

TEST_F(level_pass_edges, options_help_and_version) {
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out_start, err_start;
    };
    const row rows[] = {
        {{"--help"}, 0, "Usage: lumaweave-levels [OPTIONS] DNG...\n", ""},
        {{"-h"}, 0, "Usage: lumaweave-levels [OPTIONS] DNG...\n", ""},
        {{"--version"}, 0, "lumaweave-levels 1.0.0", ""},
        {{}, 0, "Usage: lumaweave-levels [OPTIONS] DNG...\n", ""},
        {{"--no-such", "f1.DNG", "f2.DNG"}, 1, "", "lumaweave-levels: unknown option --no-such\n"},
        {{"--files-from=nolist.txt", "f1.DNG", "f2.DNG"}, 1, "",
         "lumaweave-levels: cannot read the list nolist.txt (No such file or directory)\n"},
        {{"--", "-f1.DNG"}, 2, "", "Failed: -f1.DNG: File not found\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args.empty() ? "(none)" : r.args[0]);
        run_result got = levels(dir, r.args);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.out.substr(0, r.out_start.size()), r.out_start);
        EXPECT_EQ(got.err.substr(0, r.err_start.size()), r.err_start);
        if (r.out_start.empty()) {
            EXPECT_EQ(got.out, "");
        }
    }
    EXPECT_TRUE(untouched());
}

}  // namespace
