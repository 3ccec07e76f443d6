// cmake --install into a temporary prefix: the four programs run from
// there, lumaweave finds the compressor installed beside it, and the manual
// page opens with man -l and covers every option and report label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Text as written in the page source, where '-' is "\-".
std::string roff(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

TEST(install_test, programs_and_manual_page_from_a_temporary_prefix) {
    std::string prefix = make_temp_dir("lwinst") + "/usr local";
    run_result inst = run_program({"cmake", "--install", LUMAWEAVE_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
    const std::string bin = prefix + "/bin/";
    EXPECT_EQ(run_program({bin + "lumaweave", "--version"}).out.rfind("lumaweave 1.0.0", 0), 0u);
    EXPECT_EQ(run_program({bin + "lumaweave-dngpack", "--version"}).out.rfind("lumaweave-dngpack 1.0.0", 0), 0u);
    EXPECT_EQ(run_program({bin + "lumaweave-levels", "--version"}).out.rfind("lumaweave-levels 1.0.0", 0), 0u);
    run_result sample = run_program({bin + "lumaweave-sample", "--help"});
    EXPECT_EQ(sample.status, 0);

    // The installed lumaweave converts and compresses with the installed
    // compressor.
    std::string work = make_temp_dir("lwinstw");
    ASSERT_EQ(run_program({bin + "lumaweave-sample", "--no-truth", "--width", "320", "--height", "240", "f.dng"}, work)
                  .status,
              0);
    run_result conv = run_program({bin + "lumaweave", "--compress", "f.dng"}, work);
    EXPECT_EQ(conv.status, 0);
    EXPECT_NE(conv.out.find("Found " + bin + "lumaweave-dngpack\n"), std::string::npos) << conv.out;
    EXPECT_EQ(exiftool_tags(work + "/f.DNG", {"SubIFD:Compression"}), std::vector<std::string>{"JPEG"});

    std::string page = prefix + "/share/man/man1/lumaweave.1";
    ASSERT_TRUE(file_exists(page));
    run_result man = run_program({"/usr/bin/env", "MANWIDTH=100", "man", "-l", page});
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.out.rfind("LUMAWEAVE(1)", 0), 0u) << man.out.substr(0, 200);
    for (const char* section : {"\nOPTIONS\n", "\nOUTPUT FILES\n", "\nREPORT\n", "\nENVIRONMENT\n", "\nEXIT STATUS\n"})
        EXPECT_NE(man.out.find(section), std::string::npos) << section;

    // Every listed option and every report label of a conversion is in the
    // page.
    std::string source = read_file(page);
    std::string usage = run_program({bin + "lumaweave"}).out;
    size_t at = 0;
    int options = 0;
    while ((at = usage.find("\n--", at)) != std::string::npos) {
        size_t end = usage.find_first_of(" %:", at + 1);
        std::string option = usage.substr(at + 1, end - at - 1);
        EXPECT_NE(source.find(roff(option)), std::string::npos) << option;
        options++;
        at = end;
    }
    EXPECT_GT(options, 30);
    int labels = 0;
    size_t start = 0;
    for (size_t i = 0; i < conv.out.size(); i++) {
        if (conv.out[i] != '\n') continue;
        std::string line = conv.out.substr(start, i - start);
        start = i + 1;
        if (line.size() < 18 || line[16] != ':') continue;
        std::string label = line.substr(0, 16);
        label.erase(label.find_last_not_of(' ') + 1);
        // File names, and the options of the "Active options:" listing.
        if (label.find('.') != std::string::npos || label[0] == '-') continue;
        EXPECT_TRUE(source.find(".B " + roff(label) + "\n") != std::string::npos ||
                    source.find(".B " + roff(label) + " ...") != std::string::npos ||
                    source.find("\"" + roff(label) + "\"") != std::string::npos)
            << label;
        labels++;
    }
    EXPECT_GT(labels, 15);
}

}  // namespace
