// A run stopped by a signal, and two runs over the same files: the built
// program with the real dcraw and exiftool on generated frames. The folder
// is checked afterwards: no temporaries, every input intact (or, moved into
// its DNG, found there byte for byte), every output complete or absent.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "dng/dng_pack.h"
#include "support/test_support.h"

namespace {

void make_frame(const std::string& path, int seed) {
    run_result r = run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "720", "--height", "480", "--seed",
                                std::to_string(seed), path});
    ASSERT_EQ(r.status, 0) << r.err;
}

bool contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

std::string embedded_original(const std::string& dng) {
    return run_program({"exiftool", "-OriginalRawFileData", "-b", "--", dng}).out;
}

// A started lumaweave whose report goes into files of a folder of their own.
struct started_run {
    pid_t pid = -1;
    std::string out_file, err_file;
};

started_run start_lumaweave(const std::vector<std::string>& args, const std::string& cwd,
                            const std::vector<std::string>& env = {}) {
    started_run s;
    const std::string logs = make_temp_dir("lwstoplog");
    s.out_file = logs + "/out";
    s.err_file = logs + "/err";
    std::vector<std::string> argv{LUMAWEAVE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    s.pid = fork();
    if (s.pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int out = open(s.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(s.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    return s;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits (without a time limit: the run is sure to get there) until an entry
// of the folder matches, or the run has ended; true when it matched first.
bool wait_for_entry(const std::string& dir, pid_t pid, const std::string& part) {
    for (;;) {
        for (const std::string& e : folder_entries(dir))
            if (contains(e, part)) return true;
        int status;
        if (waitpid(pid, &status, WNOHANG | WNOWAIT) == pid) return false;
        usleep(500);
    }
}

// A DNG as a reader finds it: raw samples of the generated size, and the
// metadata the conversion copies into it.
void expect_complete_output(const std::string& dng) {
    std::string bytes = read_file(dng);
    std::vector<uint16_t> samples;
    int w = 0, h = 0;
    char why[256] = "";
    EXPECT_TRUE(dng_read_cfa((const uint8_t*)bytes.data(), bytes.size(), &samples, &w, &h, why, sizeof why)) << dng
                                                                                                              << why;
    EXPECT_EQ(w, 720) << dng;
    EXPECT_EQ(h, 480) << dng;
    EXPECT_EQ(exiftool_tags(dng, {"XMP:Subject"})[0], "Twingain") << dng;
}

struct stop_case {
    int sig;
    std::vector<std::string> options;
    const char* moment;  // part of a folder entry that appears during the run
};

TEST(Stop, SignalMidBatchLeavesOnlyInputsAndCompleteOutputs) {
    ASSERT_TRUE(have_program("dcraw"));
    ASSERT_TRUE(have_program("exiftool"));
    const stop_case cases[] = {
        {SIGINT, {"--embed-original"}, ".lw-"},
        {SIGTERM, {"--embed-original", "--compress"}, ".lw-"},
        {SIGHUP, {"--compress"}, ".DNG.DNG"},
        {SIGTERM, {"--embed-original-copy"}, "b.DNG"},
        {SIGINT, {"--embed-original", "--compress"}, "c.DNG"},
    };
    const char* names[] = {"a.dng", "b.dng", "c.dng", "d.dng"};
    for (const stop_case& c : cases) {
        SCOPED_TRACE(strsignal(c.sig) + std::string(" at ") + c.moment);
        std::string dir = make_temp_dir("lwstop");
        std::map<std::string, std::string> inputs;
        for (int i = 0; i < 4; i++) {
            make_frame(dir + "/" + names[i], i + 1);
            inputs[names[i]] = read_file(dir + "/" + names[i]);
        }
        std::vector<std::string> args = c.options;
        args.insert(args.end(), std::begin(names), std::end(names));
        started_run run = start_lumaweave(args, dir);
        ASSERT_TRUE(wait_for_entry(dir, run.pid, c.moment)) << read_file(run.out_file);
        kill(run.pid, c.sig);
        EXPECT_EQ(wait_status(run.pid), 128 + c.sig);
        std::string err = read_file(run.err_file);
        const char* name = c.sig == SIGINT ? "SIGINT" : c.sig == SIGTERM ? "SIGTERM" : "SIGHUP";
        EXPECT_TRUE(contains(err, std::string("lumaweave: stopped by ") + name +
                                      "; temporary files removed, inputs and finished outputs kept\n"))
            << err;

        for (const std::string& e : folder_entries(dir)) {
            bool input = inputs.count(e) > 0;
            bool output = e.size() == 5 && e.substr(1) == ".DNG" && inputs.count(e.substr(0, 1) + ".dng");
            EXPECT_TRUE(input || output) << "left in the folder: " << e;
        }
        for (const auto& [name, bytes] : inputs) {
            std::string out = dir + "/" + name.substr(0, 1) + ".DNG";
            if (file_exists(out)) expect_complete_output(out);
            if (file_exists(dir + "/" + name)) {
                EXPECT_TRUE(read_file(dir + "/" + name) == bytes) << name;
            } else {
                // Deleted only after its copy was verified in the finished DNG.
                ASSERT_TRUE(file_exists(out)) << name << " lost";
                EXPECT_TRUE(embedded_original(out) == bytes) << name;
            }
        }
    }
}

// A rebuild stopped at any of its steps leaves the DNG either as it was or
// complete with its metadata and original, and no extracted or backup file.
TEST(Stop, SignalDuringRebuildKeepsTheDng) {
    const char* moments[] = {".CR2", ".lumaweave-meta-", ".lw-", ".DNG.DNG"};
    for (const char* moment : moments) {
        SCOPED_TRACE(moment);
        std::string dir = make_temp_dir("lwstoprb");
        make_frame(dir + "/x.CR2", 3);
        std::string original = read_file(dir + "/x.CR2");
        ASSERT_EQ(run_lumaweave({"--embed-original", "x.CR2"}, dir).status, 0);
        exiftool_write(dir + "/x.DNG", {"-XMP:Rating=4"});
        std::string old_dng = read_file(dir + "/x.DNG");

        started_run run = start_lumaweave({"--compress", "x.DNG"}, dir);
        ASSERT_TRUE(wait_for_entry(dir, run.pid, moment)) << read_file(run.out_file);
        kill(run.pid, SIGTERM);
        EXPECT_EQ(wait_status(run.pid), 143);
        EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"x.DNG"});
        std::string now = read_file(dir + "/x.DNG");
        if (now != old_dng) expect_complete_output(dir + "/x.DNG");
        EXPECT_EQ(exiftool_tags(dir + "/x.DNG", {"XMP:Rating"})[0], "4");
        EXPECT_TRUE(embedded_original(dir + "/x.DNG") == original);
    }
}

// Two runs over the same files with --embed-original: whichever converts a
// file, it ends with its original inside, and no original is lost. The
// second run, started while the first holds a.CR2, reports it busy; the
// files after it go to whichever run reaches them first, and the other run
// finds them busy or already moved into their DNG.
TEST(Stop, TwoRunsAtOnceLoseNoOriginal) {
    std::string dir = make_temp_dir("lwtwo");
    const char* names[] = {"a.CR2", "b.CR2", "c.CR2"};
    std::map<std::string, std::string> inputs;
    for (int i = 0; i < 3; i++) {
        make_frame(dir + "/" + names[i], i + 1);
        inputs[names[i]] = read_file(dir + "/" + names[i]);
    }
    std::vector<std::string> args{"--embed-original", "a.CR2", "b.CR2", "c.CR2"};
    started_run first = start_lumaweave(args, dir);
    // The first run holds a.CR2 from before its temporary is written.
    ASSERT_TRUE(wait_for_entry(dir, first.pid, "a.DNG.lw-"));
    run_result second = run_lumaweave(args, dir);
    int first_status = wait_status(first.pid);
    std::string first_err = read_file(first.err_file);
    EXPECT_TRUE(first_status == 0 || first_status == 2) << first_err;
    EXPECT_EQ(second.status, 2);
    EXPECT_TRUE(contains(second.out, "Input file      : a.CR2\nBusy: converted by another run\n")) << second.out;
    EXPECT_TRUE(contains(second.err, "Failed: a.CR2: Busy: converted by another run\n")) << second.err;
    for (const std::string& err : {first_err, second.err}) {
        for (size_t at = 0; (at = err.find("Failed: ", at)) != std::string::npos; at++) {
            std::string line = err.substr(at, err.find('\n', at) - at);
            EXPECT_TRUE(contains(line, ": Busy: converted by another run") || contains(line, ": File not found"))
                << line;
        }
    }
    for (const auto& [name, bytes] : inputs) {
        std::string out = dir + "/" + name.substr(0, 1) + ".DNG";
        ASSERT_TRUE(file_exists(out)) << out;
        EXPECT_TRUE(embedded_original(out) == bytes) << name;
        EXPECT_FALSE(file_exists(dir + "/" + name)) << name;
    }
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"a.DNG", "b.DNG", "c.DNG"}));
}

}  // namespace
