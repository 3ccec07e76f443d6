// No user file is lost or silently rewritten, and every failure shows in the
// report and the exit status: the built program on generated frames with the
// real dcraw and exiftool. Fakes stand in only where the real tools cannot be
// made to misbehave (a hang, a failing metadata backup).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Writes a generated interlaced frame under dir/name.
void make_frame(const std::string& dir, const std::string& name, int seed = 1,
                const std::vector<std::string>& opts = {}) {
    std::vector<std::string> argv{LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "720", "--height", "480",
                                  "--seed", std::to_string(seed)};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(dir + "/gen.DNG");
    run_result r = run_program(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(rename((dir + "/gen.DNG").c_str(), (dir + "/" + name).c_str()), 0);
}

struct run_setup {
    std::vector<std::string> env;  // "NAME=value" set in the child
    std::string extra_path;        // put first on PATH
    long fsize_limit = 0;          // RLIMIT_FSIZE in bytes, 0: none
    bool drop_dac = false;         // without the root's right to ignore file modes
};

// Runs the built program as run_lumaweave does, with the setup applied in
// the child only.
run_result run_with(const std::vector<std::string>& args, const std::string& cwd, const run_setup& s) {
    std::vector<std::string> argv{LUMAWEAVE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd, s.extra_path, [&s] {
        for (const std::string& e : s.env) putenv(strdup(e.c_str()));
        if (s.fsize_limit > 0) {
            // A write past the limit fails with EFBIG instead of killing.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {(rlim_t)s.fsize_limit, (rlim_t)s.fsize_limit};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(125);
        }
        if (s.drop_dac) {
            if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0) _exit(124);
            if (prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) _exit(124);
        }
    });
}

bool contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// The closing summary of a run: its "Failed: " lines and the count, without
// what the outside programs said on standard error.
std::string summary(const std::string& err) {
    std::string out;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(start, end - start);
        if (line.rfind("Failed: ", 0) == 0 || line.find(" failed") + 7 == line.size()) out += line + "\n";
        start = end + 1;
    }
    return out;
}

// The embedded original of a DNG, through the real exiftool.
std::string embedded_original(const std::string& dng) {
    return run_program({"exiftool", "-b", "-OriginalRawFileData", dng}).out;
}

// Entries of a folder that the program may have left behind: temporary
// outputs, exiftool's working copies, metadata backups.
std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& n : folder_entries(dir))
        if (contains(n, ".lw-") || contains(n, "lumaweave") || contains(n, "_exiftool_tmp") ||
            contains(n, ".tmp-") || contains(n, "_original"))
            found.push_back(n);
    return found;
}

// An exiftool that answers like the real one, except that a run whose
// arguments contain `trigger` does `action` instead.
void fake_exiftool(const std::string& bin, const std::string& trigger, const std::string& action) {
    std::string real = program_path("exiftool");
    write_script(bin + "/exiftool", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in *" + trigger + "*) " + action +
                                        ";; esac; done\nexec " + real + " \"$@\"\n");
}

// A dcraw that answers like the real one, except for a file name holding
// "hang": it starts a sleeper that records its id, and waits.
void hanging_dcraw(const std::string& bin) {
    std::string real = program_path("dcraw");
    write_script(bin + "/dcraw", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in *hang*) sleep 1000 & echo $! > \"" +
                                     bin + "/sleeper\"; wait; exit 0;; esac; done\nexec " + real + " \"$@\"\n");
}

}  // namespace

// A diagnostic image whose fixed name is an input of the run is not written:
// the input stays itself, is embedded as itself, and only then deleted.
TEST(Safety, DebugImagesNeverReplaceAnInput) {
    struct row {
        const char* option;
        const char* name;  // a fixed name that option writes
    };
    const row rows[] = {{"--debug-blend", "dark.dng"}, {"--debug-black", "untouched.dng"},
                        {"--debug-black", "black.dng"}};
    for (const row& c : rows) {
        SCOPED_TRACE(std::string(c.option) + " " + c.name);
        std::string dir = make_temp_dir();
        make_frame(dir, c.name);
        std::string original = read_file(dir + "/" + c.name);
        run_result r = run_with({c.option, "--embed-original", c.name}, dir, {});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, std::string("\n") + pad16(c.name) + ": not written, it is a file of this conversion\n"))
            << r.out;
        std::string output = std::string(c.name).substr(0, strlen(c.name) - 3) + "DNG";
        EXPECT_EQ(embedded_original(dir + "/" + output), original);
        EXPECT_FALSE(file_exists(dir + "/" + c.name));  // moved into the DNG after verification
    }
}

