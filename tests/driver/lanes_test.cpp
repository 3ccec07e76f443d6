// Files converted side by side in lanes: the order machinery and the pixel
// budget on their own, and whole batches through the built program, whose
// report, messages, records and files must be those of one file at a time
// whatever the lane count. Real dcraw and exiftool on generated frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver/lanes.h"
#include "support/test_support.h"

namespace {

// Work handed in out of order, from several threads, runs in index order,
// each once.
TEST(LaneOrder, WorkRunsInIndexOrder) {
    for (int threads : {1, 3}) {
        in_order_start();
        std::mutex m;
        std::vector<int> ran;
        const int n = 60;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&, t] {
                // Thread t hands in the indices congruent to t, the last first.
                for (int i = n - 1 - ((n - 1 - t) % threads); i >= 0; i -= threads)
                    in_order_done(i, [&, i] {
                        std::lock_guard<std::mutex> lock(m);
                        ran.push_back(i);
                    });
            });
        for (std::thread& th : pool) th.join();
        ASSERT_EQ((int)ran.size(), n) << threads;
        for (int i = 0; i < n; i++) EXPECT_EQ(ran[i], i) << threads;
    }
}

// A wait for index k returns only once every earlier index has run.
TEST(LaneOrder, WaitForATurnEndsAfterTheEarlierFiles) {
    in_order_start();
    std::atomic<int> done{0};
    std::atomic<int> seen_at_return{-1};
    std::thread waiter([&] {
        in_order_wait_turn(2);
        seen_at_return = done.load();
    });
    in_order_done(1, [&] { done++; });
    in_order_done(0, [&] { done++; });
    waiter.join();
    EXPECT_EQ(seen_at_return.load(), 2);
    // Index 2 itself may wait; index 0 never does.
    in_order_wait_turn(0);
}

TEST(LaneBudget, TakesWaitForRoom) {
    lane_budget_start(10);
    EXPECT_EQ(lane_budget_take(6), 6);
    // More than the whole budget takes the whole budget, once the room is there.
    std::atomic<bool> given{false};
    std::atomic<long long> second{-1};
    std::thread other([&] {
        second = lane_budget_take(50);
        // The first take was given back before this one could go on.
        EXPECT_TRUE(given.load());
        lane_budget_give(second);
    });
    given = true;
    lane_budget_give(6);
    other.join();
    EXPECT_EQ(second.load(), 10);
    // A thread's holdings all go back at once.
    EXPECT_EQ(lane_budget_take(3), 3);
    EXPECT_EQ(lane_budget_take(4), 4);
    lane_budget_give_all();
    EXPECT_EQ(lane_budget_take(10), 10);
    lane_budget_give_all();
    // Without a budget nothing waits and nothing is held.
    lane_budget_start(0);
    EXPECT_EQ(lane_budget_take(1000000), 0);
}

TEST(LaneCount, FromTheEnvironment) {
    struct {
        const char* value;
        int lanes;
        bool warns;
    } cases[] = {{nullptr, 2, false}, {"1", 1, false}, {"3", 3, false}, {"8", 8, false}, {"0", 2, true},
                 {"9", 2, true},      {"12", 2, true}, {"", 2, true},   {"2x", 2, true}, {" 2", 2, true}};
    for (const auto& c : cases) {
        int got = 0;
        std::string err = capture_stderr([&] { got = lane_count_from_env(c.value, 2); });
        EXPECT_EQ(got, c.lanes) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(err.find("LUMAWEAVE_LANES") != std::string::npos, c.warns) << err;
    }
}

// Converted frames of different patterns, phases, bodies and bit depths, one
// that is not interlaced, a missing file, one named twice and a
// machine-readable report: every kind of ending, spread over the lanes.
void mixed_batch(const std::string& dir) {
    make_sample_frame(dir + "/a.dng", 1);
    make_sample_frame(dir + "/b.dng", 2, {"--pattern", "dBBd", "--gbrg"});
    make_sample_frame(dir + "/plain.dng", 3, {"--pattern", "none"});
    make_sample_frame(dir + "/c.dng", 4, {"--pattern", "ddBB", "--ev", "2"});
    make_sample_frame(dir + "/d.dng", 5, {"--scene", "edges"});
    make_sample_frame(dir + "/e.dng", 6, {"--pattern", "BddB"});
    // Another body's CR2, and 12-bit samples.
    make_sample_frame(dir + "/g.CR2", 7, {"--cr2", "EOS 70D", "--model-id", "2147484453"});
    make_sample_frame(dir + "/h.dng", 8, {"--bits", "12"});
}

