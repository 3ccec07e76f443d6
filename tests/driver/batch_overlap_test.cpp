// A batch overlaps its files: the next file is decoded (and its camera id
// asked for) while the current one is processed, and a file's last steps
// (metadata copy, compression, embedded original, rename) run while the next
// one is converted. The report, the messages of dcraw, the failures and the
// outputs stay those of the files converted one by one; a decode waiting for
// its turn has no time limit yet; no decode outlives the run; and a run that
// ends early still finishes and reports the previous file first. Real dcraw
// and exiftool on generated frames; fakes only to make them fail or hang.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The report without the lines that differ between any two runs: the
// program header and options (once per run), the blank lines between files,
// and the AMaZE timing.
std::string file_blocks(const std::string& out) {
    std::istringstream in(out);
    std::string line, kept;
    bool started = false;
    while (std::getline(in, line)) {
        if (line.rfind("Input file", 0) == 0) started = true;
        if (!started || line.empty() || line.rfind("Amaze took", 0) == 0) continue;
        kept += line + "\n";
    }
    return kept;
}

// A dcraw that records the id of every run, then is the real one.
std::string recording_dcraw(const std::string& bin) {
    std::string real = program_path("dcraw");
    write_script(bin + "/dcraw", "#!/bin/sh\necho $$ >> \"" + bin + "/runs\"\nexec " + real + " \"$@\"\n");
    return bin + "/runs";
}

}  // namespace

// Every kind of neighbour a decoded-ahead file can have: a file dcraw cannot
// read, one that is missing, a frame without the interlaced pattern, and a
// DNG converted in place. The batch reports exactly what the single runs
// report, and leaves the same files.
TEST(BatchOverlap, BatchIsTheSumOfSingleRuns) {
    std::string batch_dir = make_temp_dir("ahead");
    std::string single_dir = make_temp_dir("single");
    for (const std::string& dir : {batch_dir, single_dir}) {
        make_sample_frame(dir + "/a.dng", 1);
        write_file(dir + "/text.dng", "not a raw file\n");
        make_sample_frame(dir + "/b.dng", 2, {"--pattern", "none"});
        make_sample_frame(dir + "/c.dng", 3, {"--pattern", "dBBd"});
        make_sample_frame(dir + "/d.DNG", 4);
        make_sample_frame(dir + "/e.dng", 5);
    }
    const std::vector<std::string> names = {"a.dng", "text.dng", "missing.dng", "b.dng",
                                            "c.dng", "d.DNG",    "e.dng"};

    run_result batch = run_lumaweave(names, batch_dir);
    std::string single_out, single_err;
    int worst = 0;
    for (const std::string& n : names) {
        run_result r = run_lumaweave({n}, single_dir);
        single_out += file_blocks(r.out);
        // The closing failure summary is per run; the batch has one of its own.
        std::istringstream in(r.err);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Failed: ", 0) != 0 && line.find("failed") == std::string::npos) single_err += line + "\n";
        if (r.status > worst) worst = r.status;
    }
    EXPECT_EQ(batch.status, worst);
    EXPECT_EQ(file_blocks(batch.out), single_out);
    std::istringstream in(batch.err);
    std::string line, batch_err;
    while (std::getline(in, line))
        if (line.rfind("Failed: ", 0) != 0 && line.find("failed") == std::string::npos) batch_err += line + "\n";
    EXPECT_EQ(batch_err, single_err);
    // dcraw's complaint about text.dng (from the size query) appears once:
    // the decode started for it says nothing.
    size_t complaints = 0;
    for (size_t at = batch.err.find("text.dng"); at != std::string::npos; at = batch.err.find("text.dng", at + 1))
        complaints += batch.err.compare(at, 24, "text.dng: Unexpected end") == 0;
    EXPECT_EQ(complaints, 1u) << batch.err;
    // The dither sequence runs on from file to file, so only the first
    // output of the batch equals its single run; the rest must all be there.
    EXPECT_TRUE(read_file(batch_dir + "/a.DNG") == read_file(single_dir + "/a.DNG"));
    for (const char* out : {"a.DNG", "c.DNG", "d.DNG", "e.DNG"}) EXPECT_GT(file_size(batch_dir + "/" + out), 100000) << out;
    EXPECT_EQ(folder_entries(batch_dir), folder_entries(single_dir));
}

