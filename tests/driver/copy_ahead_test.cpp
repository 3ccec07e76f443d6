// The metadata copy made beside the stages (into the DNG written in two
// phases) against the copy in the last steps: one thread keeps it there, and
// so does a keeper turned off. The report, the messages, the exit status and
// every file left are the same, for plain, compressed, embedded-original,
// rebuilt and batch conversions, a rejected frame, a diagnostic exit and a
// copy that fails. Real dcraw and exiftool on generated frames; a fake
// exiftool only to make the copy fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct input_frame {
    const char* file;
    std::vector<std::string> generator;  // lumaweave-sample options
};

struct ahead_case {
    const char* name;
    std::vector<input_frame> inputs;
    std::vector<std::string> options;
    // A second run over the DNGs the first left (a rebuild from the
    // embedded original); none when empty.
    std::vector<std::string> second;
    bool failing_copy;
};

void PrintTo(const ahead_case& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> small = {"--width", "400", "--height", "300"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> cr2 = with(small, {"--cr2", "Canon_EOS_5D_Mark_III"});
const std::vector<std::string> gbrg = with(small, {"--gbrg", "--pattern", "dBBd", "--seed", "2"});

const ahead_case cases[] = {
    {"dng_in_place", {{"a.DNG", small}}, {}, {}, false},
    {"cr2", {{"a.CR2", cr2}}, {}, {}, false},
    {"gbrg_exif_white_balance", {{"a.dng", gbrg}}, {"--wb=exif"}, {}, false},
    {"compress", {{"a.CR2", cr2}}, {"--compress"}, {}, false},
    {"embed_original_move", {{"a.CR2", cr2}}, {"--embed-original"}, {}, false},
    {"embed_original_copy_then_rebuild", {{"a.CR2", cr2}}, {"--embed-original-copy"}, {"--mean23"}, false},
    {"batch_same_levels", {{"a.dng", small}, {"b.CR2", cr2}, {"c.dng", gbrg}}, {"--same-levels", "--compress"}, {}, false},
    {"rejected_frame", {{"a.dng", with(small, {"--pattern", "none"})}, {"b.dng", small}}, {}, {}, false},
    {"diagnostic_exit", {{"a.dng", small}}, {"--debug-amaze"}, {}, false},
    {"failing_copy", {{"a.dng", small}, {"b.CR2", cr2}}, {"--embed-original-copy"}, {}, true},
};

// An exiftool whose kept instance fails every metadata copy: a second
// source that does not exist is slipped into the command.
std::string failing_copy_tools() {
    std::string bin = make_temp_dir("fake");
    std::string real = program_path("exiftool");
    write_script(bin + "/exiftool",
                 "#!/bin/sh\ncase \"$1\" in -stay_open) exec sed -u "
                 "'s|^-xmp:subject=Twingain$|-xmp:subject=Twingain\\n-tagsFromFile\\n/nonexistent/source.CR2|' | " +
                     real + " \"$@\";; esac\nexec " + real + " \"$@\"\n");
    return bin;
}

struct outcome {
    std::string dir;
    std::vector<run_result> runs;
};

outcome convert(const ahead_case& c, const std::vector<std::string>& env, const std::string& bin) {
    outcome o;
    o.dir = make_temp_dir("ahead");
    for (const input_frame& in : c.inputs) {
        std::vector<std::string> argv = with({LUMAWEAVE_SAMPLE_BIN, "--no-truth"}, in.generator);
        argv.push_back(o.dir + "/" + in.file);
        run_result r = run_program(argv);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = with({LUMAWEAVE_BIN}, args);
        o.runs.push_back(run_program(argv, o.dir, bin, [&env] {
            for (const std::string& e : env) putenv(strdup(e.c_str()));
        }));
    };
    std::vector<std::string> names;
    for (const input_frame& in : c.inputs) names.push_back(in.file);
    run(with(c.options, names));
    if (!c.second.empty()) {
        std::vector<std::string> dngs;
        for (const std::string& n : folder_entries(o.dir))
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".DNG") == 0) dngs.push_back(n);
        run(with(c.second, dngs));
    }
    return o;
}

class copy_ahead_test : public ::testing::TestWithParam<ahead_case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(have_program("exiftool"));
        ASSERT_TRUE(have_program("dcraw"));
    }
};

}  // namespace

TEST_P(copy_ahead_test, same_as_the_copy_in_the_last_steps) {
    const ahead_case& c = GetParam();
    std::string bin = c.failing_copy ? failing_copy_tools() : "";
    outcome last = convert(c, {"LUMAWEAVE_THREADS=1"}, bin);
    std::vector<outcome> variants = {convert(c, {"LUMAWEAVE_THREADS=3"}, bin)};
    // Runs of their own do not go through the failing keeper.
    if (!c.failing_copy) variants.push_back(convert(c, {"LUMAWEAVE_THREADS=3", "LUMAWEAVE_EXIFTOOL_KEEPER=0"}, bin));
    std::vector<std::string> names = folder_entries(last.dir);
    for (const std::string& n : names) EXPECT_EQ(n.find(".lw-"), std::string::npos) << n << " left behind";
    for (const outcome& v : variants) {
        ASSERT_EQ(v.runs.size(), last.runs.size());
        for (size_t i = 0; i < v.runs.size(); i++) {
            EXPECT_EQ(v.runs[i].status, last.runs[i].status) << "run " << i;
            EXPECT_EQ(masked_report(v.runs[i].out), masked_report(last.runs[i].out)) << "run " << i;
            // A batch's outside programs write their own messages as they
            // run; one file's come in its turn.
            if (c.inputs.size() == 1)
                EXPECT_EQ(masked_report(v.runs[i].err), masked_report(last.runs[i].err)) << "run " << i;
            else
                EXPECT_EQ(sorted_lines(masked_report(v.runs[i].err)), sorted_lines(masked_report(last.runs[i].err))) << "run " << i;
        }
        EXPECT_EQ(folder_entries(v.dir), names);
        for (const std::string& n : names) EXPECT_TRUE(read_file(v.dir + "/" + n) == read_file(last.dir + "/" + n)) << n;
    }
    if (c.failing_copy) {
        EXPECT_NE(last.runs[0].out.find("**WARNING** exiftool couldn't update DNG tag data"), std::string::npos)
            << last.runs[0].out;
        EXPECT_NE(variants[0].runs[0].err.find("/nonexistent/source.CR2"), std::string::npos) << variants[0].runs[0].err;
    }
}

INSTANTIATE_TEST_SUITE_P(Conversions, copy_ahead_test, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<ahead_case>& i) { return std::string(i.param.name); });
