// A file's output depends on the file and the options alone: converted as
// any file of a batch (after frames of other sizes, a rejected frame, other
// file kinds, frames of other levels) it is byte for byte the file converted
// alone. Real dcraw and exiftool on generated frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct frame_spec {
    std::string name;
    std::vector<std::string> generator;
    bool converted;  // false: not interlaced, rejected
};

const std::vector<frame_spec> frames = {
    {"a.dng", {"--seed", "11", "--width", "300", "--height", "220", "--ev", "2"}, true},
    {"b.CR2", {"--seed", "12", "--width", "262", "--height", "198", "--gbrg", "--scene", "colors"}, true},
    {"bad.dng", {"--seed", "13", "--width", "200", "--height", "160", "--pattern", "none"}, false},
    {"c.dng", {"--seed", "14", "--width", "344", "--height", "250", "--scene", "gradient", "--ev", "4"}, true},
    {"d.dng", {"--seed", "15", "--width", "300", "--height", "220", "--pattern", "dBBd"}, true},
    // Other levels than the frames before them on either lane: a table built
    // for an earlier frame must not be read as theirs.
    {"e.dng", {"--seed", "16", "--width", "300", "--height", "220", "--black", "1800"}, true},
    {"f.dng", {"--seed", "17", "--width", "300", "--height", "220", "--clip-dark", "14000", "--clip-bright", "13800"}, true},
};

void make_frames(const std::string& dir) {
    for (const frame_spec& f : frames) {
        std::vector<std::string> argv{LUMAWEAVE_SAMPLE_BIN, "--no-truth"};
        argv.insert(argv.end(), f.generator.begin(), f.generator.end());
        argv.push_back(dir + "/" + f.name);
        run_result r = run_program(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }
}

std::string output_of(const std::string& name) { return name.substr(0, name.size() - 3) + "DNG"; }

struct batch_case {
    const char* label;
    std::vector<std::string> options;
    const char* threads;  // LUMAWEAVE_THREADS
    const char* plot;     // a diagnostic script the last file leaves behind, or null
};

void PrintTo(const batch_case& c, std::ostream* os) { *os << c.label; }

class batch_position_test : public ::testing::TestWithParam<batch_case> {};

TEST_P(batch_position_test, later_files_equal_the_file_converted_alone) {
    const batch_case& c = GetParam();
    // The plots are not looked at; a stand-in octave keeps them from
    // waiting for a window.
    std::string tools = make_temp_dir("lwbposoct");
    write_script(tools + "/octave", "#!/bin/sh\nexit 0\n");
    std::string batch_dir = make_temp_dir("lwbpos");
    make_frames(batch_dir);
    std::vector<std::string> argv{"/usr/bin/env", std::string("LUMAWEAVE_THREADS=") + c.threads, LUMAWEAVE_BIN};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    for (const frame_spec& f : frames) argv.push_back(f.name);
    run_result batch = run_program(argv, batch_dir, tools);
    ASSERT_EQ(batch.status, 0) << batch.out << batch.err;

    for (const frame_spec& f : frames) {
        SCOPED_TRACE(f.name);
        if (!f.converted) {
            EXPECT_FALSE(file_exists(batch_dir + "/" + output_of(f.name)));
            continue;
        }
        std::string alone_dir = make_temp_dir("lwbone");
        make_frames(alone_dir);
        std::vector<std::string> one{"/usr/bin/env", std::string("LUMAWEAVE_THREADS=") + c.threads, LUMAWEAVE_BIN};
        one.insert(one.end(), c.options.begin(), c.options.end());
        one.push_back(f.name);
        run_result r = run_program(one, alone_dir, tools);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string alone = read_file(alone_dir + "/" + output_of(f.name));
        ASSERT_FALSE(alone.empty());
        EXPECT_TRUE(read_file(batch_dir + "/" + output_of(f.name)) == alone);
        if (c.plot && &f == &frames.back()) {
            std::string plot = read_file(alone_dir + "/" + c.plot);
            ASSERT_FALSE(plot.empty());
            EXPECT_TRUE(read_file(batch_dir + "/" + c.plot) == plot);
        }
    }
}

// The dither is drawn by the final conversion, with a soft-film curve by the
// curve as well, and the exposure plot jitters its points with it and picks
// them with rand(); with one thread the files run strictly in turn, with
// several they overlap.
INSTANTIATE_TEST_SUITE_P(Batches, batch_position_test,
                         ::testing::Values(batch_case{"default", {}, "4", nullptr},
                                           batch_case{"one_thread", {}, "1", nullptr},
                                           batch_case{"soft_film_mean23", {"--soft-film=1.5", "--mean23"}, "3", nullptr},
                                           batch_case{"iso_curve_plot", {"--iso-curve", "--fast"}, "2", "iso-curve.m"}),
                         [](const ::testing::TestParamInfo<batch_case>& info) { return info.param.label; });

}  // namespace
