// Metadata copy, white-level edit and metadata backup/restore against the
// real exiftool, on small DNGs written by the DNG writer.
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridges/metadata.h"
#include "framegen.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

std::string tag(const std::string& file, const std::string& name) {
    std::vector<std::string> v = exiftool_tags(file, {name});
    return v.size() == 1 ? v[0] : "(no answer)";
}

// Each test works in a folder of its own as the current folder.
class metadata_test : public temp_folder_test {
protected:
    metadata_test() : temp_folder_test("lwmeta") {}
    void SetUp() override {
        ASSERT_TRUE(have_program("exiftool"));
        temp_folder_test::SetUp();
    }

    // Source with tags the writer never sets, and a UniqueCameraModel that
    // must not win over the one taken from Model.
    void make_source(const std::string& path, const std::string& model = "Canon EOS Source 7") {
        make_small_dng(path);
        exiftool_write(path, {"-Make=SourceMaker", "-Model=" + model, "-ExposureTime=1/250", "-ISO=400",
                              "-FNumber=5.6", "-UniqueCameraModel=Not From Model"});
    }

};

TEST_F(metadata_test, copy_tags_carries_source_tags_keyword_and_unique_model) {
    make_source("src.DNG");
    make_small_dng("IMG_1.DNG");
    // The writer alone sets none of the values checked below.
    std::vector<std::string> before = exiftool_tags(
        "IMG_1.DNG", {"Make", "Model", "ExposureTime", "ISO", "FNumber", "XMP:Subject", "UniqueCameraModel"});
    const std::vector<std::string> source_values = {"SourceMaker", "Canon EOS Source 7", "1/250", "400",
                                                    "5.6",         "Twingain",           "Canon EOS Source 7"};
    ASSERT_EQ(before.size(), source_values.size());
    for (size_t i = 0; i < before.size(); i++) ASSERT_NE(before[i], source_values[i]);

    std::string out = capture_stdout([] { copy_tags_from_source("src.DNG", "IMG_1.DNG"); });
    EXPECT_EQ(out, "IMG_1.DNG       : copying EXIF from src.DNG\n");

    EXPECT_EQ(exiftool_tags("IMG_1.DNG", {"Make", "Model", "ExposureTime", "ISO", "FNumber", "XMP:Subject",
                                          "UniqueCameraModel", "SubIFD:ImageWidth"}),
              (std::vector<std::string>{"SourceMaker", "Canon EOS Source 7", "1/250", "400", "5.6", "Twingain",
                                        "Canon EOS Source 7", "64"}));
    EXPECT_FALSE(file_exists("IMG_1.DNG_original"));
}

TEST_F(metadata_test, copy_tags_failure_warns_and_leaves_dng_alone) {
    make_small_dng("IMG_1.DNG");
    std::string before = read_file("IMG_1.DNG");
    std::string out = capture_stdout([] { copy_tags_from_source("missing.CR2", "IMG_1.DNG"); });
    EXPECT_EQ(out, "IMG_1.DNG       : copying EXIF from missing.CR2\n"
                   "**WARNING** exiftool couldn't update DNG tag data\n");
    EXPECT_EQ(read_file("IMG_1.DNG"), before);
}

