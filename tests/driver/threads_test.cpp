// The conversion does not depend on the thread count: generated frames
// (every line pattern, both Bayer phases, sizes that are not multiples of
// the tile or block sizes, odd borders) converted with the options that
// switch stages on and off, with LUMAWEAVE_THREADS = 1, 2, 3 and 8, give the
// same bytes in every output file and the same report (the demosaic's
// processor-time line masked), with nothing else left in the folder. A
// batch with a rejected file keeps its report order.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "framegen.h"
#include "support/test_support.h"

namespace {

struct frame_spec {
    const char* pattern;
    int gbrg;
    int width, height, left, top;
    double ev;
    framegen_scene scene;
    uint64_t seed;
};

struct threads_case {
    const char* name;
    std::vector<std::string> options;
    std::vector<frame_spec> frames;  // converted in one run, in this order
};

// The time the demosaic took varies from run to run; everything else of the
// report must not.
std::string mask_timing(const std::string& out) {
    std::string masked;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size() - 1;
        std::string line = out.substr(start, end - start + 1);
        if (line.rfind("Amaze took ", 0) == 0) line = "Amaze took <time>\n";
        masked += line;
        start = end + 1;
    }
    return masked;
}

struct run_record {
    run_result run;
    std::vector<std::string> entries;
    std::vector<std::string> contents;
};


void PrintTo(const threads_case& c, std::ostream* os) { *os << c.name; }

class ThreadCountTest : public testing::TestWithParam<threads_case> {};

TEST_P(ThreadCountTest, SameBytesForAnyThreadCount) {
    const threads_case& c = GetParam();
    std::string source = make_temp_dir("lwthr");
    std::vector<std::string> names;
    for (size_t f = 0; f < c.frames.size(); f++) {
        const frame_spec& s = c.frames[f];
        framegen_params p = framegen_default_params();
        p.pattern = s.pattern;
        p.gbrg = s.gbrg;
        p.width = s.width;
        p.height = s.height;
        p.left = s.left;
        p.top = s.top;
        p.ev = s.ev;
        p.scene = s.scene;
        p.seed = s.seed;
        std::string name = "frame" + std::to_string(f) + ".dng";
        ASSERT_TRUE(framegen_write_dng((source + "/" + name).c_str(), &p, nullptr)) << name;
        names.push_back(name);
    }

    std::vector<std::string> args = c.options;
    args.insert(args.end(), names.begin(), names.end());
    const int thread_counts[] = {1, 2, 3, 8};
    std::vector<run_record> runs;
    for (int threads : thread_counts) {
        std::string dir = make_temp_dir("lwthr");
        for (const std::string& name : names) write_file(dir + "/" + name, read_file(source + "/" + name));
        setenv("LUMAWEAVE_THREADS", std::to_string(threads).c_str(), 1);
        run_record r;
        r.run = run_lumaweave(args, dir);
        unsetenv("LUMAWEAVE_THREADS");
        ASSERT_EQ(r.run.status, 0) << threads << " threads\n" << r.run.out << r.run.err;
        r.entries = folder_entries(dir);
        for (const std::string& e : r.entries) r.contents.push_back(read_file(dir + "/" + e));
        runs.push_back(r);
    }

    // Every interlaced frame was converted (not rejected), so the comparison
    // means something.
    for (size_t f = 0; f < names.size(); f++)
        if (std::string(c.frames[f].pattern) != "none") {
            ASSERT_NE(runs[0].run.out.find("Output file     : frame" + std::to_string(f) + ".DNG"), std::string::npos)
                << runs[0].run.out;
        }
    for (size_t t = 1; t < runs.size(); t++) {
        SCOPED_TRACE(testing::Message() << thread_counts[t] << " threads against 1");
        EXPECT_EQ(mask_timing(runs[t].run.out), mask_timing(runs[0].run.out));
        EXPECT_EQ(runs[t].run.err, runs[0].run.err);
        ASSERT_EQ(runs[t].entries, runs[0].entries);
        for (size_t e = 0; e < runs[0].entries.size(); e++)
            EXPECT_TRUE(runs[t].contents[e] == runs[0].contents[e]) << runs[0].entries[e] << " differs";
    }
}

// Sizes: 586 x 394 with a 71-column, 25-row border leaves an odd active area
// that no tile, block or line-phase period divides.
const threads_case cases[] = {
    {"BBdd_rggb_default", {}, {{"BBdd", 0, 586, 394, 71, 25, 3, framegen_scene_mixed, 1}}},
    {"dBBd_gbrg_default", {}, {{"dBBd", 1, 586, 394, 72, 25, 3, framegen_scene_mixed, 2}}},
    {"ddBB_rggb_fast", {"--fast"}, {{"ddBB", 0, 586, 394, 71, 24, 4, framegen_scene_edges, 3}}},
    {"BddB_gbrg_mean23", {"--mean23"}, {{"BddB", 1, 586, 394, 71, 25, 2, framegen_scene_mixed, 4}}},
    {"BBdd_gbrg_no_fullres_no_cs", {"--no-fullres", "--no-cs"}, {{"BBdd", 1, 586, 394, 72, 24, 3, framegen_scene_mixed, 5}}},
    {"really_bad_pix_cs5x5", {"--really-bad-pix", "--cs5x5"}, {{"BBdd", 1, 586, 394, 71, 25, 3, framegen_scene_edges, 6}}},
    {"black_bad_pix_cs3x3", {"--black-bad-pix", "--cs3x3"}, {{"dBBd", 0, 586, 394, 71, 25, 3, framegen_scene_mixed, 7}}},
    {"no_bad_pix_no_stripe_fix", {"--no-bad-pix", "--no-stripe-fix"}, {{"ddBB", 1, 586, 394, 72, 25, 3, framegen_scene_mixed, 8}}},
    {"soft_film", {"--soft-film=1.5", "--wb=2,1,2"}, {{"BddB", 0, 586, 394, 71, 25, 3, framegen_scene_gradient, 9}}},
    {"same_levels_batch",
     {"--same-levels"},
     {{"BBdd", 0, 586, 394, 71, 25, 3, framegen_scene_mixed, 10},
      {"dBBd", 1, 522, 330, 72, 25, 2, framegen_scene_patches, 11},
      {"none", 0, 522, 330, 72, 24, 0, framegen_scene_mixed, 13},
      {"ddBB", 0, 586, 394, 71, 24, 4, framegen_scene_colors, 12}}},
};

INSTANTIATE_TEST_SUITE_P(Conversions, ThreadCountTest, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<threads_case>& info) { return std::string(info.param.name); });

}  // namespace
