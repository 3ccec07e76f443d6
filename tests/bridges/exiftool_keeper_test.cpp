// The long-lived exiftool: the same output and status as runs of their own,
// with the real exiftool; runs of their own for arguments an argument file
// cannot carry; a keeper that died or stopped answering is replaced; closed at
// every exit of the program, fatal ones included.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridges/exiftool_run.h"
#include "raw/process.h"
#include "support/exiftool_answer.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

// The same run once through the keeper and once on its own.
void same_both_ways(const std::vector<std::string>& args) {
    unsetenv("LUMAWEAVE_EXIFTOOL_KEEPER");
    answer kept = read_run(args);
    setenv("LUMAWEAVE_EXIFTOOL_KEEPER", "0", 1);
    answer own = read_run(args);
    unsetenv("LUMAWEAVE_EXIFTOOL_KEEPER");
    EXPECT_EQ(kept.status, own.status);
    EXPECT_EQ(kept.out, own.out);
}

class keeper_test : public temp_folder_test {
protected:
    keeper_test() : temp_folder_test("lwkeep") {}
    void SetUp() override {
        ASSERT_TRUE(have_program("exiftool"));
        old_path = getenv("PATH");
        temp_folder_test::SetUp();
        unsetenv("LUMAWEAVE_EXIFTOOL_KEEPER");
    }
    void TearDown() override {
        exiftool_keeper_stop();
        unsetenv("LUMAWEAVE_TOOL_TIMEOUT");
        unsetenv("LUMAWEAVE_EXIFTOOL_KEEPER");
        set_path(old_path);
        temp_folder_test::TearDown();
    }
    std::string old_path;
};

}  // namespace

TEST(keeper_lines, arguments_an_argument_file_carries_unchanged) {
    struct row {
        const char* arg;
        int passes;
    };
    const row rows[] = {
        {"IMG_1.DNG", 1},
        {"name with spaces; $(x) 'q' \"d\".CR2", 1},
        {"./-leading dash.DNG", 1},
        {"-OriginalRawFileData<=raw name.CR2", 1},
        {"-WhiteLevel=15000", 1},
        {"-json=/tmp/x.json", 1},
        {"-UniqueCameraModel<Model", 1},
        {"trailing space ", 1},
        {"line\nbreak.DNG", 0},
        {"cr at end\r", 0},
        {" leading space.DNG", 0},
        {"\tleading tab.DNG", 0},
        {"#comment.DNG", 0},
        {"", 0},
        {"-OriginalRawFileName= spaced.CR2", 0},
        {"-OriginalRawFileData<= spaced.CR2", 0},
        {"-Tag =x", 0},
        {"-execute", 0},
        {"-execute12", 0},
        {"-stay_open", 0},
        {"-@", 0},
    };
    for (const row& r : rows) EXPECT_EQ(exiftool_line_passes(r.arg), r.passes) << "[" << r.arg << "]";
}

