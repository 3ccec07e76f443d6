// The soft-film curve is baked with the multipliers that the same run's white
// balance chose: its report matches the AsShotNeutral written to the file,
// whichever way the balance was found. (With --wb=exif the camera's values
// arrive only after the curve, which then uses the provisional multipliers.)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct wb_case {
    const char* wb_option;  // empty: the default gray max
    const char* frame_seed;
    const char* scene;
};

class SoftFilmWb : public ::testing::TestWithParam<wb_case> {};

TEST_P(SoftFilmWb, BakedMultipliersAreTheChosenOnes) {
    ASSERT_TRUE(have_program("exiftool"));
    ASSERT_TRUE(have_program("dcraw"));
    const wb_case& c = GetParam();
    std::string dir = make_temp_dir("lw-softfilm-wb");
    run_result made = run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "614", "--height", "406", "--seed",
                                   c.frame_seed, "--scene", c.scene, dir + "/a.CR2"});
    ASSERT_EQ(made.status, 0) << made.err;

    std::vector<std::string> args{"--soft-film=1.5"};
    if (c.wb_option[0]) args.push_back(c.wb_option);
    args.push_back("a.CR2");
    run_result r = run_lumaweave(args, dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Multipliers are the reciprocals of the neutral, green 1.
    std::vector<std::string> tags = exiftool_tags(dir + "/a.DNG", {"AsShotNeutral"});
    double n0 = 0, n1 = 0, n2 = 0;
    ASSERT_EQ(sscanf(tags[0].c_str(), "%lf %lf %lf", &n0, &n1, &n2), 3) << tags[0];
    ASSERT_GT(n0, 0);
    ASSERT_GT(n2, 0);
    char expected[200];
    snprintf(expected, sizeof expected, "Soft-film curve : +1.50 EV baked at WB %.2f 1.00 %.2f\n", n1 / n0, n1 / n2);
    EXPECT_NE(r.out.find(expected), std::string::npos) << "expected " << expected << "in\n" << r.out;
    // The balance is not the one the curve would see before any choice.
    EXPECT_EQ(r.out.find("baked at WB 2.00 1.00 2.00"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(EveryWbForm, SoftFilmWb,
                         ::testing::Values(wb_case{"", "1", "mixed"}, wb_case{"--wb=graymed", "4", "colors"},
                                           wb_case{"--wb=3,1.5,2.4", "2", "edges"},
                                           wb_case{"--wb=graymax", "3", "patches"}));

}  // namespace
