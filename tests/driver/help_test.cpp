// --help, -h and --version of lumaweave, and --help, -h of lumaweave-sample:
// the answer on standard output, status 0, nothing converted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(help_test, help_prints_the_usage_text_and_converts_nothing) {
    std::string dir = make_temp_dir("lwhelp");
    // The content is no image, but the name exists in the working folder, so the case that passes
    // a.CR2 gives the program a real file it could try to convert.
    write_file(dir + "/a.CR2", "not looked at");
    // Run once as the reference for all four cases; only its part from "Command-line usage: " on
    // is compared, which drops the start-up lines before it.
    run_result usage = run_lumaweave({});
    // Help has to win wherever it stands: after a file name and another option, and before an
    // unknown option, which without it ends the run with status 1.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"},
                                                  {"a.CR2", "--fast", "-h"}, {"--help", "--bogus"}}) {
        SCOPED_TRACE(args[0]);
        run_result r = run_lumaweave(args, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The option list exactly as the usage text without arguments has it.
        std::string list = usage.out.substr(usage.out.find("Command-line usage: "));
        // rfind with position 0 can match only at the very start, so the help text must begin with
        // the list itself, without the start-up lines. The check is an ASSERT because substr below
        // throws when the output is shorter than the list.
        ASSERT_EQ(r.out.rfind(list, 0), 0u) << r.out;
        EXPECT_EQ(r.out.substr(list.size()),
                  "Batches:\n"
                  "-o DIR, --out-dir=DIR: write the outputs (and extracted originals, metadata backups) into the "
                  "folder DIR\n"
                  "--files-from=FILE: convert the files named in FILE, one per line (- reads standard input)\n"
                  "--null          : names in the --files-from lists are separated by NUL bytes (find -print0)\n"
                  "--              : end of the options: every later argument is a file name\n"
                  "-q, --quiet     : print nothing on standard output; the closing summary and errors still go to "
                  "standard error\n"
                  "--report=FILE   : write one JSON object per input file (JSON Lines) into FILE (- for standard "
                  "output)\n"
                  "--strict        : exit with status 2 when any named file was not converted\n"
                  "\n"
                  "Information:\n"
                  "--help, -h      : print this text and exit\n"
                  "--version       : print the program's version and exit\n"
                  "\nThe manual page lumaweave(1) explains every report line, the output names,\n"
                  "the environment variables and the exit statuses.\n");
        // The folder is shared by the cases, so a file left by one of them fails this check in the
        // later ones too.
        EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"a.CR2"});
    }
}

TEST(help_test, version_names_program_version_and_commit) {
    run_result r = run_lumaweave({"--version"});
    EXPECT_EQ(r.status, 0);
    // The project version from the build, and the commit when the sources
    // are a git checkout.
    run_result git = run_program({"git", "-C", LUMAWEAVE_SOURCE_DIR, "rev-parse", "--short=10", "HEAD"});
    // The hash comes with a newline, which the substr drops: 11 bytes of output give a 10-digit
    // commit. A size of 1 or less would leave no hash to compare.
    if (git.status == 0 && git.out.size() > 1)
        EXPECT_EQ(r.out, "lumaweave 1.0.0 (commit " + git.out.substr(0, git.out.size() - 1) + ")\n");
    else
        EXPECT_EQ(r.out, "lumaweave 1.0.0\n");
}

TEST(help_test, sample_tool_help) {
    for (const char* a : {"--help", "-h"}) {
        run_result r = run_program({LUMAWEAVE_SAMPLE_BIN, a});
        EXPECT_EQ(r.status, 0);
        // Only the first two lines are fixed here; the text after them may change freely.
        EXPECT_EQ(r.out.rfind("Usage: lumaweave-sample [OPTIONS] OUTPUT.DNG\n"
                              "       lumaweave-sample --help | -h | --version\n",
                              0),
                  0u)
            << r.out;
        EXPECT_EQ(r.err, "");
    }
    // Still an error without an output file.
    EXPECT_EQ(run_program({LUMAWEAVE_SAMPLE_BIN}).status, 1);
}

}  // namespace
