// The pool of long-lived exiftools: commands from two threads at once go to
// two keepers, each answer the one a run of its own gives; no more keepers
// than allowed; a keeper outlives the thread that had it started; one that
// cannot keep open is started once even when two threads ask at once; the
// count setting warns once about a value it cannot use; a batch closes all
// its keepers at its end, and they die with it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bridges/exiftool_run.h"
#include "raw/process.h"
#include "support/exiftool_answer.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

// The same run on its own (set before any other thread runs: the switch is
// read from the environment).
answer own_run(const std::vector<std::string>& args) {
    setenv("LUMAWEAVE_EXIFTOOL_KEEPER", "0", 1);
    answer a = read_run(args);
    unsetenv("LUMAWEAVE_EXIFTOOL_KEEPER");
    return a;
}

// Waits for a file some other process makes; false when it never came.
bool appears(const std::string& path) {
    for (int i = 0; i < 3000; i++) {
        if (file_exists(path)) return true;
        usleep(20000);
    }
    return false;
}

class keeper_pool_test : public temp_folder_test {
protected:
    keeper_pool_test() : temp_folder_test("lwpool") {}
    void SetUp() override {
        ASSERT_TRUE(have_program("exiftool"));
        old_path = getenv("PATH");
        temp_folder_test::SetUp();
        unsetenv("LUMAWEAVE_EXIFTOOL_KEEPER");
        // A pool of several keepers, whatever the default.
        exiftool_keeper_set_count_for_tests(3);
        bin = dir + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    }
    void TearDown() override {
        exiftool_keeper_stop();
        exiftool_keeper_set_count_for_tests(0);
        set_path(old_path);
        temp_folder_test::TearDown();
    }

    // The real exiftool behind a keeper that holds back any command naming
    // a file "hold-*" (it makes "holding-<name>" and waits for
    // "release-<name>"), and that notes each keeper's id in "keepers".
    // Runs of their own are the real exiftool's.
    void hold_keepers() {
        write_script(bin + "/exiftool",
                     "#!/bin/sh\n"
                     "real=" + program_path("exiftool") + "\n"
                     "[ \"$1\" = -stay_open ] || exec \"$real\" \"$@\"\n"
                     "echo $$ >> '" + dir + "/keepers'\n"
                     "while IFS= read -r line; do\n"
                     "  case \"$line\" in hold-*)\n"
                     "    : > '" + dir + "/holding-'\"$line\"\n"
                     "    while [ ! -e '" + dir + "/release-'\"$line\" ]; do sleep 0.02; done;;\n"
                     "  esac\n"
                     "  printf '%s\\n' \"$line\"\n"
                     "done | \"$real\" \"$@\"\n");
        prepend_path(bin);
    }

    std::vector<pid_t> keepers() {
        std::vector<pid_t> ids;
        for (const std::string& line : split_lines(read_file(dir + "/keepers"))) ids.push_back(atoi(line.c_str()));
        return ids;
    }

    std::string old_path, bin;
};

}  // namespace