// A DNG replaced after its decode ahead began (as another run converting it
// in place would) is converted as it stands in its turn: the stream of the
// file it was is dropped. Here the decode ahead of B.DNG opens it, then puts
// C.DNG in its place, while the large A.DNG is still converted; the batch
// must equal one made of A.DNG and C's frame named B.DNG, one file at a time.
TEST(BatchOverlap, ReplacedFileIsNotTakenFromItsDecodeAhead) {
    std::string dir = make_temp_dir("ahead");
    std::string single = make_temp_dir("single");
    std::string bin = make_temp_dir("fake");
    for (const std::string& d : {dir, single}) make_sample_frame(d + "/A.DNG", 1, {"--width", "2400", "--height", "1600"});
    make_sample_frame(dir + "/B.DNG", 2);
    make_sample_frame(dir + "/C.DNG", 3);
    make_sample_frame(single + "/B.DNG", 3);
    const std::string real = program_path("dcraw");
    write_script(bin + "/dcraw", "#!/bin/sh\ncase \"$*\" in *-E*B.DNG) if [ ! -e \"" + bin +
                                     "/swapped\" ]; then exec 3< B.DNG; mv C.DNG B.DNG; touch \"" + bin +
                                     "/swapped\"; exec " + real + " -4 -E -c -t 0 /dev/fd/3; fi;; esac\nexec " +
                                     real + " \"$@\"\n");
    run_result batch = run_lumaweave_env({"A.DNG", "B.DNG"}, dir, bin, {"LUMAWEAVE_THREADS=4", "LUMAWEAVE_LANES=1"});
    ASSERT_TRUE(file_exists(bin + "/swapped"));
    run_result one = run_lumaweave_env({"A.DNG", "B.DNG"}, single, "", {"LUMAWEAVE_THREADS=1"});
    EXPECT_EQ(batch.status, 0) << batch.out << batch.err;
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_EQ(file_blocks(batch.out), file_blocks(one.out));
    EXPECT_TRUE(read_file(dir + "/B.DNG") == read_file(single + "/B.DNG"));
    EXPECT_TRUE(read_file(dir + "/A.DNG") == read_file(single + "/A.DNG"));
}

// The next file's decode starts before the current file's plots; waiting
// there longer than the tool time limit does not count against it.
TEST(BatchOverlap, WaitingForItsTurnIsNotATimeout) {
    std::string dir = make_temp_dir("ahead");
    std::string bin = make_temp_dir("fake");
    make_sample_frame(dir + "/a.dng", 1);
    make_sample_frame(dir + "/b.dng", 2);
    // The plot of a.dng keeps the run busy past the limit.
    write_script(bin + "/octave", "#!/bin/sh\nsleep 5\n");
    run_result r = run_lumaweave_env({"--iso-curve", "a.dng", "b.dng"}, dir, bin, {"LUMAWEAVE_TOOL_TIMEOUT=3"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("did not finish"), std::string::npos) << r.out;
    EXPECT_TRUE(file_exists(dir + "/a.DNG"));
    EXPECT_TRUE(file_exists(dir + "/b.DNG"));
}

// A run that ends early (here the debug exit after the demosaic of the first
// file) leaves no decode of the next file running.
TEST(BatchOverlap, NoDecodeOutlivesTheRun) {
    std::string dir = make_temp_dir("ahead");
    std::string bin = make_temp_dir("fake");
    make_sample_frame(dir + "/a.dng", 1);
    make_sample_frame(dir + "/b.dng", 2);
    std::string runs = recording_dcraw(bin);
    run_result r = run_lumaweave_env({"--debug-amaze", "a.dng", "b.dng"}, dir, bin, {});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("debug exit"), std::string::npos) << r.out;
    std::istringstream in(read_file(runs));
    std::string id;
    int count = 0;
    while (std::getline(in, id)) {
        count++;
        EXPECT_TRUE(process_ends(atoi(id.c_str()))) << "dcraw " << id << " still runs";
    }
    // The size query and the samples of a.dng, and the samples of b.dng.
    EXPECT_EQ(count, 3);
}

