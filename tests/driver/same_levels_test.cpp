// Level equalisation across a batch: the target range at the 8/9 rank, the
// report lines, and the WhiteLevel tags rewritten by the real exiftool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/batch.h"
#include "driver/file_safety.h"
#include "framegen.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

void make_dng(const std::string& path, int white) {
    std::vector<uint16_t> frame(32 * 24, 2100);
    ASSERT_TRUE(framegen_save_frame_dng(path.c_str(), frame.data(), 32, 24, 4, 2, 0, 2048, white));
}

// WhiteLevel of each file, read in one exiftool run.
std::vector<int> white_levels(const std::vector<std::string>& files) {
    std::vector<std::string> argv{"exiftool", "-T", "-WhiteLevel", "--"};
    argv.insert(argv.end(), files.begin(), files.end());
    run_result r = run_program(argv);
    std::vector<int> levels;
    size_t start = 0;
    for (size_t i = 0; i < r.out.size(); i++) {
        if (r.out[i] != '\n') continue;
        levels.push_back(atoi(r.out.substr(start, i - start).c_str()));
        start = i + 1;
    }
    return levels;
}

// One converted file of a batch: the command-line argument, its output, and
// the levels its DNG was written with.
struct frame_entry {
    std::string arg, output;
    int black, white;
};

class same_levels_test : public temp_folder_test {
protected:
    same_levels_test() : temp_folder_test("lwlevels") {}

    // Builds the output names of a batch (the converted ones with `rejected`
    // inputs mixed in) and the batch record of the converted ones, then runs
    // the equalisation and returns what it printed.
    std::string run(const std::vector<frame_entry>& frames, const std::vector<std::string>& rejected = {}) {
        args = {};
        std::vector<int32_t> index, black, white;
        size_t r = 0;
        for (size_t i = 0; i < frames.size(); i++) {
            if (i == 1) // rejected files sit between converted ones
                for (; r < rejected.size(); r++) args.push_back(rejected[r]);
            index.push_back((int32_t)args.size());
            args.push_back(frames[i].output);
            black.push_back(frames[i].black);
            white.push_back(frames[i].white);
        }
        for (; r < rejected.size(); r++) args.push_back(rejected[r]);
        std::vector<const char*> outputs;
        for (auto& a : args) outputs.push_back(a.c_str());
        batch_record batch{index.data(), black.data(), white.data(), (int32_t)frames.size()};
        return capture_stdout([&] { equalize_levels(outputs.data(), &batch); });
    }

    std::vector<std::string> args;
};

// Two frames whose ranges differ by d: the smaller range is the target, so
// the frame with the larger range loses d from its white level.
TEST_F(same_levels_test, two_frames_take_the_smaller_range) {
    ASSERT_TRUE(have_program("exiftool"));
    make_dng("A.DNG", 15000);
    make_dng("B.DNG", 15000);
    std::string out = run({{"A.CR2", "A.DNG", 2048, 15000}, {"B.CR2", "B.DNG", 2050, 15100}});
    // ranges 12952 and 13050: target 12952
    EXPECT_EQ(out, "\nEqualizing levels...\n"
                   "A.DNG           : 2048 ... 15000\n"
                   "B.DNG           : 2050 ... 15002\n");
    EXPECT_EQ(white_levels({"A.DNG", "B.DNG"}), (std::vector<int>{15000, 15002}));
    EXPECT_FALSE(file_exists("A.DNG_original"));
}

// Nine frames: k = 8*9/9 - 1 = 7, the second largest range. Inputs of every
// kind map to their outputs by the last-three-characters rule.
TEST_F(same_levels_test, nine_frames_take_the_second_largest_range) {
    ASSERT_TRUE(have_program("exiftool"));
    const int ranges[9] = {13000, 12000, 13500, 12500, 11000, 14000, 11500, 12800, 13900};
    // sorted: 11000 11500 12000 12500 12800 13000 13500 13900 14000 -> 13900
    const char* names[9] = {"f0.CR2", "f1.dng", "f2.DNG", "dir/f3.CR2", "f 4.CR2", "f5.CR2", "f6.CR2", "f7.CR2",
                            "f8.CR2"};
    ASSERT_EQ(mkdir("dir", 0755), 0);
    std::vector<frame_entry> frames;
    std::vector<std::string> outputs;
    std::string expected = "\nEqualizing levels...\n";
    std::vector<int> expected_white;
    for (int i = 0; i < 9; i++) {
        std::string arg = names[i];
        std::string output = arg.substr(0, arg.size() - 3) + "DNG";
        int black = 2040 + i;
        make_dng(output, 15000);
        frames.push_back({arg, output, black, black + ranges[i]});
        outputs.push_back(output);
        expected += pad16(output) + ": " + std::to_string(black) + " ... " + std::to_string(black + 13900) + "\n";
        expected_white.push_back(black + 13900);
    }
    EXPECT_EQ(run(frames), expected);
    EXPECT_EQ(white_levels(outputs), expected_white);
}