// Every kind of run the bridges make gives what a run of its own gives, and
// all of them go to one exiftool.
TEST_F(keeper_test, same_output_and_status_as_runs_of_their_own) {
    make_small_dng("IMG_1.DNG", 15000);
    exiftool_write("IMG_1.DNG", {"-XMP:Rating=3", "-Make=Canon", "-Model=Canon EOS 5D Mark III"});
    write_file("raw.CR2", std::string("raw\0bytes\n{ready1}\n", 20));
    const std::vector<std::vector<std::string>> runs = {
        {"-CanonModelID", "-b", "IMG_1.DNG"},
        {"-WhiteBalance", "-b", "IMG_1.DNG"},
        {"-OriginalRawFileData", "IMG_1.DNG"},
        {"-j", "-G", "-q", "IMG_1.DNG", "--EXIF:all", "--File:all", "--Exiftool:all", "--MakerNotes:all",
         "--Composite:all"},
        {"-Rating", "-b", "missing.DNG"},  // status 1
        {"-q", "-q", "missing.DNG", "-overwrite_original"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 1]);
        same_both_ways(args);
    }
    pid_t first = exiftool_keeper_pid();
    EXPECT_GT(first, 0);

    // A write, then its result read back as binary (an embedded file holding
    // text like the answers' end markers).
    const char* embed[] = {"exiftool", "IMG_1.DNG", "-OriginalRawFileData<=raw.CR2", "-OriginalRawFileName=raw.CR2",
                           "-overwrite_original", "-q", nullptr};
    EXPECT_EQ(exiftool_run(embed), 0);
    answer back = read_run({"IMG_1.DNG", "-OriginalRawFileData", "-b"});
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.out, read_file("raw.CR2"));
    same_both_ways({"IMG_1.DNG", "-OriginalRawFileData", "-b"});
    const char* extract[] = {"exiftool", "IMG_1.DNG", "-OriginalRawFileData", "-b", nullptr};
    EXPECT_EQ(exiftool_run_to_file(extract, "copy.CR2"), 0);
    EXPECT_EQ(read_file("copy.CR2"), read_file("raw.CR2"));
    EXPECT_EQ(exiftool_keeper_pid(), first);
}

// A name that an argument file cannot carry gets a run of its own, with the
// same result.
TEST_F(keeper_test, names_with_a_newline_run_on_their_own) {
    make_small_dng("IMG_1.DNG", 15000);
    answer warm = read_run({"-CanonModelID", "-b", "IMG_1.DNG"});
    pid_t kept = exiftool_keeper_pid();
    ASSERT_GT(kept, 0);
    make_small_dng("two\nlines.DNG", 12000);
    const char* set[] = {"exiftool", "two\nlines.DNG", "-WhiteLevel=9000", "-overwrite_original", "-q", nullptr};
    EXPECT_EQ(exiftool_run(set), 0);
    EXPECT_EQ(exiftool_tags("two\nlines.DNG", {"WhiteLevel"}), std::vector<std::string>{"9000"});
    same_both_ways({"-WhiteLevel", "-b", "two\nlines.DNG"});
    EXPECT_EQ(exiftool_keeper_pid(), kept);
    EXPECT_EQ(warm.status, 0);
}

TEST_F(keeper_test, a_keeper_that_died_is_replaced) {
    make_small_dng("IMG_1.DNG", 15000);
    answer a = read_run({"-WhiteLevel", "-b", "IMG_1.DNG"});
    EXPECT_EQ(a.out, "15000");
    pid_t first = exiftool_keeper_pid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    answer b = read_run({"-WhiteLevel", "-b", "IMG_1.DNG"});
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out, "15000");
    EXPECT_GT(exiftool_keeper_pid(), 0);
    EXPECT_NE(exiftool_keeper_pid(), first);
}

// One that stops answering is killed at the time limit, counted as a
// timed-out program, and a working one takes its place on the next use.
TEST_F(keeper_test, a_keeper_that_stops_answering_is_replaced) {
    make_small_dng("IMG_1.DNG", 15000);
    std::string bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    // Takes the arguments and never answers; its helper shares its group.
    write_script(bin + "/exiftool", "#!/bin/sh\nsleep 1000 &\necho $! > '" + bin + "/helper'\ncat > /dev/null\n");
    prepend_path(bin);
    setenv("LUMAWEAVE_TOOL_TIMEOUT", "1", 1);
    int timeouts = process_timeouts();
    answer hung;
    std::string said = capture_stdout([&] { hung = read_run({"-WhiteLevel", "-b", "IMG_1.DNG"}); });
    EXPECT_EQ(said, "**WARNING** exiftool did not finish within 1 s and was stopped\n");
    EXPECT_EQ(hung.status, 128 + SIGKILL);
    EXPECT_EQ(hung.out, "");
    EXPECT_EQ(process_timeouts(), timeouts + 1);
    EXPECT_EQ(exiftool_keeper_pid(), -1);
    std::string helper = read_file(bin + "/helper");
    ASSERT_FALSE(helper.empty());
    EXPECT_TRUE(process_ends(atoi(helper.c_str())));

    set_path(old_path);
    unsetenv("LUMAWEAVE_TOOL_TIMEOUT");
    answer fine = read_run({"-WhiteLevel", "-b", "IMG_1.DNG"});
    EXPECT_EQ(fine.status, 0);
    EXPECT_EQ(fine.out, "15000");
}