// An output name taken by a folder, a fifo or a link to a device is refused:
// nothing is written, exiftool never sees it, the input is untouched.
TEST(Safety, OutputThatIsNotARegularFileIsRefused) {
    struct row {
        const char* kind;
        const char* make;  // shell command run in the folder that makes o/a.DNG
        const char* line;
    };
    const row rows[] = {
        {"folder", "mkdir o/a.DNG && cp o/a.dng o/a.DNG/inner.DNG", "is a folder, nothing written"},
        {"fifo", "mkfifo o/a.DNG", "is not a regular file, nothing written"},
        {"device", "ln -s /dev/null o/a.DNG", "is not a regular file, nothing written"},
        {"link to a folder", "mkdir o/elsewhere && cp o/a.dng o/elsewhere/inner.DNG && ln -s elsewhere o/a.DNG",
         "is a folder, nothing written"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.kind);
        std::string dir = make_temp_dir();
        ASSERT_EQ(mkdir((dir + "/o").c_str(), 0755), 0);
        make_frame(dir + "/o", "a.dng");
        ASSERT_EQ(run_program({"sh", "-c", c.make}, dir).status, 0);
        std::string input = read_file(dir + "/o/a.dng");
        std::vector<std::string> before = folder_entries(dir + "/o");
        std::string inner_dir = contains(c.kind, "link") ? "/o/elsewhere" : "/o/a.DNG";
        std::string inner = read_file(dir + inner_dir + "/inner.DNG");
        run_result r = run_with({"--embed-original", "o/a.dng"}, dir, {});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.out, "\nInput file      : o/a.dng\n" + pad16("o/a.DNG") + ": " + c.line + "\n"))
            << r.out;
        EXPECT_FALSE(contains(r.out, "Output file"));
        EXPECT_EQ(summary(r.err), "Failed: o/a.dng: " + std::string(c.line) + "\n1 file failed\n");
        EXPECT_EQ(read_file(dir + "/o/a.dng"), input);
        EXPECT_EQ(folder_entries(dir + "/o"), before);
        EXPECT_EQ(read_file(dir + inner_dir + "/inner.DNG"), inner);
    }
}

// A DNG that cannot be written stops its file: no metadata copy, no
// embedding, no deletion, and an older file of that name stays as it was.
TEST(Safety, FailedWriteStopsTheFile) {
    struct row {
        const char* how;
        std::string reason;
    };
    // Full disk: a small tmpfs where mounting is allowed, else a file-size
    // limit on the program.
    std::string probe = make_temp_dir("lwmnt");
    bool can_mount = mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (can_mount) umount2(probe.c_str(), MNT_DETACH);
    rmdir(probe.c_str());
    const row rows[] = {
        {"full disk", can_mount ? "could not write (No space left on device)" : "could not write (File too large)"},
        {"read-only folder", "could not write (Permission denied)"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.how);
        std::string dir = make_temp_dir();
        std::string work = dir + "/w";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        make_frame(dir, "frame.dng");
        long frame_size = file_size(dir + "/frame.dng");
        run_setup setup;
        bool mounted = false;
        if (std::string(c.how) == "full disk") {
            if (can_mount) {
                std::string opts = "size=" + std::to_string(frame_size + 65536);
                ASSERT_EQ(mount("tmpfs", work.c_str(), "tmpfs", 0, opts.c_str()), 0);
                mounted = true;
            } else {
                setup.fsize_limit = frame_size / 2;
            }
        }
        ASSERT_EQ(run_program({"cp", dir + "/frame.dng", work + "/a.dng"}).status, 0)
            << "the frame must fit the small disk";
        write_file(work + "/a.DNG", "an older file of that name");
        std::string input = read_file(work + "/a.dng");
        if (std::string(c.how) == "read-only folder") {
            ASSERT_EQ(chmod(work.c_str(), 0555), 0);
            setup.drop_dac = true;
        }
        run_result r = run_with({"--embed-original", "a.dng"}, work, setup);
        chmod(work.c_str(), 0755);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, std::string("\n") + pad16("a.DNG") + ": " + c.reason + "\n")) << r.out;
        EXPECT_FALSE(contains(r.out, "copying EXIF")) << r.out;
        EXPECT_FALSE(contains(r.out, "moving into")) << r.out;
        EXPECT_EQ(summary(r.err), "Failed: a.dng: " + c.reason + "\n1 file failed\n");
        EXPECT_EQ(read_file(work + "/a.DNG"), "an older file of that name");
        EXPECT_EQ(read_file(work + "/a.dng"), input);
        EXPECT_EQ(leftovers(work), std::vector<std::string>{});
        if (mounted) umount2(work.c_str(), MNT_DETACH);
    }
}