TEST_F(metadata_test, set_white_level_rewrites_the_tag_in_place) {
    make_small_dng("IMG_1.DNG", 15000);
    ASSERT_EQ(tag("IMG_1.DNG", "WhiteLevel"), "15000");
    std::string out = capture_stdout([] { set_white_level("IMG_1.DNG", 12345); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(tag("IMG_1.DNG", "WhiteLevel"), "12345");
    EXPECT_FALSE(file_exists("IMG_1.DNG_original"));

    out = capture_stdout([] { set_white_level("missing.DNG", 100); });
    EXPECT_EQ(out, "**WARNING** exiftool couldn't update white level\n");
}

// The re-processing flow: the old DNG's user metadata survives its rebuild,
// while the rebuilt DNG keeps its own image-describing tags. The backup has
// a name of its own: a user's IMG_1.json beside it is never touched.
TEST_F(metadata_test, backup_and_restore_bring_back_user_metadata) {
    make_small_dng("IMG_1.DNG", 15000);
    exiftool_write("IMG_1.DNG", {"-XMP:Rating=4", "-XMP:Label=Red", "-XMP:Title=Harbour at dusk",
                                 "-XMP:Subject=mine"});
    write_file("IMG_1.json", "the user's own notes");

    char backup[4096];
    int ok = 0;
    std::string out = capture_stdout([&] { ok = dng_backup_metadata("IMG_1.DNG", backup, sizeof backup); });
    EXPECT_EQ(out, "IMG_1.DNG       : backing up metadata\n");
    ASSERT_EQ(ok, 1);
    ASSERT_TRUE(file_exists(backup));
    EXPECT_NE(std::string(backup), "IMG_1.json");
    EXPECT_NE(read_file(backup).find("\"XMP:Rating\": 4"), std::string::npos) << read_file(backup);

    make_small_dng("IMG_1.DNG", 12000);  // the rebuilt file replaces the old one
    ASSERT_EQ(tag("IMG_1.DNG", "Rating"), "-");

    out = capture_stdout([&] { ok = dng_restore_metadata("IMG_1.DNG", backup); });
    EXPECT_EQ(out, "IMG_1.DNG       : restoring metadata\n");
    EXPECT_EQ(ok, 1);
    EXPECT_FALSE(file_exists(backup));
    // EXIF tags were not backed up, so the new white level stands.
    EXPECT_EQ(exiftool_tags("IMG_1.DNG", {"Rating", "Label", "Title", "Subject", "WhiteLevel"}),
              (std::vector<std::string>{"4", "Red", "Harbour at dusk", "mine", "12000"}));
    EXPECT_EQ(read_file("IMG_1.json"), "the user's own notes");
    EXPECT_EQ(folder_entries("."), (std::vector<std::string>{"IMG_1.DNG", "IMG_1.json"}));
}

// exiftool itself reports success for a JSON file it cannot open; the
// restore must not.
TEST_F(metadata_test, restore_without_backup_reports_failure) {
    make_small_dng("IMG_1.DNG");
    write_file("IMG_1.CR2", "keep me");
    std::string before = read_file("IMG_1.DNG");
    int ok = 1;
    std::string out = capture_stdout([&] { ok = dng_restore_metadata("IMG_1.DNG", "missing.json"); });
    EXPECT_EQ(out, "IMG_1.DNG       : restoring metadata\n"
                   "IMG_1.DNG       : could not restore metadata\n");
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(read_file("IMG_1.DNG"), before);
    EXPECT_EQ(read_file("IMG_1.CR2"), "keep me");
}

// A failing exiftool keeps the backup, and says where, so that it can be
// applied by hand.
TEST_F(metadata_test, failed_restore_keeps_the_json) {
    make_small_dng("IMG_1.DNG");
    exiftool_write("IMG_1.DNG", {"-XMP:Rating=2"});
    char backup[4096];
    capture_stdout([&] { dng_backup_metadata("IMG_1.DNG", backup, sizeof backup); });
    ASSERT_TRUE(file_exists(backup));
    std::string json = read_file(backup);

    std::string tools = dir + "/tools";
    ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
    write_script(tools + "/exiftool", "#!/bin/sh\nexit 1\n");
    std::string old_path = prepend_path(tools);
    std::string out = capture_stdout([&] { dng_restore_metadata("IMG_1.DNG", backup); });
    set_path(old_path);
    EXPECT_EQ(out, "IMG_1.DNG       : restoring metadata\n"
                   "IMG_1.DNG       : could not restore metadata\n"
                   "IMG_1.DNG       : the metadata is kept in " + std::string(backup) + "\n");
    EXPECT_EQ(read_file(backup), json);
}

// A file exiftool cannot read gives no backup, and nothing is left behind.
TEST_F(metadata_test, backup_of_a_missing_dng_fails_cleanly) {
    write_file("other.DNG", "not this one");
    char backup[4096];
    int ok = 1;
    std::string out = capture_stdout([&] { ok = dng_backup_metadata("IMG_1.DNG", backup, sizeof backup); });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(out, "IMG_1.DNG       : backing up metadata\n"
                   "IMG_1.DNG       : could not backup metadata\n");
    EXPECT_EQ(folder_entries("."), (std::vector<std::string>{"other.DNG"}));
}

TEST_F(metadata_test, missing_exiftool_is_reported_by_every_function) {
    make_small_dng("IMG_1.DNG");
    write_file("IMG_1.json", "[{\"SourceFile\": \"IMG_1.DNG\", \"XMP:Rating\": 3}]");
    std::string before = read_file("IMG_1.DNG");
    std::string empty = dir + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    std::string old_path = getenv("PATH");
    set_path(empty);
    std::string out = capture_stdout([] {
        char backup[4096];
        copy_tags_from_source("IMG_1.CR2", "IMG_1.DNG");
        set_white_level("IMG_1.DNG", 9000);
        dng_backup_metadata("IMG_1.DNG", backup, sizeof backup);
        dng_restore_metadata("IMG_1.DNG", "IMG_1.json");
    });
    set_path(old_path);
    EXPECT_EQ(out, "IMG_1.DNG       : copying EXIF from IMG_1.CR2\n"
                   "**WARNING** exiftool couldn't update DNG tag data\n"
                   "**WARNING** exiftool couldn't update white level\n"
                   "IMG_1.DNG       : backing up metadata\n"
                   "IMG_1.DNG       : could not backup metadata\n"
                   "IMG_1.DNG       : restoring metadata\n"
                   "IMG_1.DNG       : could not restore metadata\n"
                   "IMG_1.DNG       : the metadata is kept in IMG_1.json\n");
    EXPECT_EQ(read_file("IMG_1.DNG"), before);
    EXPECT_TRUE(file_exists("IMG_1.json"));
}

// Names that a shell, or exiftool's own option parser, would read as more
// than a name reach exiftool as that one file.
TEST_F(metadata_test, hostile_file_names_are_one_argument) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"src with spaces \"quoted\" 'single'.DNG", "out with spaces \"q\" 'x'.DNG"},
        {"src; touch pwned; $(touch pwned) `touch pwned`.DNG", "out;touch pwned $(touch pwned) | x.DNG"},
        {"-src leading dash.DNG", "-out leading dash.DNG"},
        {"-@", "-out.DNG"},
    };
    for (const auto& [source, dng] : cases) {
        SCOPED_TRACE(source + " -> " + dng);
        make_small_dng(source);
        exiftool_write(source, {"-Model=Model for " + dng, "-ISO=400", "-XMP:Rating=5"});
        make_small_dng(dng, 15000);
        std::string out = capture_stdout([&] {
            copy_tags_from_source(source.c_str(), dng.c_str());
            set_white_level(dng.c_str(), 14000);
        });
        EXPECT_EQ(out, pad16(dng) + ": copying EXIF from " + source + "\n");
        EXPECT_EQ(exiftool_tags(dng, {"Model", "UniqueCameraModel", "ISO", "WhiteLevel"}),
                  (std::vector<std::string>{"Model for " + dng, "Model for " + dng, "400", "14000"}));

        // The rating came along with the copy; it must survive a rebuild.
        char backup[4096];
        out = capture_stdout([&] { dng_backup_metadata(dng.c_str(), backup, sizeof backup); });
        EXPECT_EQ(out, pad16(dng) + ": backing up metadata\n");
        std::string json = backup;
        EXPECT_TRUE(file_exists(json));
        make_small_dng(dng, 15000);
        out = capture_stdout([&] { dng_restore_metadata(dng.c_str(), backup); });
        EXPECT_EQ(out, pad16(dng) + ": restoring metadata\n");
        EXPECT_EQ(tag(dng, "Rating"), "5");
        EXPECT_FALSE(file_exists(json));
    }
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists(old_cwd + "/pwned"));
}