const std::vector<std::string> mixed_args = {"--report=batch.jsonl", "a.dng", "b.dng", "plain.dng", "missing.dng",
                                             "c.dng", "g.CR2", "a.dng", "d.dng", "h.dng", "e.dng"};

}  // namespace

struct lane_case {
    const char* label;
    std::vector<std::string> options;
};

void PrintTo(const lane_case& c, std::ostream* os) { *os << c.label; }

class lanes_batch_test : public ::testing::TestWithParam<lane_case> {};

// The same batch at 1, 2, 3 and 8 lanes: the same report, records, exit
// status and files, byte for byte; the messages on standard error are the
// same (their order between files may differ). With originals moved into
// the outputs, compression and the level pass too.
TEST_P(lanes_batch_test, batch_is_the_same_at_any_lane_count) {
    const lane_case& c = GetParam();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), mixed_args.begin(), mixed_args.end());
    std::string first;
    run_result base{};
    std::vector<std::string> base_names;
    for (const char* lanes : {"1", "2", "3", "8"}) {
        SCOPED_TRACE(lanes);
        std::string dir = make_temp_dir(std::string("lanes") + lanes);
        mixed_batch(dir);
        run_result r = run_lumaweave_env(args, dir, "", {std::string("LUMAWEAVE_LANES=") + lanes, "LUMAWEAVE_THREADS=4"});
        std::vector<std::string> names = folder_entries(dir);
        if (first.empty()) {
            first = dir;
            base = r;
            base_names = names;
            // The batch has every ending: converted, not interlaced, missing
            // and refused.
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_NE(r.out.find("Input file      : plain.dng"), std::string::npos);
            EXPECT_NE(r.err.find("Failed: missing.dng"), std::string::npos) << r.err;
            EXPECT_NE(r.out.find("Camera          : Canon EOS 70D"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Bit depth       : 12"), std::string::npos) << r.out;
            EXPECT_TRUE(file_exists(dir + "/g.DNG") && file_exists(dir + "/h.DNG"));
            continue;
        }
        EXPECT_EQ(r.status, base.status);
        EXPECT_EQ(masked_report(r.out), masked_report(base.out));
        EXPECT_EQ(sorted_lines(masked_report(r.err)), sorted_lines(masked_report(base.err)));
        ASSERT_EQ(names, base_names);
        for (const std::string& n : names) {
            if (n == "batch.jsonl") continue;  // holds each file's seconds
            EXPECT_TRUE(read_file(dir + "/" + n) == read_file(first + "/" + n)) << n;
        }
        // The records in input order, with the same content but the time.
        std::vector<std::string> a = split_lines(read_file(first + "/batch.jsonl"));
        std::vector<std::string> b = split_lines(read_file(dir + "/batch.jsonl"));
        ASSERT_EQ(a.size(), b.size());
        auto without_seconds = [](std::string s) {
            size_t at = s.find("\"seconds\":");
            if (at == std::string::npos) return s;
            size_t end = s.find_first_of(",}", at);
            return s.erase(at, end - at);
        };
        for (size_t k = 0; k < a.size(); k++) EXPECT_EQ(without_seconds(b[k]), without_seconds(a[k]));
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, lanes_batch_test,
                         ::testing::Values(lane_case{"plain", {}},
                                           lane_case{"moved_originals_and_levels", {"--embed-original", "--same-levels"}},
                                           lane_case{"compressed", {"--compress"}}),
                         [](const ::testing::TestParamInfo<lane_case>& info) { return info.param.label; });

// A fatal error in the first file ends the run there, as one file at a time
// would: only its error, no later file reported, and no temporary of a file
// that another lane had under way is left behind.
TEST(Lanes, FatalErrorEndsTheRunAtItsFile) {
    std::string bin = make_temp_dir("fake");
    // bad.dng's samples come as a stream of the wrong size.
    write_script(bin + "/dcraw", "#!/bin/sh\ncase \"$*\" in *-E*bad.dng*) printf 'P5\\n8 8\\n65535\\n'; "
                                 "head -c 128 /dev/zero; exit 0;; esac\nexec " + program_path("dcraw") + " \"$@\"\n");
    std::string dir = make_temp_dir("fatal");
    make_sample_frame(dir + "/bad.dng", 1);
    std::vector<std::string> args = {"bad.dng"};
    for (const char* name : {"f0.dng", "f1.dng", "f2.dng", "f3.dng", "f4.dng", "f5.dng"}) {
        make_sample_frame(dir + "/" + name, 10 + (int)args.size());
        args.push_back(name);
    }
    run_result r = run_lumaweave_env(args, dir, bin, {"LUMAWEAVE_LANES=3", "LUMAWEAVE_THREADS=4"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(masked_report(r.err), "Error: pgm width (dcraw, bad.dng)\n") << r.err;
    EXPECT_NE(r.out.find("Input file      : bad.dng"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Input file      : f"), std::string::npos) << r.out;
    for (const std::string& n : folder_entries(dir)) EXPECT_EQ(n.find(".lw-"), std::string::npos) << n;
}

// A fatal error in a later file while the other lane is still behind: the
// earlier files that lane has not started yet still start and finish, and
// the run ends in the failing file's turn with their reports, as one file at
// a time would. (Two lanes: slow.dng and f2.dng on one, f1.dng and bad.dng on
// the other, which reaches bad.dng while slow.dng is still decoded.)
TEST(Lanes, FatalErrorWaitsForEarlierFilesNotYetStarted) {
    std::string bin = make_temp_dir("fake");
    write_script(bin + "/dcraw", "#!/bin/sh\ncase \"$*\" in *-E*bad.dng*) printf 'P5\\n8 8\\n65535\\n'; "
                                 "head -c 128 /dev/zero; exit 0;; *-E*slow.dng*) sleep 2;; esac\nexec " +
                                     program_path("dcraw") + " \"$@\"\n");
    const std::vector<std::string> args = {"slow.dng", "f1.dng", "f2.dng", "bad.dng", "f4.dng"};
    run_result runs[2];
    std::string dirs[2];
    for (int lanes = 1; lanes <= 2; lanes++) {
        std::string& dir = dirs[lanes - 1];
        dir = make_temp_dir("fatalwait");
        for (size_t k = 0; k < args.size(); k++) make_sample_frame(dir + "/" + args[k], 20 + (int)k);
        // A run that never ends (a lane waiting for a file that never
        // starts) is cut off, and fails the test, after a minute.
        std::vector<std::string> argv{"timeout", "60", LUMAWEAVE_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string lane_setting = "LUMAWEAVE_LANES=" + std::to_string(lanes);
        runs[lanes - 1] = run_program(argv, dir, bin, [&lane_setting] {
            putenv(strdup(lane_setting.c_str()));
            putenv(strdup("LUMAWEAVE_THREADS=4"));
        });
    }
    const run_result& one = runs[0];
    const run_result& two = runs[1];
    EXPECT_EQ(two.status, 1) << two.out << two.err;
    EXPECT_EQ(masked_report(two.err), "Error: pgm width (dcraw, bad.dng)\n") << two.err;
    EXPECT_EQ(masked_report(two.out), masked_report(one.out));
    EXPECT_NE(two.out.find("Input file      : f2.dng"), std::string::npos) << two.out;
    EXPECT_EQ(two.out.find("Input file      : f4.dng"), std::string::npos) << two.out;
    for (const char* name : {"slow.DNG", "f1.DNG", "f2.DNG"}) EXPECT_TRUE(file_exists(dirs[1] + "/" + name)) << name;
    for (const std::string& n : folder_entries(dirs[1])) EXPECT_EQ(n.find(".lw-"), std::string::npos) << n;
}