// While one keeper is held on a command, the next commands go to a second
// keeper, each answered as a run of its own answers it; the held one then
// gets its own answer too. The second keeper, started on a thread that has
// ended since, goes on serving: nothing is started a third time.
TEST_F(keeper_pool_test, two_commands_at_once_go_to_two_keepers) {
    make_small_dng("IMG_1.DNG", 15000);
    make_small_dng("hold-2.DNG", 12000);
    exiftool_write("IMG_1.DNG", {"-XMP:Rating=3", "-Make=Canon", "-Model=Canon EOS 5D Mark III"});
    hold_keepers();
    const std::vector<std::vector<std::string>> runs = {
        {"-CanonModelID", "-b", "IMG_1.DNG"},
        {"-WhiteLevel", "-b", "IMG_1.DNG"},
        {"-j", "-G", "-q", "IMG_1.DNG", "--File:all", "--Exiftool:all"},
        {"-Rating", "-b", "missing.DNG"},  // status 1
    };
    const std::vector<std::string> held_run = {"-WhiteLevel", "-b", "hold-2.DNG"};
    std::vector<answer> own;
    for (const auto& args : runs) own.push_back(own_run(args));
    answer own_held = own_run(held_run);
    ASSERT_EQ(own_held.out, "12000");
    ASSERT_EQ(own[1].out, "15000");
    ASSERT_EQ(own[3].status, 1);

    // The first keeper answers once, then takes the held command.
    EXPECT_EQ(read_run({"-WhiteLevel", "-b", "IMG_1.DNG"}).out, "15000");
    ASSERT_EQ(keepers().size(), 1u);
    answer held;
    std::thread holder([&] { held = read_run(held_run); });
    EXPECT_TRUE(appears(dir + "/holding-hold-2.DNG"));

    std::vector<answer> kept(runs.size());
    std::thread asker([&] {
        for (size_t i = 0; i < runs.size(); i++) kept[i] = read_run(runs[i]);
    });
    asker.join();
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(runs[i][0] + " " + runs[i][2]);
        EXPECT_EQ(kept[i].status, own[i].status);
        EXPECT_EQ(kept[i].out, own[i].out);
    }
    EXPECT_EQ(keepers().size(), 2u);
    // The asking thread has ended; its keeper still serves.
    EXPECT_EQ(read_run({"-Rating", "-b", "IMG_1.DNG"}).out, "3");
    EXPECT_EQ(keepers().size(), 2u);

    write_file(dir + "/release-hold-2.DNG", "");
    holder.join();
    EXPECT_EQ(held.status, own_held.status);
    EXPECT_EQ(held.out, own_held.out);
    std::vector<pid_t> ids = keepers();
    ASSERT_EQ(ids.size(), 2u);
    for (pid_t p : ids) EXPECT_TRUE(process_alive(p));
    EXPECT_EQ(exiftool_keeper_pid_at(0), ids[0]);
    EXPECT_EQ(exiftool_keeper_pid_at(1), ids[1]);
}

// With every allowed keeper held, one more command waits for a keeper
// rather than starting another, and is answered once one is free.
TEST_F(keeper_pool_test, no_more_keepers_than_allowed) {
    make_small_dng("IMG_1.DNG", 15000);
    hold_keepers();
    for (int allowed : {1, 2, 3}) {
        SCOPED_TRACE(allowed);
        exiftool_keeper_stop();
        unlink((dir + "/keepers").c_str());
        exiftool_keeper_set_count_for_tests(allowed);
        EXPECT_EQ(exiftool_keeper_count(), allowed);
        EXPECT_EQ(read_run({"-WhiteLevel", "-b", "IMG_1.DNG"}).out, "15000");
        std::vector<std::thread> holders;
        std::vector<answer> held(allowed);
        for (int h = 0; h < allowed; h++) {
            std::string name = "hold-" + std::to_string(allowed) + "-" + std::to_string(h) + ".DNG";
            make_small_dng(name, 11000 + h);
            holders.emplace_back([&held, h, name] { held[h] = read_run({"-WhiteLevel", "-b", name}); });
            EXPECT_TRUE(appears(dir + "/holding-" + name));
        }
        EXPECT_EQ((int)keepers().size(), allowed);
        answer extra;
        std::thread waiting([&] { extra = read_run({"-WhiteLevel", "-b", "IMG_1.DNG"}); });
        for (int h = 0; h < allowed; h++)
            write_file(dir + "/release-hold-" + std::to_string(allowed) + "-" + std::to_string(h) + ".DNG", "");
        for (std::thread& t : holders) t.join();
        waiting.join();
        EXPECT_EQ(extra.out, "15000");
        for (int h = 0; h < allowed; h++) EXPECT_EQ(held[h].out, std::to_string(11000 + h));
        EXPECT_EQ((int)keepers().size(), allowed);
        EXPECT_EQ(exiftool_keeper_pid_at(allowed), -1);
    }
}