// Equal ranges: every white level stays as recorded, and the tags are still
// written (the files held another value before).
TEST_F(same_levels_test, equal_ranges_rewrite_the_same_levels) {
    ASSERT_TRUE(have_program("exiftool"));
    make_dng("A.DNG", 15000);
    make_dng("B.DNG", 15000);
    std::string out = run({{"A.CR2", "A.DNG", 2048, 14048}, {"B.CR2", "B.DNG", 2000, 14000}});
    EXPECT_EQ(out, "\nEqualizing levels...\n"
                   "A.DNG           : 2048 ... 14048\n"
                   "B.DNG           : 2000 ... 14000\n");
    EXPECT_EQ(white_levels({"A.DNG", "B.DNG"}), (std::vector<int>{14048, 14000}));
}

// A rejected file between converted ones has no batch entry: it takes no
// part in the target and its old DNG is not touched.
TEST_F(same_levels_test, rejected_files_take_no_part) {
    ASSERT_TRUE(have_program("exiftool"));
    make_dng("A.DNG", 15000);
    make_dng("bad.DNG", 15000);
    make_dng("C.DNG", 15000);
    std::string bad_before = read_file("bad.DNG");
    std::string out = run({{"A.CR2", "A.DNG", 2048, 14048}, {"C.CR2", "C.DNG", 2048, 13048}}, {"bad.CR2"});
    EXPECT_EQ(args[0], "A.DNG");
    EXPECT_EQ(args[1], "bad.CR2");
    EXPECT_EQ(out, "\nEqualizing levels...\n"
                   "A.DNG           : 2048 ... 13048\n"
                   "C.DNG           : 2048 ... 13048\n");
    EXPECT_EQ(white_levels({"A.DNG", "C.DNG"}), (std::vector<int>{13048, 13048}));
    EXPECT_EQ(read_file("bad.DNG"), bad_before);
}

// exiftool puts a new copy of each DNG in its place. Another run takes the
// folder's hold for its last check, its rename onto the DNG and the removal
// of an original moved inside: the rewrite waits for that hold, so that its
// copy of the file before cannot replace the one that run put there.
TEST_F(same_levels_test, rewrites_wait_for_the_folder_hold) {
    ASSERT_TRUE(have_program("exiftool"));
    make_dng("A.DNG", 15000);
    make_dng("B.DNG", 15000);
    int hold = lock_folder_of("A.DNG");
    ASSERT_GE(hold, 0);
    std::atomic<bool> done{false};
    std::string out;
    std::thread pass([&] {
        out = run({{"A.CR2", "A.DNG", 2048, 15000}, {"B.CR2", "B.DNG", 2050, 15100}});
        done = true;
    });
    // A rewrite that ignored the hold would be through within this time
    // (one exiftool run); one that waits cannot be, however slow the machine.
    for (int i = 0; i < 20 && !done; i++) usleep(100000);
    EXPECT_FALSE(done);
    EXPECT_EQ(white_levels({"A.DNG", "B.DNG"}), (std::vector<int>{15000, 15000}));
    close(hold);
    pass.join();
    EXPECT_EQ(out, "\nEqualizing levels...\n"
                   "A.DNG           : 2048 ... 15000\n"
                   "B.DNG           : 2050 ... 15002\n");
    EXPECT_EQ(white_levels({"A.DNG", "B.DNG"}), (std::vector<int>{15000, 15002}));
}

TEST_F(same_levels_test, one_converted_file_runs_nothing) {
    make_dng("A.DNG", 15000);
    std::string before = read_file("A.DNG");
    std::string out = run({{"A.CR2", "A.DNG", 2048, 12000}}, {"bad1.CR2", "bad2.CR2"});
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file("A.DNG"), before);
}

// The rank for n = 3 (the middle) and n = 100 (index 87), read from the
// report lines; exiftool is absent here, so every rewrite warns and the pass
// still goes on to the last file.
TEST_F(same_levels_test, rank_for_three_and_a_hundred_frames) {
    struct row {
        int n;
        int expected_range;
    };
    // ranges 10000 + 7 * ((i * 37) % n): a permutation of 10000 + 7 * (0..n-1)
    const row rows[] = {{3, 10007}, {100, 10000 + 7 * 87}};
    std::string empty = dir + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    std::string old_path = getenv("PATH");
    for (const row& r : rows) {
        SCOPED_TRACE(r.n);
        std::vector<frame_entry> frames;
        std::string expected = "\nEqualizing levels...\n";
        for (int i = 0; i < r.n; i++) {
            std::string arg = "IMG_" + std::to_string(i) + ".CR2";
            int black = 2000 + i;
            frames.push_back({arg, "IMG_" + std::to_string(i) + ".DNG", black, black + 10000 + 7 * ((i * 37) % r.n)});
            expected += pad16("IMG_" + std::to_string(i) + ".DNG") + ": " + std::to_string(black) + " ... " +
                        std::to_string(black + r.expected_range) + "\n" +
                        "**WARNING** exiftool couldn't update white level\n";
        }
        set_path(empty);
        std::string out = run(frames);
        set_path(old_path);
        EXPECT_EQ(out, expected);
    }
}

}  // namespace