// Every input is mapped to its output before the first conversion: one
// whose output would be another input, or the output of an earlier one, is
// refused before anything is written.
TEST(Safety, NoCollisionsInsideOneRun) {
    struct row {
        std::vector<std::string> args;
        std::string refused;   // the refused argument
        std::string line;      // its refusal
        std::string written;   // the output that is written
        std::string from;      // by the conversion of this argument
    };
    const row rows[] = {
        {{"a.dng", "a.DNG"}, "a.dng", "its output a.DNG is another input of this run (a.DNG)", "a.DNG", "a.DNG"},
        {{"a.DNG", "a.dng"}, "a.dng", "its output a.DNG is another input of this run (a.DNG)", "a.DNG", "a.DNG"},
        {{"b.CR2", "b.dng"}, "b.dng", "its output b.DNG is also the output of b.CR2", "b.DNG", "b.CR2"},
        {{"b.CR2", "./b.CR2"}, "./b.CR2", "its output ./b.DNG is also the output of b.CR2", "b.DNG", "b.CR2"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::string dir = make_temp_dir();
        // A different frame under every name.
        make_frame(dir, "a.dng", 1);
        make_frame(dir, "a.DNG", 2);
        make_frame(dir, "b.CR2", 3);
        make_frame(dir, "b.dng", 4);
        std::string refused_bytes = read_file(dir + "/" + c.refused);
        // What the converted argument gives alone, in a folder of its own.
        std::string solo = make_temp_dir();
        ASSERT_EQ(run_program({"cp", dir + "/" + c.from, solo + "/" + c.from}).status, 0);
        ASSERT_EQ(run_with({c.from}, solo, {}).status, 0);
        std::string expected = read_file(solo + "/" + c.written);

        run_result r = run_with(c.args, dir, {});
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_TRUE(contains(r.out, "\nInput file      : " + c.refused + "\nRefused         : " + c.line + "\n"))
            << r.out;
        EXPECT_EQ(summary(r.err), "Failed: " + c.refused + ": " + c.line + "\n1 file failed\n");
        if (c.refused != "./b.CR2") {
            EXPECT_EQ(read_file(dir + "/" + c.refused), refused_bytes);
        }
        EXPECT_EQ(read_file(dir + "/" + c.written), expected);
    }
}

// Rebuilding a DNG from its embedded original backs its metadata up under a
// name of its own: the user's X.json is neither read nor changed nor deleted.
// A backup that cannot be made leaves the DNG as it was.
TEST(Safety, RebuildBackupHasANameOfItsOwn) {
    std::string dir = make_temp_dir();
    make_frame(dir, "X.dng");
    ASSERT_EQ(run_with({"--embed-original", "X.dng"}, dir, {}).status, 0);
    exiftool_write(dir + "/X.DNG", {"-XMP:Rating=4", "-XMP:Title=Harbour"});
    write_file(dir + "/X.json", "[{\"SourceFile\": \"X.DNG\", \"XMP:Rating\": 1}]");

    run_result r = run_with({"X.DNG"}, dir, {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "X.DNG           : restoring metadata\n")) << r.out;
    EXPECT_EQ(exiftool_tags(dir + "/X.DNG", {"Rating", "Title"}), (std::vector<std::string>{"4", "Harbour"}));
    EXPECT_EQ(read_file(dir + "/X.json"), "[{\"SourceFile\": \"X.DNG\", \"XMP:Rating\": 1}]");
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"X.DNG", "X.json"}));

    // exiftool's JSON output fails: the DNG is not rebuilt.
    std::string bin = make_temp_dir("fake");
    fake_exiftool(bin, "-j", "exit 1");
    std::string before = read_file(dir + "/X.DNG");
    run_setup s;
    s.extra_path = bin;
    s.env = {"LUMAWEAVE_EXIFTOOL_KEEPER=0"};  // the fake tells the runs apart by their arguments
    r = run_with({"X.DNG"}, dir, s);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(contains(r.out, "X.DNG           : could not backup metadata\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Output file")) << r.out;
    EXPECT_EQ(summary(r.err), "Failed: X.DNG: could not back up its metadata; the DNG is left as it was\n1 file failed\n");
    EXPECT_EQ(read_file(dir + "/X.DNG"), before);
    EXPECT_EQ(read_file(dir + "/X.json"), "[{\"SourceFile\": \"X.DNG\", \"XMP:Rating\": 1}]");
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// A hanging outside program is stopped after LUMAWEAVE_TOOL_TIMEOUT seconds
// with its whole process group; its file fails, nothing is left under its
// output name, and the batch goes on. (No duration is asserted.)
TEST(Safety, HangingToolsAreStopped) {
    struct row {
        const char* what;
        const char* tool;      // which fake
        const char* trigger;   // exiftool argument that makes it hang
        bool output_existed;   // an older hang.DNG is there
    };
    const row rows[] = {
        {"dcraw size query", "dcraw", "", false},
        {"exiftool camera id", "exiftool", "-CanonModelID", false},
        {"exiftool tag copy", "exiftool", "-tagsFromFile", true},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        std::string dir = make_temp_dir();
        std::string bin = make_temp_dir("fake");
        make_frame(dir, "hang.dng", 1);
        make_frame(dir, "next.dng", 2);
        if (c.output_existed) write_file(dir + "/hang.DNG", "older output");
        if (std::string(c.tool) == "dcraw")
            hanging_dcraw(bin);
        else
            fake_exiftool(bin, c.trigger,
                          "case \"$*\" in *hang*) sleep 1000 & echo $! > \"" + bin + "/sleeper\"; wait;; esac");
        run_setup s;
        s.extra_path = bin;
        // Long enough for the real tools on next.dng on a loaded machine.
        // The fake tells the runs apart by their arguments: runs of their
        // own (the keeper's own hang is tested with the keeper).
        s.env = {"LUMAWEAVE_TOOL_TIMEOUT=6", "LUMAWEAVE_EXIFTOOL_KEEPER=0"};
        run_result r = run_with({"hang.dng", "next.dng"}, dir, s);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "did not finish within 6 s and was stopped\n")) << r.out;
        EXPECT_EQ(summary(r.err), "Failed: hang.dng: an outside program did not finish in time\n1 file failed\n");
        if (c.output_existed)
            EXPECT_EQ(read_file(dir + "/hang.DNG"), "older output");
        else
            EXPECT_FALSE(file_exists(dir + "/hang.DNG"));
        EXPECT_TRUE(file_exists(dir + "/next.DNG")) << r.out;
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
        // The sleeper was in the tool's process group and went with it.
        std::string sleeper = read_file(bin + "/sleeper");
        ASSERT_FALSE(sleeper.empty());
        EXPECT_TRUE(process_ends(atoi(sleeper.c_str())));
    }

    // A setting that is not a number of seconds is refused before any file.
    std::string dir = make_temp_dir();
    make_frame(dir, "a.dng");
    run_setup s;
    s.env = {"LUMAWEAVE_TOOL_TIMEOUT=soon"};
    run_result r = run_with({"a.dng"}, dir, s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: LUMAWEAVE_TOOL_TIMEOUT must be a positive number of seconds, not \"soon\"\n");
    EXPECT_FALSE(contains(r.out, "Input file"));
}