// An exiftool that ends as soon as it is asked to keep open: two threads
// asking at once start it once between them, and each command then runs
// once on its own with its usual answer.
TEST_F(keeper_pool_test, a_keeper_that_cannot_keep_open_is_started_once_from_two_threads) {
    make_small_dng("IMG_1.DNG", 15000);
    make_small_dng("IMG_2.DNG", 12000);
    std::string log = dir + "/calls.log";
    // It ends only once released, so that the second thread asks while the
    // first one's keeper is still starting.
    write_script(bin + "/exiftool", "#!/bin/sh\n"
                                    "if [ \"$1\" = -stay_open ]; then echo keeper >> '" + log + "'\n"
                                    "  while [ ! -e '" + dir + "/release' ]; do sleep 0.02; done; exit 0; fi\n"
                                    "echo \"run $*\" >> '" + log + "'\n"
                                    "exec " + program_path("exiftool") + " \"$@\"\n");
    prepend_path(bin);
    answer first, second;
    std::thread one([&] { first = read_run({"-WhiteLevel", "-b", "IMG_1.DNG"}); });
    EXPECT_TRUE(appears(log));
    std::thread two([&] { second = read_run({"-WhiteLevel", "-b", "IMG_2.DNG"}); });
    usleep(200000);  // lets the second thread reach the pool (it passes either way)
    write_file(dir + "/release", "");
    one.join();
    two.join();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "15000");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "12000");
    std::vector<std::string> calls = split_lines(read_file(log));
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"keeper", "run -WhiteLevel -b IMG_1.DNG", "run -WhiteLevel -b IMG_2.DNG"}));
    EXPECT_EQ(exiftool_keeper_pid(), -1);
    // Later commands do not try again.
    EXPECT_EQ(read_run({"-WhiteLevel", "-b", "IMG_1.DNG"}).out, "15000");
    calls = split_lines(read_file(log));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "keeper"), 1);
}

TEST(keeper_count, values_of_the_setting) {
    struct row {
        const char* value;  // null: unset
        int count;
        bool warns;
    };
    const row rows[] = {
        {nullptr, 1, false}, {"1", 1, false}, {"3", 3, false}, {"8", 8, false},  {"0", 1, true},
        {"9", 1, true},      {"12", 1, true}, {"-2", 1, true}, {"", 1, true},    {" 2", 1, true},
        {"2 ", 1, true},     {"two", 1, true}, {"2x", 1, true}, {"+2", 1, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(unset)");
        int count = 0;
        std::string said = capture_stderr([&] { count = exiftool_keeper_count_from(r.value); });
        EXPECT_EQ(count, r.count);
        if (r.warns)
            EXPECT_EQ(said, std::string("**WARNING** LUMAWEAVE_EXIFTOOL_KEEPERS=") + r.value +
                                " is not a count from 1 to 8; using 1\n");
        else
            EXPECT_EQ(said, "");
    }
}

// A run given a count it cannot use says so once, however many exiftool
// commands it makes, and converts every file as a run with the default
// count does.
TEST(keeper_count, a_bad_setting_warns_once_and_the_run_goes_on) {
    std::string dirs[2];
    std::string outs[2];
    for (int bad = 0; bad < 2; bad++) {
        dirs[bad] = make_temp_dir(bad ? "lwpoolbad" : "lwpoolok");
        std::vector<std::string> argv{"/usr/bin/env"};
        if (bad) argv.push_back("LUMAWEAVE_EXIFTOOL_KEEPERS=many");
        argv.push_back(LUMAWEAVE_BIN);
        for (int seed = 1; seed <= 3; seed++) {
            std::string name = "f" + std::to_string(seed) + ".dng";
            run_result g = run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "720", "--height", "480",
                                        "--seed", std::to_string(seed), dirs[bad] + "/" + name});
            ASSERT_EQ(g.status, 0) << g.err;
            argv.push_back(name);
        }
        argv.push_back("--embed-original-copy");
        run_result r = run_program(argv, dirs[bad]);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        outs[bad] = r.err;
    }
    const std::string warning = "**WARNING** LUMAWEAVE_EXIFTOOL_KEEPERS=many is not a count from 1 to 8; using 1\n";
    EXPECT_EQ(outs[0].find("LUMAWEAVE_EXIFTOOL_KEEPERS"), std::string::npos) << outs[0];
    size_t at = outs[1].find(warning);
    ASSERT_NE(at, std::string::npos) << outs[1];
    EXPECT_EQ(outs[1].find("LUMAWEAVE_EXIFTOOL_KEEPERS", at + warning.size()), std::string::npos) << outs[1];
    std::vector<std::string> names = folder_entries(dirs[0]);
    EXPECT_EQ(folder_entries(dirs[1]), names);
    EXPECT_EQ(names, (std::vector<std::string>{"f1.DNG", "f1.dng", "f2.DNG", "f2.dng", "f3.DNG", "f3.dng"}));
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(read_file(dirs[0] + "/" + n) == read_file(dirs[1] + "/" + n));
    }
}

