// The process module passes every argument through unchanged and never
// involves a shell.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "raw/process.h"
#include "support/test_support.h"

// Reads until fread returns 0, which happens on an error as well as at end of file. Appending by
// count keeps zero bytes in the text.
static std::string read_all(FILE* f) {
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

TEST(Process, HostileNamesArriveAsOneArgument) {
    std::string dir = make_temp_dir();
    // Anything a shell created through the touch names would land in this fresh directory, where
    // the relative file_exists checks at the end look for it.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const char* names[] = {
        "with space.CR2", "quote\"d'.CR2", "semi;colon.CR2", "$(touch pwned).CR2", "`touch pwned2`.CR2",
        "new\nline.CR2",  "-leading-dash.CR2", "&& touch pwned3", "|cat", "*",
    };
    for (const char* name : names) {
        // printf prints its argument verbatim; argv[0] is looked up on PATH.
        const char* argv[] = {"printf", "%s", name, nullptr};
        process_pipe p;
        ASSERT_TRUE(process_open_read(argv, &p));
        std::string got = read_all(p.out);
        // The output is read to its end first, so the child is not left blocked on a full pipe
        // while the close waits for it.
        EXPECT_EQ(process_close(&p), 0);
        EXPECT_EQ(got, name);
    }
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists("pwned2"));
    EXPECT_FALSE(file_exists("pwned3"));
}

TEST(Process, ExitStatusAndMissingProgram) {
    const char* ok[] = {"true", nullptr};
    const char* fail[] = {"sh", "-c", "exit 3", nullptr};
    const char* missing[] = {"lumaweave-no-such-program", nullptr};
    // A program that ran reports its own exit status, here 0 or 3, while -1 means it could not be
    // started.
    EXPECT_EQ(process_run(ok), 0);
    EXPECT_EQ(process_run(fail), 3);
    EXPECT_EQ(process_run(missing), -1);
    process_pipe p;
    EXPECT_FALSE(process_open_read(missing, &p));
}

TEST(Process, OutputIntoFileIsBinaryExact) {
    std::string dir = make_temp_dir();
    std::string out = dir + "/out.bin";
    // Every byte value, including 0 and CR/LF, survives unchanged.
    std::string expect;
    for (int i = 0; i < 256; i++) expect += (char)i;
    write_file(dir + "/in.bin", expect);
    std::string in = dir + "/in.bin";
    const char* argv[] = {"cat", in.c_str(), nullptr};
    EXPECT_EQ(process_run_to_file(argv, out.c_str()), 0);
    EXPECT_EQ(read_file(out), expect);
    const char* missing[] = {"lumaweave-no-such-program", nullptr};
    EXPECT_EQ(process_run_to_file(missing, out.c_str()), -1);
    // Here cat itself exists, but the output file cannot be created in a missing directory, and
    // that also gives -1.
    EXPECT_EQ(process_run_to_file(argv, (dir + "/no/such/dir/x").c_str()), -1);
}
