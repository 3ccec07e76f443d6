// Shared by the tests of the many-machines recipes: a small clip of
// generated frames whose levels differ (one not interlaced, one name with a
// space, one starting with '-'), its file list, and the one-run
// --same-levels conversion every recipe must equal byte for byte.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace many_machines {

struct clip_frame {
    std::string name;
    std::vector<std::string> generator;
    bool converted;
};

inline const std::vector<clip_frame>& clip() {
    static const std::vector<clip_frame> frames = {
        {"f1.dng", {"--seed", "1", "--ev", "2"}, true},
        {"f 2.CR2", {"--seed", "2", "--ev", "3", "--black", "2000"}, true},
        {"f3.dng", {"--seed", "3", "--ev", "4", "--clip-dark", "12000"}, true},
        {"bad.dng", {"--seed", "6", "--pattern", "none"}, false},
        {"-f4.dng", {"--seed", "4", "--scene", "gradient", "--ev", "3", "--clip-bright", "13000"}, true},
        {"f5.dng", {"--seed", "5", "--gbrg", "--scene", "colors", "--clip-dark", "15000"}, true},
        {"f6.dng", {"--seed", "7", "--pattern", "dBBd", "--ev", "2.5"}, true},
    };
    return frames;
}

inline std::string output_of(const std::string& name) { return name.substr(0, name.size() - 3) + "DNG"; }

// Writes the frames (all, or those named in only) and LIST into dir.
inline void make_clip(const std::string& dir, const std::vector<std::string>& only = {}) {
    std::string list;
    for (const clip_frame& f : clip()) {
        list += f.name + "\n";
        bool wanted = only.empty();
        for (const std::string& o : only) wanted = wanted || o == f.name;
        if (!wanted) continue;
        std::vector<std::string> argv{LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "256", "--height", "192"};
        argv.insert(argv.end(), f.generator.begin(), f.generator.end());
        argv.push_back(dir + "/" + f.name);
        ASSERT_EQ(run_program(argv).status, 0);
    }
    write_file(dir + "/LIST", list);
}

// The whole clip converted by one lumaweave --same-levels run.
inline std::string one_run(const std::vector<std::string>& options) {
    std::string dir = make_temp_dir("lwmmone");
    make_clip(dir);
    std::vector<std::string> args = options;
    args.push_back("--same-levels");
    for (const clip_frame& f : clip()) args.push_back(f.name[0] == '-' ? "./" + f.name : f.name);
    run_result r = run_lumaweave(args, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nEqualizing levels...\n"), std::string::npos);
    return dir;
}

// Every output of dir equals the one-run output; rejected frames have none;
// the inputs are intact.
inline void expect_same_outputs(const std::string& dir, const std::string& reference) {
    std::string fresh = make_temp_dir("lwmmfresh");
    make_clip(fresh);
    for (const clip_frame& f : clip()) {
        SCOPED_TRACE(f.name);
        std::string out = output_of(f.name);
        EXPECT_EQ(file_exists(dir + "/" + out), f.converted);
        if (f.converted) {
            std::string want = read_file(reference + "/" + out);
            ASSERT_FALSE(want.empty());
            EXPECT_TRUE(read_file(dir + "/" + out) == want);
        }
        EXPECT_TRUE(read_file(dir + "/" + f.name) == read_file(fresh + "/" + f.name));
    }
}

}  // namespace many_machines