// The program closes its keeper at every exit: a normal end, a fatal
// "debug exit", and being killed outright.
TEST_F(keeper_test, the_program_closes_its_keeper_at_every_exit) {
    std::string bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    write_script(bin + "/exiftool", "#!/bin/sh\ncase \"$1\" in -stay_open) echo $$ >> '" + bin +
                                        "/keepers';; esac\nexec '" + program_path("exiftool") + "' \"$@\"\n");
    run_result gen = run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "720", "--height", "480",
                                  dir + "/a.dng"});
    ASSERT_EQ(gen.status, 0) << gen.err;

    auto keepers = [&] {
        std::vector<pid_t> ids;
        std::string text = read_file(bin + "/keepers");
        for (size_t p = 0; p < text.size();) {
            size_t e = text.find('\n', p);
            ids.push_back(atoi(text.substr(p, e - p).c_str()));
            p = e == std::string::npos ? text.size() : e + 1;
        }
        unlink((bin + "/keepers").c_str());
        return ids;
    };
    struct row {
        const char* how;
        std::vector<std::string> args;
        int status;
    };
    const row rows[] = {{"normal end", {"a.dng"}, 0}, {"debug exit", {"--debug-amaze", "a.dng"}, 1}};
    for (const row& c : rows) {
        SCOPED_TRACE(c.how);
        run_result r = run_lumaweave(c.args, dir, bin);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        std::vector<pid_t> ids = keepers();
        ASSERT_EQ(ids.size(), 1u);  // one exiftool for the whole run
        EXPECT_FALSE(process_alive(ids[0]));
    }

    // Killed while dcraw hangs: the keeper (started for the camera id)
    // dies with it.
    write_script(bin + "/dcraw", "#!/bin/sh\necho $$ > '" + bin + "/dcraw.pid'\nexec sleep 1000\n");
    pid_t pid = fork();
    if (pid == 0) {
        std::string p = bin + ":" + old_path;
        setenv("PATH", p.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(LUMAWEAVE_BIN, LUMAWEAVE_BIN, "a.dng", (char*)nullptr);
        _exit(127);
    }
    for (int i = 0; i < 1500 && read_file(bin + "/keepers").empty(); i++) usleep(20000);
    std::vector<pid_t> ids = keepers();
    ASSERT_EQ(ids.size(), 1u);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(process_ends(ids[0]));
    // The hanging dcraw is in a group of its own; end it here.
    std::string dcraw = read_file(bin + "/dcraw.pid");
    if (!dcraw.empty()) kill(atoi(dcraw.c_str()), SIGKILL);
}