// dcraw's reply lines are read whole: text in a long name (or after a
// newline in it) never passes for a size line.
TEST(Safety, DcrawReplyLinesAreReadWhole) {
    const std::vector<std::string> names = {
        std::string(89, 'n') + "Full size: zz.dng",
        std::string(90, 'n') + "Full size: 1 x 1.dng",
        std::string(200, 'l') + "Output size: 1 x 1.dng",
        "line\nFull size: 10 x 10\nOutput size: 8 x 8\nx.dng",
    };
    std::string dir = make_temp_dir();
    std::vector<std::string> args;
    for (const std::string& n : names) {
        make_frame(dir, n);
        args.push_back(n);
    }
    run_result r = run_with(args, dir, {});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t pos = 0;
    for (const std::string& n : names) {
        SCOPED_TRACE(n.substr(0, 40));
        pos = r.out.find("\nInput file      : " + n + "\n", pos);
        ASSERT_NE(pos, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Full size       : 720 x 480\n", pos) - pos < 400, true) << r.out.substr(pos, 400);
        EXPECT_TRUE(file_exists(dir + "/" + n.substr(0, n.size() - 3) + "DNG"));
    }
}

// Soft-film values that cannot give a sound curve are refused like bad
// white balance values: one line, status 1, before any file.
TEST(Safety, SoftFilmValuesAreChecked) {
    std::string dir = make_temp_dir();
    make_frame(dir, "a.dng");
    for (const char* v : {"inf", "nan", "-inf", "1e30", "14.5"}) {
        SCOPED_TRACE(v);
        run_result r = run_with({std::string("--soft-film=") + v, "a.dng"}, dir, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "Invalid soft-film value ")) << r.out;
        EXPECT_TRUE(contains(r.out, ": it must be a finite number of EV up to 14 (0 or less: no curve)\n")) << r.out;
        EXPECT_FALSE(contains(r.out, "Input file")) << r.out;
        EXPECT_FALSE(file_exists(dir + "/a.DNG"));
    }
    // 0 and below: no curve, as designed; the upper limit itself is sound.
    for (const char* v : {"0", "-2", "14"}) {
        SCOPED_TRACE(v);
        run_result r = run_with({std::string("--soft-film=") + v, "a.dng"}, dir, {});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(contains(r.out, "Soft-film curve"), std::string(v) == "14") << r.out;
    }
}