// exiftool would expand %f in the name after -tagsFromFile to the target's
// base name and so read another file: the name must stay literal.
TEST_F(metadata_test, percent_codes_in_source_name_stay_literal) {
    make_source("IMG_%f.DNG", "Right source");
    make_source("IMG_out.DNG", "Wrong source");  // what %f would expand to
    make_small_dng("out.DNG");
    std::string out = capture_stdout([] { copy_tags_from_source("IMG_%f.DNG", "out.DNG"); });
    EXPECT_EQ(out, "out.DNG         : copying EXIF from IMG_%f.DNG\n");
    EXPECT_EQ(exiftool_tags("out.DNG", {"Model", "UniqueCameraModel"}),
              (std::vector<std::string>{"Right source", "Right source"}));
}

TEST(exiftool_names, pattern_codes_are_recognised_as_exiftool_does) {
    struct row {
        const char* name;
        int pattern;
    };
    const row rows[] = {
        {"IMG_1.CR2", 0},   {"100%.CR2", 0},    {"50% off.CR2", 0}, {"a%%b.CR2", 0},
        {"IMG_%f.CR2", 1},  {"%d/x.CR2", 1},    {"x%-2f.CR2", 1},   {"x%3:d.CR2", 1},
        {"x%.2e.CR2", 1},   {"x%lf.CR2", 1},    {"x%uE.CR2", 1},    {"50%off.CR2", 1},
        {"x%+1D.CR2", 1},   {"trailing%", 0},
    };
    for (const row& r : rows) EXPECT_EQ(exiftool_name_is_pattern(r.name), r.pattern) << r.name;

    char buf[64];
    EXPECT_STREQ(exiftool_file_arg("-x.DNG", buf, sizeof buf), "./-x.DNG");
    EXPECT_STREQ(exiftool_file_arg("@", buf, sizeof buf), "./@");
    EXPECT_STREQ(exiftool_file_arg("x-.DNG", buf, sizeof buf), "x-.DNG");
    EXPECT_STREQ(exiftool_file_arg("/abs/x.DNG", buf, sizeof buf), "/abs/x.DNG");
    EXPECT_EQ(exiftool_file_arg("-toolong", buf, 9), nullptr);
}

}  // namespace
