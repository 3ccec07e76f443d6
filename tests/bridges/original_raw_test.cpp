// Embedding, detecting and extracting the original raw file against the real
// exiftool; a fake exiftool only where the real one cannot be made to
// misbehave (a wrong read-back, a failing embed).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bridges/original_raw.h"
#include "framegen.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

const long mib = 1048576;

// Deterministic stand-in for a camera file: every byte differs from its
// neighbours in a pattern that does not repeat at 1 MiB steps.
std::string original_bytes(long size, uint32_t seed) {
    std::string s((size_t)size, '\0');
    uint32_t x = seed;
    for (long i = 0; i < size; i++) {
        x = x * 1664525u + 1013904223u;
        s[(size_t)i] = (char)(x >> 24);
    }
    return s;
}

class original_raw_test : public temp_folder_test {
protected:
    original_raw_test() : temp_folder_test("lworig") {}
    void SetUp() override {
        ASSERT_TRUE(have_program("exiftool"));
        exiftool = program_path("exiftool");
        temp_folder_test::SetUp();
        old_path = getenv("PATH");
    }
    void TearDown() override {
        unsetenv("LUMAWEAVE_EXIFTOOL_KEEPER");
        set_path(old_path);
        temp_folder_test::TearDown();
    }

    // A fake exiftool first on PATH: `readback` is run (by sh) instead of the
    // real tool for the read-back/extract call (DNG -OriginalRawFileData -b),
    // `embed` instead of the embed call; everything else goes to the real one.
    void fake_exiftool(const std::string& readback, const std::string& embed = "") {
        std::string tools = dir + "/tools";
        mkdir(tools.c_str(), 0755);
        std::string script = "#!/bin/sh\n";
        if (!readback.empty()) script += "if [ \"$3\" = \"-b\" ]; then " + readback + "; exit 0; fi\n";
        if (!embed.empty()) script += "if [ \"$4\" = \"-overwrite_original\" ]; then " + embed + "; fi\n";
        script += "exec '" + exiftool + "' \"$@\"\n";
        write_script(tools + "/exiftool", script);
        prepend_path(tools);
        // The fake tells the runs apart by their own argument lists.
        setenv("LUMAWEAVE_EXIFTOOL_KEEPER", "0", 1);
    }

    std::string exiftool, old_path;
};

TEST_F(original_raw_test, detection_reports_only_embedded_data) {
    make_small_dng("IMG_1.DNG");
    std::string out = capture_stdout([] { EXPECT_EQ(dng_has_original_raw("IMG_1.DNG"), 0); });
    EXPECT_EQ(out, "");
    out = capture_stdout([] { EXPECT_EQ(dng_has_original_raw("missing.DNG"), 0); });
    EXPECT_EQ(out, "");

    write_file("IMG_1.CR2", original_bytes(1000, 7));
    capture_stdout([] { embed_original_raw("IMG_1.DNG", "IMG_1.CR2", 0); });
    out = capture_stdout([] { EXPECT_EQ(dng_has_original_raw("IMG_1.DNG"), 1); });
    EXPECT_EQ(out, "");
}

// Sizes at and around the 1 MiB read size, with the move and copy variants;
// every verified original comes back byte for byte on extraction.
TEST_F(original_raw_test, embed_verifies_exact_size_and_moves_only_after_success) {
    struct row {
        long size;
        int move;
    };
    const row rows[] = {{mib, 1}, {3 * mib + 5, 1}, {2 * mib, 0}, {17, 0}};
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + (r.move ? " move" : " copy"));
        std::string dng = "IMG_" + std::to_string(n) + ".DNG", raw = "IMG_" + std::to_string(n) + ".CR2";
        n++;
        make_small_dng(dng);
        std::string bytes = original_bytes(r.size, (uint32_t)n);
        write_file(raw, bytes);

        std::string out = capture_stdout([&] { embed_original_raw(dng.c_str(), raw.c_str(), r.move); });
        EXPECT_EQ(out, pad16(raw) + ": " + (r.move ? "moving" : "copying") + " into " + dng + "\n" + pad16(dng) +
                           ": verified " + raw + " (" + std::to_string(r.size) + " bytes)\n");
        EXPECT_EQ(file_exists(raw), !r.move);
        EXPECT_FALSE(file_exists(dng + "_original"));

        run_result name = run_program({"exiftool", "-s3", "-OriginalRawFileName", dng});
        EXPECT_EQ(name.out, raw + "\n");

        std::string back = "back_" + raw;
        out = capture_stdout([&] { EXPECT_EQ(extract_original_raw(dng.c_str(), back.c_str()), 1); });
        EXPECT_EQ(out, pad16(back) + ": extracting from " + dng + "\n");
        EXPECT_EQ(file_size(back), r.size);
        EXPECT_TRUE(read_file(back) == bytes);
    }
}

TEST_F(original_raw_test, empty_original_fails_and_is_kept) {
    make_small_dng("IMG_1.DNG");
    write_file("IMG_1.CR2", "");
    std::string out = capture_stdout([] { embed_original_raw("IMG_1.DNG", "IMG_1.CR2", 1); });
    EXPECT_EQ(out, "IMG_1.CR2       : moving into IMG_1.DNG\n"
                   "IMG_1.DNG       : verification of IMG_1.CR2 failed\n");
    EXPECT_TRUE(file_exists("IMG_1.CR2"));
}