// A batch may have several keepers at once (here a slow metadata copy lets
// the next file's queries find the first one busy): every one of them is
// closed when the run ends, and every one dies with a run killed outright.
TEST(keeper_pool_conversions, every_keeper_of_a_batch_is_closed_at_its_end_and_dies_with_it) {
    std::string dir = make_temp_dir("lwpoolrun");
    std::string bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::vector<std::string> files;
    for (int seed = 1; seed <= 4; seed++) {
        files.push_back(std::string(1, (char)('a' + seed - 1)) + ".dng");
        run_result g = run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "720", "--height", "480", "--seed",
                                    std::to_string(seed), dir + "/" + files.back()});
        ASSERT_EQ(g.status, 0) << g.err;
    }
    auto keepers = [&] {
        std::vector<pid_t> ids;
        for (const std::string& line : split_lines(read_file(dir + "/keepers"))) ids.push_back(atoi(line.c_str()));
        unlink((dir + "/keepers").c_str());
        return ids;
    };
    std::string real = program_path("exiftool");

    // The real exiftool behind a keeper that takes half a second longer
    // over each metadata copy.
    write_script(bin + "/exiftool", "#!/bin/sh\n"
                                    "[ \"$1\" = -stay_open ] || exec '" + real + "' \"$@\"\n"
                                    "echo $$ >> '" + dir + "/keepers'\n"
                                    "while IFS= read -r line; do\n"
                                    "  case \"$line\" in -tagsFromFile) sleep 0.5;; esac\n"
                                    "  printf '%s\\n' \"$line\"\n"
                                    "done | '" + real + "' \"$@\"\n");
    run_result r = run_lumaweave(files, dir, bin);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<pid_t> ids = keepers();
    SCOPED_TRACE(std::to_string(ids.size()) + " keepers");
    EXPECT_GE(ids.size(), 1u);
    EXPECT_LE(ids.size(), 3u);
    for (pid_t p : ids) EXPECT_FALSE(process_alive(p)) << p;

    // Killed while dcraw hangs on the last file, the others converted or
    // under way.
    write_script(bin + "/exiftool", "#!/bin/sh\ncase \"$1\" in -stay_open) echo $$ >> '" + dir +
                                        "/keepers';; esac\nexec '" + real + "' \"$@\"\n");
    write_script(bin + "/dcraw", "#!/bin/sh\ncase \"$*\" in *d.dng*) echo $$ > '" + dir +
                                     "/dcraw.pid'; exec sleep 1000;; esac\nexec '" + program_path("dcraw") +
                                     "' \"$@\"\n");
    for (const std::string& f : files) unlink((dir + "/" + f.substr(0, 2) + "DNG").c_str());
    pid_t pid = fork();
    if (pid == 0) {
        std::string p = bin + ":" + getenv("PATH");
        setenv("PATH", p.c_str(), 1);
        if (chdir(dir.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(LUMAWEAVE_BIN, LUMAWEAVE_BIN, "a.dng", "b.dng", "c.dng", "d.dng", (char*)nullptr);
        _exit(127);
    }
    EXPECT_TRUE(appears(dir + "/dcraw.pid"));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ids = keepers();
    EXPECT_GE(ids.size(), 1u);
    for (pid_t p : ids) EXPECT_TRUE(process_ends(p)) << p;
    // The hanging dcraw is in a group of its own; end it here.
    std::string dcraw = read_file(dir + "/dcraw.pid");
    if (!dcraw.empty()) kill(atoi(dcraw.c_str()), SIGKILL);
}
