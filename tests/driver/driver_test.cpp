// The per-file sequence of the built program: output naming, existing
// outputs, rejected files and odd names, run on generated sample frames with
// the real dcraw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

// Writes a generated interlaced frame (default scene) under `name` in dir.
static void make_sample(const std::string& dir, const std::string& name, const std::vector<std::string>& opts = {}) {
    std::vector<std::string> argv{LUMAWEAVE_SAMPLE_BIN, "--no-truth"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(dir + "/gen.DNG");
    run_result r = run_program(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(rename((dir + "/gen.DNG").c_str(), (dir + "/" + name).c_str()), 0);
}

static size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

TEST(Driver, OutputNamesAndOverwriting) {
    std::string dir = make_temp_dir();
    make_sample(dir, "IMG_1234.CR2");
    make_sample(dir, "x.dng");
    make_sample(dir, "y.DNG");
    ASSERT_EQ(system(("mkdir -p '" + dir + "/sub dir'").c_str()), 0);
    make_sample(dir + "/sub dir", "frame.CR2");
    run_result r = run_lumaweave({"IMG_1234.CR2", "x.dng", "y.DNG", "sub dir/frame.CR2"}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nInput file      : IMG_1234.CR2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Output file     : IMG_1234.DNG \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Output file     : x.DNG \n"), std::string::npos) << r.out;
    // A DNG input without an embedded original is rebuilt in place.
    EXPECT_NE(r.out.find("Output file     : y.DNG (already exists, overwriting)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Output file     : sub dir/frame.DNG \n"), std::string::npos) << r.out;
    for (const char* out : {"IMG_1234.DNG", "x.DNG", "y.DNG", "sub dir/frame.DNG"}) {
        std::string path = dir + "/" + out;
        EXPECT_TRUE(file_exists(path)) << out;
        // What was written is a DNG the real dcraw decodes.
        run_result d = run_program({"dcraw", "-v", "-i", "-t", "0", path});
        EXPECT_NE(d.out.find("Full size:"), std::string::npos) << out << d.out << d.err;
    }
    EXPECT_TRUE(file_exists(dir + "/x.dng"));
    EXPECT_TRUE(file_exists(dir + "/IMG_1234.CR2"));
    // Nothing temporary is left beside the outputs.
    run_result ls = run_program({"ls", "-a", dir});
    EXPECT_EQ(ls.out, ".\n..\nIMG_1234.CR2\nIMG_1234.DNG\nsub dir\nx.DNG\nx.dng\ny.DNG\n");
}

TEST(Driver, SkipExistingRunsNoOutsideProgram) {
    std::string dir = make_temp_dir();
    make_sample(dir, "a.CR2");
    write_file(dir + "/a.DNG", "old output");
    std::string bin = make_temp_dir("trap");
    // Any outside program started for the skipped file leaves a mark.
    for (const char* tool : {"dcraw", "exiftool"})
        write_script(bin + "/" + tool, "#!/bin/sh\ntouch \"" + bin + "/ran\"\nexit 1\n");
    run_result r = run_lumaweave({"--skip-existing", "a.CR2"}, dir, bin);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nInput file      : a.CR2\nAlready exists  : a.DNG (skipping)\n"), std::string::npos)
        << r.out;
    EXPECT_FALSE(file_exists(bin + "/ran"));
    EXPECT_EQ(read_file(dir + "/a.DNG"), "old output");

    // Without the option the existing output is replaced.
    run_result o = run_lumaweave({"a.CR2"}, dir);
    EXPECT_NE(o.out.find("Output file     : a.DNG (already exists, overwriting)\n"), std::string::npos) << o.out;
    EXPECT_NE(read_file(dir + "/a.DNG"), "old output");
}

TEST(Driver, RejectedFilesAndOddNamesDoNotStopTheBatch) {
    std::string dir = make_temp_dir();
    make_sample(dir, "good.CR2");
    std::string long_name(1000, 'n');
    long_name.replace(long_name.size() - 4, 4, ".CR2");
    std::string just_below(999, 'm');  // 999 bytes: accepted, then not found
    just_below.replace(just_below.size() - 4, 4, ".CR2");
    run_result r = run_lumaweave({"missing.CR2", "ab", "", long_name, just_below, "good.CR2"}, dir);
    // Every file but the last failed; the run says so in its status.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.out.find("\nInput file      : missing.CR2\nFile not found\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nInput file      : ab\nFile name too short, skipping\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nInput file      : \nFile name too short, skipping\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nInput file      : " + long_name + "\nFile name too long, skipping\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nInput file      : " + just_below + "\nFile not found\n"), std::string::npos);
    EXPECT_EQ(r.err, "Failed: missing.CR2: File not found\n"
                     "Failed: ab: file name too short\n"
                     "Failed: : file name too short\n"
                     "Failed: " + long_name + ": file name too long\n"
                     "Failed: " + just_below + ": File not found\n"
                     "5 files failed\n"
                     "Converted: 1, not converted: 0, failed: 5\n");
    EXPECT_EQ(count(r.out, "\nInput file      : "), 6u);
    EXPECT_NE(r.out.find("Output file     : good.DNG"), std::string::npos) << r.out;
    EXPECT_TRUE(file_exists(dir + "/good.DNG"));
}

TEST(Driver, OptionsAfterFileNamesApplyToThem) {
    std::string dir = make_temp_dir();
    make_sample(dir, "a.CR2");
    write_file(dir + "/a.DNG", "old output");
    run_result r = run_lumaweave({"a.CR2", "--skip-existing"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Already exists  : a.DNG (skipping)\n"), std::string::npos) << r.out;
}

TEST(Driver, OutputCarriesTheIdentifiedCamerasMatrix) {
    // The generated frame's maker note says 5D Mark III; an exiftool that
    // answers the model-id query with the EOS 6D's id (and runs the real one
    // for everything else) shows the matrix comes from the identified model.
    std::string dir = make_temp_dir();
    make_sample(dir, "a.dng");
    std::string real = program_path("exiftool");
    ASSERT_FALSE(real.empty());
    std::string bin = make_temp_dir("sixd");
    write_script(bin + "/exiftool", "#!/bin/sh\nif [ \"$3\" = -CanonModelID ]; then\n"
                                    "  '" + real + "' \"$@\" | sed 's/^[0-9]*\t/2147484418\t/'; exit 0\nfi\n"
                                    "exec '" + real + "' \"$@\"\n");
    // The fake tells the runs apart by their own argument lists.
    setenv("LUMAWEAVE_EXIFTOOL_KEEPER", "0", 1);
    run_result r = run_lumaweave({"a.dng"}, dir, bin);
    unsetenv("LUMAWEAVE_EXIFTOOL_KEEPER");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Camera          : Canon EOS 6D\nCamera model    : Canon EOS 6D\n"), std::string::npos)
        << r.out;
    run_result m = run_program({"exiftool", "-s", "-s", "-s", "-ColorMatrix1", dir + "/a.DNG"});
    EXPECT_EQ(m.out, "0.7034 -0.0804 -0.1014 -0.442 1.2564 0.2058 -0.0851 0.1994 0.5758\n");
}
