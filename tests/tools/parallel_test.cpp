// scripts/parallel/convert.sh: GNU parallel converts a clip in chunks, on
// this machine or on several "hosts" (an ssh stand-in that runs the remote
// command here, since no other machine is at hand), then the level pass runs
// once; the outputs equal one lumaweave --same-levels run byte for byte.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "many_machines_support.h"

namespace {

using namespace many_machines;

struct parallel_case {
    const char* label;
    std::vector<std::string> parallel_options;  // "@SSH" and "@HOSTS" stand for the stand-ins' paths
    std::vector<std::string> lumaweave_options;
    size_t hosts_used;  // distinct hosts the stand-in ssh saw
};

void PrintTo(const parallel_case& c, std::ostream* os) { *os << c.label; }

class parallel_test : public ::testing::TestWithParam<parallel_case> {};

TEST_P(parallel_test, chunks_and_the_level_pass_equal_one_run) {
    ASSERT_TRUE(have_program("parallel"));
    ASSERT_TRUE(have_program("exiftool"));
    const parallel_case& c = GetParam();
    std::string reference = one_run(c.lumaweave_options);
    std::string dir = make_temp_dir("lwpar");
    make_clip(dir);

    // The stand-in for ssh: drops ssh's options, notes the host and runs the
    // command as the remote shell would. sshd sets SHELL from the account;
    // parallel's remote worker runs the job through $SHELL and silently does
    // nothing without it, so a test run from an environment without SHELL
    // would otherwise convert nothing.
    std::string tools = make_temp_dir("lwparssh");
    write_script(tools + "/ssh", "#!/bin/bash\n"
                                 "while [ $# -gt 0 ]; do case $1 in -l|-p|-o|-i|-F) shift 2;; --) shift; break;;"
                                 " -*) shift;; *) break;; esac; done\n"
                                 "host=$1; shift; [ \"${1:-}\" = -- ] && shift\n"
                                 "echo \"$host\" >>" + tools + "/hosts.log\n"
                                 "export SHELL=/bin/bash\n"
                                 "exec bash -c \"$*\"\n");
    write_file(tools + "/hosts.txt", "h1\nh2\nh3\n");

    std::vector<std::string> argv{"bash", std::string(LUMAWEAVE_SOURCE_DIR) + "/scripts/parallel/convert.sh"};
    for (const std::string& o : c.parallel_options)
        argv.push_back(o == "@SSH" ? tools + "/ssh" : o == "@HOSTS" ? tools + "/hosts.txt" : o);
    argv.push_back("--");
    argv.push_back("LIST");
    argv.insert(argv.end(), c.lumaweave_options.begin(), c.lumaweave_options.end());
    run_result r = run_program(argv, dir, LUMAWEAVE_BUILD_DIR);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nEqualizing levels...\n"), std::string::npos) << r.out;
    expect_same_outputs(dir, reference);

    std::set<std::string> hosts;
    std::istringstream log(read_file(tools + "/hosts.log"));
    for (std::string h; std::getline(log, h);) hosts.insert(h);
    EXPECT_EQ(hosts.size(), c.hosts_used);
}

INSTANTIATE_TEST_SUITE_P(
    Recipes, parallel_test,
    ::testing::Values(parallel_case{"this_machine", {"-j3", "-N2"}, {}, 0},
                      parallel_case{"three_hosts_compressed", {"--ssh", "@SSH", "--slf", "@HOSTS", "-j1", "-N3"},
                                    {"--compress"}, 3}),
    [](const ::testing::TestParamInfo<parallel_case>& info) { return info.param.label; });

// A chunk that fails (a file of the list is missing) leaves every output as
// converted: the level pass does not run, and the script fails.
TEST(parallel_failure, a_failed_chunk_keeps_the_level_pass_from_running) {
    ASSERT_TRUE(have_program("parallel"));
    std::string dir = make_temp_dir("lwparf");
    make_clip(dir, {"f1.dng", "f3.dng", "f5.dng", "f6.dng", "bad.dng", "-f4.dng"});  // "f 2.CR2" missing
    run_result r = run_program({"bash", std::string(LUMAWEAVE_SOURCE_DIR) + "/scripts/parallel/convert.sh", "-j2",
                                "-N2", "--", "LIST"},
                               dir, LUMAWEAVE_BUILD_DIR);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out.find("Equalizing levels"), std::string::npos) << r.out;
    // Each output is the file converted alone.
    for (const char* name : {"f1.dng", "f6.dng"}) {
        SCOPED_TRACE(name);
        std::string alone = make_temp_dir("lwparalone");
        make_clip(alone, {name});
        ASSERT_EQ(run_lumaweave({name}, alone).status, 0);
        EXPECT_TRUE(read_file(dir + "/" + output_of(name)) == read_file(alone + "/" + output_of(name)));
    }
}

}  // namespace