// A decode started ahead gets the time limit from the moment its file's turn
// comes: one that hangs there is stopped, and the batch ends normally.
TEST(BatchOverlap, HangingDecodeAheadIsStopped) {
    std::string dir = make_temp_dir("ahead");
    std::string bin = make_temp_dir("fake");
    make_sample_frame(dir + "/a.dng", 1);
    make_sample_frame(dir + "/hang.dng", 2);
    make_sample_frame(dir + "/c.dng", 3);
    // The size query of hang.dng answers; its samples never come.
    std::string real = program_path("dcraw");
    write_script(bin + "/dcraw", "#!/bin/sh\ncase \"$*\" in *-E*hang*) exec sleep 1000;; esac\nexec " + real +
                                     " \"$@\"\n");
    run_result r = run_lumaweave_env({"a.dng", "hang.dng", "c.dng"}, dir, bin, {"LUMAWEAVE_TOOL_TIMEOUT=6"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("dcraw did not finish within 6 s and was stopped"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Failed: hang.dng: an outside program did not finish in time"), std::string::npos) << r.err;
    EXPECT_TRUE(file_exists(dir + "/a.DNG"));
    EXPECT_FALSE(file_exists(dir + "/hang.DNG"));
    EXPECT_TRUE(file_exists(dir + "/c.DNG"));
}

namespace {

// Runs the same batch in two fresh copies of a folder, once on one thread
// (nothing overlaps) and once on four, and expects the same report, exit
// status and files (and the same messages on standard error).
void expect_same_as_one_at_a_time(const std::vector<std::string>& args, const std::string& bin,
                                  const std::vector<std::string>& env, void (*setup)(const std::string& dir)) {
    std::string one = make_temp_dir("one");
    std::string four = make_temp_dir("four");
    setup(one);
    setup(four);
    std::vector<std::string> env_one = env, env_four = env;
    env_one.push_back("LUMAWEAVE_THREADS=1");
    env_four.push_back("LUMAWEAVE_THREADS=4");
    run_result a = run_lumaweave_env(args, one, bin, env_one);
    run_result b = run_lumaweave_env(args, four, bin, env_four);
    EXPECT_EQ(b.status, a.status);
    EXPECT_EQ(masked_report(b.out), masked_report(a.out));
    // The outside programs' own messages on standard error come as they
    // run, so only the report keeps its order; the messages are the same.
    EXPECT_EQ(sorted_lines(masked_report(b.err)), sorted_lines(masked_report(a.err)));
    std::vector<std::string> names = folder_entries(one);
    EXPECT_EQ(folder_entries(four), names);
    for (const std::string& n : names) EXPECT_TRUE(read_file(one + "/" + n) == read_file(four + "/" + n)) << n;
}

void three_frames(const std::string& dir) {
    make_sample_frame(dir + "/a.dng", 1);
    make_sample_frame(dir + "/b.dng", 2);
    make_sample_frame(dir + "/c.dng", 3);
}

}  // namespace

// Last steps that warn and fail beside the next file: b.dng's metadata copy
// fails (a warning) and neither b.dng's nor c.dng's original can be embedded
// (failures); missing.dng fails before its conversion starts. Runs of their
// own for exiftool, so that its output passes through the report.
TEST(BatchOverlap, LastStepsReportInFileOrder) {
    std::string bin = make_temp_dir("fake");
    std::string real = program_path("exiftool");
    write_script(bin + "/exiftool", "#!/bin/sh\ncase \"$*\" in *-tagsFromFile*b.dng*) echo copy refused; exit 1;; "
                                    "*OriginalRawFileData*[bc].dng*) echo embed refused; exit 1;; esac\nexec " +
                                        real + " \"$@\"\n");
    const std::vector<std::string> args = {"--embed-original-copy", "a.dng", "b.dng", "missing.dng", "c.dng"};
    std::vector<std::string> env = {"LUMAWEAVE_EXIFTOOL_KEEPER=0"};
    expect_same_as_one_at_a_time(args, bin, env, three_frames);

    // And what that report holds, in that order.
    std::string dir = make_temp_dir("four");
    three_frames(dir);
    run_result r = run_lumaweave_env(args, dir, bin, env);
    EXPECT_EQ(r.status, 2);
    const char* in_order[] = {"a.DNG           : copying EXIF from a.dng",
                              "Input file      : b.dng",
                              "copy refused",
                              "**WARNING** exiftool couldn't update DNG tag data",
                              "embed refused",
                              "Input file      : missing.dng",
                              "Input file      : c.dng",
                              "embed refused"};
    size_t at = 0;
    for (const char* line : in_order) {
        size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << r.out;
        at = found + 1;
    }
    EXPECT_NE(r.err.find("Failed: b.dng: could not embed the original raw file; nothing replaced\n"
                         "Failed: missing.dng: File not found\n"
                         "Failed: c.dng: could not embed the original raw file; nothing replaced\n3 files failed\n"),
              std::string::npos)
        << r.err;
}

// A run that ends while the previous file's last steps are under way (a
// dcraw stream of the wrong size ends it) still finishes that file and
// prints its lines first, as a run one file at a time does.
TEST(BatchOverlap, FatalEndAfterFinishingThePreviousFile) {
    std::string bin = make_temp_dir("fake");
    write_script(bin + "/dcraw", "#!/bin/sh\ncase \"$*\" in *-E*b.dng*) printf 'P5\\n8 8\\n65535\\n'; "
                                 "head -c 128 /dev/zero; exit 0;; esac\nexec " + program_path("dcraw") + " \"$@\"\n");
    const std::vector<std::string> args = {"--embed-original-copy", "a.dng", "b.dng", "c.dng"};
    expect_same_as_one_at_a_time(args, bin, {}, three_frames);

    std::string dir = make_temp_dir("four");
    three_frames(dir);
    run_result r = run_lumaweave_env(args, dir, bin, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: pgm width (dcraw, b.dng)\n"), std::string::npos) << r.err;
    EXPECT_LT(r.out.find("verified a.dng"), r.out.find("Input file      : b.dng")) << r.out;
    // a.DNG is complete: its original embedded and the same bytes.
    EXPECT_TRUE(run_program({"exiftool", "-b", "-OriginalRawFileData", dir + "/a.DNG"}).out ==
                read_file(dir + "/a.dng"));
    EXPECT_FALSE(file_exists(dir + "/b.DNG"));
    EXPECT_EQ(r.out.find("Input file      : c.dng"), std::string::npos);
}