// The same conversions with the keeper and with runs of their own give the
// same files, byte for byte, and the same report.
TEST(keeper_conversions, same_files_with_and_without_the_keeper) {
    auto normalised = [](const std::string& out) {
        std::string result;
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(start, end - start);
            start = end + 1;
            if (line.rfind("Amaze took", 0) == 0) continue;  // a processor-time report
            size_t t = line.find(".lw-");
            if (t != std::string::npos && t + 10 <= line.size()) line.replace(t + 4, 6, "XXXXXX");
            result += line + "\n";
        }
        return result;
    };
    const std::vector<std::vector<std::string>> runs = {
        {"--embed-original", "a.dng"},
        {"b.dng", "c.dng", "--same-levels"},
        {"--wb=exif", "d.dng"},
        {"a.DNG"},  // rebuilt from its embedded original, metadata backed up and restored
    };
    std::string dirs[2];
    std::string reports[2];
    for (int keeper = 0; keeper < 2; keeper++) {
        std::string& dir = dirs[keeper];
        dir = make_temp_dir(keeper ? "lwkept" : "lwown");
        int seed = 1;
        for (const char* name : {"a.dng", "b.dng", "c.dng", "d.dng"}) {
            run_result g = run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "720", "--height", "480",
                                        "--seed", std::to_string(seed++), dir + "/" + name});
            ASSERT_EQ(g.status, 0) << g.err;
        }
        for (const auto& args : runs) {
            std::vector<std::string> argv{"/usr/bin/env",
                                          std::string("LUMAWEAVE_EXIFTOOL_KEEPER=") + (keeper ? "1" : "0"),
                                          LUMAWEAVE_BIN};
            argv.insert(argv.end(), args.begin(), args.end());
            run_result r = run_program(argv, dir);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            reports[keeper] += normalised(r.out);
        }
    }
    EXPECT_EQ(reports[1], reports[0]);
    std::vector<std::string> names = folder_entries(dirs[0]);
    EXPECT_EQ(folder_entries(dirs[1]), names);
    EXPECT_EQ(names, (std::vector<std::string>{"a.DNG", "b.DNG", "b.dng", "c.DNG", "c.dng", "d.DNG", "d.dng"}));
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(read_file(dirs[0] + "/" + n) == read_file(dirs[1] + "/" + n));
    }
}

// An exiftool that keeps open but does not echo the status of a command
// cannot be trusted with statuses: the command runs again on its own, as
// does every later one.
TEST_F(keeper_test, a_keeper_without_status_echo_gives_way_to_runs_of_their_own) {
    std::string bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    write_script(bin + "/exiftool",
                 "#!/bin/sh\n"
                 "if [ \"$1\" = -stay_open ]; then\n"
                 "  while IFS= read -r line; do case \"$line\" in -execute*) echo \"{ready${line#-execute}}\";; esac; done\n"
                 "  exit 0\n"
                 "fi\n"
                 "printf 'own run'\nexit 3\n");
    prepend_path(bin);
    for (int i = 0; i < 2; i++) {
        answer a = read_run({"-WhiteLevel", "-b", "IMG_1.DNG"});
        EXPECT_EQ(a.status, 3);
        EXPECT_EQ(a.out, "own run");
        EXPECT_EQ(exiftool_keeper_pid(), -1);
    }
}

// A keeper that ends at once without answering anything: started once in
// the whole run (never again for the next command), and every command then
// runs exactly once on its own, with the conversion's usual result.
TEST(keeper_conversions, a_keeper_that_exits_at_once_is_started_once) {
    std::string dir = make_temp_dir("lwkeepx");
    std::string bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string log = dir + "/calls.log";
    write_script(bin + "/exiftool", "#!/bin/sh\n"
                                    "if [ \"$1\" = -stay_open ]; then echo keeper >> '" + log + "'; exit 0; fi\n"
                                    "echo \"run $*\" >> '" + log + "'\n"
                                    "exec " + program_path("exiftool") + " \"$@\"\n");
    run_result s = run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", dir + "/a.dng"});
    ASSERT_EQ(s.status, 0);
    run_result r = run_lumaweave({"--embed-original-copy", "a.dng"}, dir, bin);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> calls;
    std::string text = read_file(log);
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        calls.push_back(text.substr(at, end - at));
    }
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "keeper"), 1) << text;
    std::vector<std::string> sorted = calls;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << "a command ran twice:\n" << text;
    // The runs a conversion with an embedded copy makes, each once.
    for (const char* part : {"-CanonModelID", "-tagsFromFile", "-OriginalRawFileData<=", "-OriginalRawFileData -b"})
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [&](const std::string& c) { return c.find(part) != std::string::npos; }),
                  1)
            << part << "\n" << text;
    EXPECT_TRUE(file_exists(dir + "/a.DNG"));
}