// 0: every file converted, skipped or rejected as not interlaced or not
// supported; 2: some file failed, listed on standard error; 1: fatal and
// option errors.
TEST(Safety, ExitStatusTellsTheTruth) {
    std::string dir = make_temp_dir();
    make_frame(dir, "good.dng", 1);
    make_frame(dir, "flat.dng", 2, {"--pattern", "none"});
    write_file(dir + "/text.CR2", "not a raw file at all\n");
    make_frame(dir, "done.dng", 3);
    write_file(dir + "/done.DNG", "an existing output");
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const row rows[] = {
        {{"good.dng"}, 0, ""},
        {{"flat.dng", "text.CR2", "--skip-existing", "done.dng"}, 0, ""},
        {{"missing.CR2", "good.dng", "also-missing.dng"},
         2,
         "Failed: missing.CR2: File not found\nFailed: also-missing.dng: File not found\n2 files failed\n"},
        {{"--no-such-option", "good.dng"}, 1, ""},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.args[0]);
        run_result r = run_with(c.args, dir, {});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(summary(r.err), c.err);
    }
}

// Messages say what happened: a permission problem, a folder, a missing
// exiftool.
TEST(Safety, MessagesSayWhatHappened) {
    std::string dir = make_temp_dir();
    make_frame(dir, "locked.dng");
    ASSERT_EQ(chmod((dir + "/locked.dng").c_str(), 0), 0);
    ASSERT_EQ(mkdir((dir + "/folder.CR2").c_str(), 0755), 0);
    run_setup s;
    s.drop_dac = true;  // root would read it anyway
    run_result r = run_with({"locked.dng", "folder.CR2"}, dir, s);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.out, "\nInput file      : locked.dng\nCannot read this file: permission denied\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\nInput file      : folder.CR2\nThis is a folder, not a file\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "dcraw could not open")) << r.out;
    EXPECT_EQ(summary(r.err),
              "Failed: locked.dng: Cannot read this file: permission denied\n"
              "Failed: folder.CR2: This is a folder, not a file\n2 files failed\n");

    // Only dcraw on PATH: exiftool is named as missing, and the frame is
    // still converted.
    std::string bin = make_temp_dir("onlydcraw");
    std::string real = program_path("dcraw");
    ASSERT_EQ(symlink(real.c_str(), (bin + "/dcraw").c_str()), 0);
    chmod((dir + "/locked.dng").c_str(), 0644);
    run_result m = run_program({"/usr/bin/env", "PATH=" + bin, LUMAWEAVE_BIN, "locked.dng"}, dir);
    EXPECT_EQ(m.status, 0) << m.out << m.err;
    EXPECT_TRUE(contains(m.err, "lumaweave: exiftool not found (install it or put it on the PATH)\n")) << m.err;
    EXPECT_TRUE(file_exists(dir + "/locked.DNG"));
}
