// Two runs handed the same files at the same time (two shards of a clip that
// overlap by mistake, or a re-run over a shard still being converted): every
// output is one run's complete file or the other's, never a mix and never a
// truncated file; the inputs are intact and no temporary file is left. The
// runs use different options, so that whose file an output is shows. A run
// may also find a file busy with the other run and fail it; that is fine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace {

const std::vector<std::pair<std::string, std::vector<std::string>>> frames = {
    {"a.dng", {"--seed", "21", "--width", "900", "--height", "620"}},
    {"b.dng", {"--seed", "22", "--width", "860", "--height", "600", "--gbrg", "--ev", "2"}},
    {"c.dng", {"--seed", "23", "--width", "880", "--height", "640", "--scene", "gradient"}},
};
const std::vector<std::string> run_a = {"--mean23"};
const std::vector<std::string> run_b = {"--compress", "--no-cs"};

void make_frames(const std::string& dir) {
    for (const auto& f : frames) {
        std::vector<std::string> argv{LUMAWEAVE_SAMPLE_BIN, "--no-truth"};
        argv.insert(argv.end(), f.second.begin(), f.second.end());
        argv.push_back(dir + "/" + f.first);
        ASSERT_EQ(run_program(argv).status, 0);
    }
}

std::string output_of(const std::string& name) { return name.substr(0, name.size() - 3) + "DNG"; }

std::vector<std::string> with_files(std::vector<std::string> options, bool reversed) {
    std::vector<std::string> names;
    for (const auto& f : frames) names.push_back(f.first);
    if (reversed) std::reverse(names.begin(), names.end());
    options.insert(options.end(), names.begin(), names.end());
    return options;
}

// Each file converted by one run alone, with the given options.
std::string reference(const std::vector<std::string>& options) {
    std::string dir = make_temp_dir("lwconref");
    make_frames(dir);
    run_result r = run_lumaweave(with_files(options, false), dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return dir;
}

TEST(concurrent_runs, every_output_is_one_runs_whole_file) {
    ASSERT_TRUE(have_program("exiftool"));
    std::string ref_a = reference(run_a), ref_b = reference(run_b);
    std::string dir = make_temp_dir("lwconc"), inputs = make_temp_dir("lwconin");
    make_frames(dir);
    make_frames(inputs);

    // Three rounds: into an empty folder, then over the outputs the last
    // round left (a re-run), the second run once in the other order.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        run_result ra, rb;
        std::thread ta([&] { ra = run_lumaweave(with_files(run_a, false), dir); });
        std::thread tb([&] { rb = run_lumaweave(with_files(run_b, round == 2), dir); });
        ta.join();
        tb.join();
        for (const run_result* r : {&ra, &rb}) {
            // Converted, or a file found busy with the other run.
            EXPECT_TRUE(r->status == 0 || (r->status == 2 && r->err.find("Busy") != std::string::npos))
                << r->status << "\n" << r->out << r->err;
        }
        for (const auto& f : frames) {
            SCOPED_TRACE(f.first);
            std::string out = read_file(dir + "/" + output_of(f.first));
            bool whole_a = out == read_file(ref_a + "/" + output_of(f.first));
            bool whole_b = out == read_file(ref_b + "/" + output_of(f.first));
            EXPECT_TRUE(whole_a || whole_b) << "size " << out.size();
            EXPECT_TRUE(read_file(dir + "/" + f.first) == read_file(inputs + "/" + f.first));
        }
        std::vector<std::string> expected;
        for (const auto& f : frames) {
            expected.push_back(output_of(f.first));
            expected.push_back(f.first);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folder_entries(dir), expected);
    }
}

// Two inputs of one output name, X.CR2 moved into X.DNG by one run while
// another converts X.dng: whichever finishes last, the raw file survives,
// as a file or inside X.DNG. Each order of the runs' ends is tried a few
// times; the second run's conversion is refused once it finds the only
// copy of the original in the output.
TEST(concurrent_runs, an_original_moved_in_by_one_run_survives_the_other) {
    ASSERT_TRUE(have_program("exiftool"));
    std::string dir = make_temp_dir("lwconorig");
    ASSERT_EQ(run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--seed", "31", "--width", "900", "--height", "620",
                           "--cr2", "EOS 5D Mark III", dir + "/orig.CR2"})
                  .status,
              0);
    ASSERT_EQ(run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--seed", "32", dir + "/other.dng"}).status, 0);
    const std::string original = read_file(dir + "/orig.CR2");
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        for (const char* f : {"X.CR2", "X.dng", "X.DNG"}) unlink((dir + "/" + f).c_str());
        write_file(dir + "/X.CR2", original);
        write_file(dir + "/X.dng", read_file(dir + "/other.dng"));
        run_result ra, rb;
        // The rounds alternate which run starts first.
        std::function<void()> a = [&] { ra = run_lumaweave({"--embed-original", "X.CR2"}, dir); };
        std::function<void()> b = [&] { rb = run_lumaweave({"X.dng"}, dir); };
        std::thread first(round % 2 ? a : b);
        std::thread second(round % 2 ? b : a);
        first.join();
        second.join();
        bool as_file = file_exists(dir + "/X.CR2") && read_file(dir + "/X.CR2") == original;
        bool inside = run_program({"exiftool", "-b", "-OriginalRawFileData", dir + "/X.DNG"}).out == original;
        EXPECT_TRUE(as_file || inside) << ra.out << ra.err << rb.out << rb.err;
    }
}

}  // namespace