// The same keeper, gone before the command is through. Above, the short
// commands nearly always reach the pipe before the keeper ends, so it is
// the answer that fails; a command longer than a pipe holds waits in the
// write until the keeper has ended, so here the write fails, and that too
// means it cannot keep open: started once for both commands (not again for
// a second try, nor for the next command), each run once on its own.
TEST_F(keeper_test, a_keeper_gone_before_taking_a_long_command_is_started_once) {
    make_small_dng("IMG_1.DNG", 15000);
    exiftool_write("IMG_1.DNG", {"-XMP:Rating=3"});
    std::string bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string log = dir + "/calls.log";
    write_script(bin + "/exiftool", "#!/bin/sh\n"
                                    "if [ \"$1\" = -stay_open ]; then echo keeper >> '" + log + "'; exit 0; fi\n"
                                    "echo run >> '" + log + "'\n"
                                    "exec " + program_path("exiftool") + " \"$@\"\n");
    prepend_path(bin);
    // Tags no file has pad the command to well over a pipe's 64 KiB, so
    // that sending it waits until the keeper has ended.
    std::vector<std::string> args{"-XMP:Rating", "-b"};
    for (int i = 0; i < 8000; i++) args.push_back("-XMP:NoSuchTag" + std::to_string(i));
    args.push_back("IMG_1.DNG");
    answer a = read_run(args);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, "3");
    answer b = read_run({"-WhiteLevel", "-b", "IMG_1.DNG"});
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out, "15000");
    EXPECT_EQ(read_file(log), "keeper\nrun\nrun\n");
}

// A keeper that dies while writing a file leaves exiftool's temporary
// beside it; the command sent again to its successor removes that first,
// so that the write is not refused for it.
TEST_F(keeper_test, the_retry_after_a_keeper_died_writing_removes_its_leftover) {
    make_small_dng("IMG_1.DNG", 15000);
    std::string bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    // Runs each command as a run of its own of the real exiftool and
    // answers as a keeper does; the first time it is asked to write the
    // rating, it leaves the temporary and dies instead.
    write_script(bin + "/exiftool",
                 "#!/bin/sh\n"
                 "real=" + program_path("exiftool") + "\n"
                 "[ \"$1\" = -stay_open ] || exec \"$real\" \"$@\"\n"
                 "while IFS= read -r echo3; do\n"
                 "  IFS= read -r mark\n"
                 "  set --\n"
                 "  while IFS= read -r line; do case \"$line\" in -execute*) break;; esac; set -- \"$@\" \"$line\"; done\n"
                 "  target=; for a in \"$@\"; do case \"$a\" in -*) ;; *) target=$a;; esac; done\n"
                 "  case \" $* \" in *' -XMP:Rating=3 '*) if [ ! -e '" + dir + "/died' ]; then\n"
                 "    : > '" + dir + "/died'; : > \"${target}_exiftool_tmp\"; kill -9 $$; fi;; esac\n"
                 "  \"$real\" \"$@\"\n"
                 "  st=$?\n"
                 "  printf '%s%s}\\n' \"${mark%\\$\\{status\\}\\}}\" \"$st\"\n"
                 "  printf '{ready%s}\\n' \"${line#-execute}\"\n"
                 "done\n");
    prepend_path(bin);
    answer a = read_run({"-WhiteLevel", "-b", "IMG_1.DNG"});
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.out, "15000");
    const char* write[] = {"exiftool", "-XMP:Rating=3", "IMG_1.DNG", "-overwrite_original", "-q", nullptr};
    EXPECT_EQ(exiftool_run(write), 0);
    EXPECT_TRUE(file_exists("died"));
    EXPECT_FALSE(file_exists("IMG_1.DNG_exiftool_tmp"));
    EXPECT_EQ(read_run({"-XMP:Rating", "-b", "IMG_1.DNG"}).out, "3");
}