TEST_F(original_raw_test, missing_original_fails_verification) {
    make_small_dng("IMG_1.DNG");
    std::string out = capture_stdout([] { embed_original_raw("IMG_1.DNG", "IMG_1.CR2", 1); });
    // exiftool reports success although it could not read the file.
    EXPECT_EQ(out, "IMG_1.CR2       : moving into IMG_1.DNG\n"
                   "IMG_1.DNG       : verification of IMG_1.CR2 failed\n");
}

// A read-back that differs anywhere (a changed byte past the first MiB, one
// byte too many, one byte too few) fails and keeps the original.
TEST_F(original_raw_test, mismatching_read_back_keeps_the_original) {
    const long size = 2 * mib + 3;
    std::string bytes = original_bytes(size, 99);
    bytes[(size_t)mib + 10] = 'A';
    const std::string orig = dir + "/IMG_1.CR2";
    const std::vector<std::string> readbacks = {
        "head -c 1048586 '" + orig + "'; printf Z; tail -c +1048588 '" + orig + "'",
        "cat '" + orig + "'; printf x",
        "head -c " + std::to_string(size - 1) + " '" + orig + "'",
    };
    for (const std::string& readback : readbacks) {
        SCOPED_TRACE(readback);
        make_small_dng("IMG_1.DNG");
        write_file("IMG_1.CR2", bytes);
        set_path(old_path);
        fake_exiftool(readback);
        std::string out = capture_stdout([] { embed_original_raw("IMG_1.DNG", "IMG_1.CR2", 1); });
        EXPECT_EQ(out, "IMG_1.CR2       : moving into IMG_1.DNG\n"
                       "IMG_1.DNG       : verification of IMG_1.CR2 failed\n");
        EXPECT_TRUE(read_file("IMG_1.CR2") == bytes);
    }
}

TEST_F(original_raw_test, failed_embed_keeps_the_original) {
    make_small_dng("IMG_1.DNG");
    write_file("IMG_1.CR2", original_bytes(5000, 3));
    fake_exiftool("", "exit 1");
    std::string out = capture_stdout([] { embed_original_raw("IMG_1.DNG", "IMG_1.CR2", 1); });
    EXPECT_EQ(out, "IMG_1.CR2       : moving into IMG_1.DNG\n"
                   "IMG_1.DNG       : could not embed original raw\n");
    EXPECT_TRUE(read_file("IMG_1.CR2") == original_bytes(5000, 3));
}

TEST_F(original_raw_test, missing_exiftool_is_reported_and_nothing_is_lost) {
    make_small_dng("IMG_1.DNG");
    write_file("IMG_1.CR2", original_bytes(5000, 4));
    std::string empty = dir + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    set_path(empty);
    std::string out = capture_stdout([] {
        EXPECT_EQ(dng_has_original_raw("IMG_1.DNG"), 0);
        EXPECT_EQ(extract_original_raw("IMG_1.DNG", "X.CR2"), 0);
        embed_original_raw("IMG_1.DNG", "IMG_1.CR2", 1);
    });
    EXPECT_EQ(out, "IMG_1.DNG       : could not run exiftool\n"
                   "X.CR2           : extracting from IMG_1.DNG\n"
                   "IMG_1.DNG       : could not extract original raw\n"
                   "IMG_1.CR2       : moving into IMG_1.DNG\n"
                   "IMG_1.DNG       : could not embed original raw\n");
    EXPECT_TRUE(file_exists("IMG_1.CR2"));
    // A failed extraction leaves no truncated file that could pass for the
    // original.
    EXPECT_FALSE(file_exists("X.CR2"));
}

TEST_F(original_raw_test, failed_extraction_leaves_no_partial_file) {
    std::string out = capture_stdout([] { EXPECT_EQ(extract_original_raw("missing.DNG", "missing.CR2"), 0); });
    EXPECT_EQ(out, "missing.CR2     : extracting from missing.DNG\n"
                   "missing.DNG     : could not extract original raw\n");
    EXPECT_FALSE(file_exists("missing.CR2"));
}

// Names a shell or exiftool's option parser would misread, and a '%' code
// that exiftool would expand after "<=" into the name of another file.
TEST_F(original_raw_test, hostile_names_reach_exiftool_as_one_file) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"out \"q\" 'x'; $(touch pwned) `touch pwned`.DNG", "raw \"q\" 'x'; $(touch pwned).CR2"},
        {"-out.DNG", "-raw.CR2"},
        {"out.DNG", "raw_%f.CR2"},
    };
    write_file("raw_out.CR2", "decoy that %f would name");
    int seed = 10;
    for (const auto& [dng, raw] : cases) {
        SCOPED_TRACE(dng + " / " + raw);
        make_small_dng(dng);
        std::string bytes = original_bytes(4000, (uint32_t)seed++);
        write_file(raw, bytes);
        std::string out = capture_stdout([&] {
            embed_original_raw(dng.c_str(), raw.c_str(), 1);
            EXPECT_EQ(dng_has_original_raw(dng.c_str()), 1);
            EXPECT_EQ(extract_original_raw(dng.c_str(), raw.c_str()), 1);
        });
        EXPECT_EQ(out, pad16(raw) + ": moving into " + dng + "\n" + pad16(dng) + ": verified " + raw +
                           " (4000 bytes)\n" + pad16(raw) + ": extracting from " + dng + "\n");
        EXPECT_TRUE(read_file(raw) == bytes);
    }
    EXPECT_EQ(read_file("raw_out.CR2"), "decoy that %f would name");
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists(old_cwd + "/pwned"));
}

}  // namespace
