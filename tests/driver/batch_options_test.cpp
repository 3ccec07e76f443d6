// Batches as someone converting thousands of frames runs them: the closing
// summary and --strict, -q, the JSON Lines report, the output folder, file
// lists and "--", a DNG frame's own white balance, and the progress line on
// a terminal shared with the report. Real dcraw and exiftool throughout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "driver/e2e_support.h"
#include "support/test_support.h"

namespace {

using json = nlohmann::json;

// A small interlaced frame (3 EV, BBdd, RGGB) or, with pattern "none", one
// that the analysis rejects.
void make_frame(const std::string& path, const std::string& pattern = "BBdd", int seed = 1) {
    run_result r = run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "400", "--height", "300", "--pattern",
                                pattern, "--seed", std::to_string(seed), path});
    ASSERT_EQ(r.status, 0) << r.err;
}

// The lines without the time the demosaic took, which differs from run to run.
std::vector<std::string> timeless(std::vector<std::string> lines) {
    for (std::string& l : lines)
        if (l.rfind("Amaze took ", 0) == 0) l = "Amaze took";
    return lines;
}

// The closing summary: the lines of standard error the summary is made of.
std::string summary_of(const std::string& err) {
    std::string out;
    for (const std::string& l : split_lines(err))
        if (l.rfind("Failed: ", 0) == 0 || l.rfind("Not converted: ", 0) == 0 || l.rfind("Converted: ", 0) == 0 ||
            (l.size() > 7 && l.compare(l.size() - 7, 7, " failed") == 0))
            out += l + "\n";
    return out;
}

// The text after "Label: " on the first report line with that label at or
// after from.
std::string report_value(const std::string& out, const std::string& label, size_t from = 0) {
    std::string key = pad16(label);
    key.insert(0, 1, '\n');
    key += ": ";
    size_t at = out.find(key, from);
    if (at == std::string::npos) return "";
    at += 1 + 16 + 2;
    return out.substr(at, out.find('\n', at) - at);
}

class batch_options_test : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("lwbatch"); }
    std::string dir;
};

// A batch with a converted, a rejected, an unreadable, a skipped and a
// failed file: the summary names each one that was not converted, with the
// reason the report gave, and counts them. Rejections keep status 0 unless
// --strict; a failure gives 2 either way.
TEST_F(batch_options_test, closing_summary_and_strict) {
    make_frame(dir + "/good.dng");
    make_frame(dir + "/flat.dng", "none");
    write_file(dir + "/text.dng", "not a raw file\n");
    write_file(dir + "/done.dng", "skipped before it is read");
    write_file(dir + "/done.DNG", "an earlier output");
    const std::string not_converted = "Not converted: flat.dng: Interlacing method not supported\n"
                                      "Not converted: text.dng: dcraw could not open this file\n"
                                      "Not converted: done.dng: already exists (skipping)\n";
    struct row {
        std::vector<std::string> args;
        int status;
        std::string summary;
    };
    const std::vector<std::string> files = {"good.dng", "flat.dng", "text.dng", "done.dng"};
    const row rows[] = {
        {files, 0, not_converted + "Converted: 1, not converted: 3, failed: 0\n"},
        {{"--strict"}, 2, not_converted + "Converted: 1, not converted: 3, failed: 0\n"},
        {{"missing.dng"}, 2,
         "Failed: missing.dng: File not found\n1 file failed\n" + not_converted +
             "Converted: 1, not converted: 3, failed: 1\n"},
        {{"--strict", "missing.dng"}, 2,
         "Failed: missing.dng: File not found\n1 file failed\n" + not_converted +
             "Converted: 1, not converted: 3, failed: 1\n"},
    };
    for (const row& r : rows) {
        std::vector<std::string> args = {"--skip-existing", "--fast"};
        args.insert(args.end(), files.begin(), files.end());
        if (&r != &rows[0]) args.insert(args.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(r.args.empty() ? "" : r.args[0]);
        unlink((dir + "/good.DNG").c_str());
        run_result run = run_lumaweave(args, dir);
        EXPECT_EQ(run.status, r.status) << run.err;
        EXPECT_EQ(summary_of(run.err), r.summary) << run.err;
        // The summary comes last, after everything else on standard error.
        EXPECT_EQ(run.err.substr(run.err.size() - r.summary.size()), r.summary) << run.err;
        EXPECT_TRUE(file_exists(dir + "/good.DNG"));
        EXPECT_EQ(read_file(dir + "/done.DNG"), "an earlier output");
    }
    // One converted file says nothing at the end; one rejected file is listed.
    run_result one = run_lumaweave({"--fast", "good.dng"}, dir);
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(summary_of(one.err), "");
    run_result rejected = run_lumaweave({"--fast", "flat.dng"}, dir);
    EXPECT_EQ(rejected.status, 0);
    EXPECT_EQ(summary_of(rejected.err),
              "Not converted: flat.dng: Interlacing method not supported\n"
              "Converted: 0, not converted: 1, failed: 0\n");
}

// -q: nothing on standard output but the report asked there; the summary
// and the failures stay on standard error. exiftool's false alarm about the
// embedded original reaches no report.
TEST_F(batch_options_test, quiet_prints_only_the_summary) {
    make_frame(dir + "/a.dng");
    make_frame(dir + "/b.dng", "none");
    run_result r = run_lumaweave({"-q", "--embed-original-copy", "a.dng", "b.dng", "gone.dng"}, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed: gone.dng: File not found\n1 file failed\n"
                     "Not converted: b.dng: Interlacing method not supported\n"
                     "Converted: 1, not converted: 1, failed: 1\n");
    EXPECT_NE(exiftool_tags(dir + "/a.DNG", {"OriginalRawFileName"})[0], "-");

    // Without -q the report is there, and still without the false alarm.
    run_result loud = run_lumaweave({"--embed-original-copy", "--quiet", "--report=-", "a.dng"}, dir);
    EXPECT_EQ(loud.status, 0) << loud.err;
    EXPECT_EQ(split_lines(loud.out).size(), 1u) << loud.out;
    run_result again = run_lumaweave({"--embed-original-copy", "a.dng"}, dir);
    EXPECT_NE(again.out.find("verified a.dng"), std::string::npos) << again.out;
    EXPECT_EQ(again.err.find("Bad compressed RAW image"), std::string::npos) << again.err;
    EXPECT_EQ(again.out.find("Bad compressed RAW image"), std::string::npos);
    // Rebuilding from the embedded original reads it back twice more.
    run_result rebuilt = run_lumaweave({"a.DNG"}, dir);
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(rebuilt.err.find("Bad compressed RAW image"), std::string::npos) << rebuilt.err;
}

// --report: one valid JSON object per input, in input order, whose values
// are those of the report lines (and of the DNG's tags); with --same-levels
// each carries the white level the level pass gave its output.
TEST_F(batch_options_test, report_values_equal_the_report_lines) {
    make_frame(dir + "/a.dng", "BBdd", 1);
    make_frame(dir + "/b.dng", "none");
    make_frame(dir + "/c.dng", "BBdd", 2);
    run_result r = run_lumaweave({"--same-levels", "--report=report.jsonl", "a.dng", "b.dng", "missing.dng", "c.dng"}, dir);
    EXPECT_EQ(r.status, 2) << r.err;
    std::vector<std::string> records = split_lines(read_file(dir + "/report.jsonl"));
    ASSERT_EQ(records.size(), 4u);
    std::vector<json> j;
    for (const std::string& line : records) {
        j.push_back(json::parse(line, nullptr, false));
        ASSERT_FALSE(j.back().is_discarded()) << line;
    }
    EXPECT_EQ(j[0]["input"], "a.dng");
    EXPECT_EQ(j[1]["input"], "b.dng");
    EXPECT_EQ(j[2]["input"], "missing.dng");
    EXPECT_EQ(j[3]["input"], "c.dng");
    EXPECT_EQ(j[1]["status"], "not converted");
    EXPECT_EQ(j[1]["reason"], "Interlacing method not supported");
    EXPECT_EQ(j[1]["iso_pattern"], "dBdB");
    EXPECT_EQ(j[2]["status"], "failed");
    EXPECT_EQ(j[2]["reason"], "File not found");
    EXPECT_TRUE(j[2]["iso_difference_ev"].is_null());

    for (int k : {0, 3}) {
        const json& rec = j[k];
        std::string input = rec["input"];
        SCOPED_TRACE(input);
        size_t block = r.out.find("\nInput file      : " + input + "\n");
        ASSERT_NE(block, std::string::npos);
        auto number = [&](const std::string& label, int index) {
            std::istringstream in(report_value(r.out, label, block));
            double v = NAN;
            for (int i = 0; i <= index; i++) in >> v;
            return v;
        };
        EXPECT_EQ(rec["status"], "converted");
        EXPECT_TRUE(rec["reason"].is_null());
        EXPECT_EQ(rec["output"], input.substr(0, 1) + ".DNG");
        EXPECT_EQ(report_value(r.out, "ISO pattern", block), std::string(rec["iso_pattern"]) + " " +
                                                                 std::string(rec["bayer_phase"]));
        EXPECT_EQ(rec["iso_pattern"], "BBdd");
        EXPECT_EQ(rec["bayer_phase"], "RGGB");
        // The frame was made 3 EV apart.
        EXPECT_NEAR(double(rec["iso_difference_ev"]), 3.0, 0.1);
        EXPECT_EQ(double(rec["iso_difference_ev"]), number("ISO difference", 0));
        EXPECT_EQ(double(rec["black_level"]), number("Black level", 0));
        EXPECT_EQ(double(rec["white_levels"][0]), number("White levels", 0));
        EXPECT_EQ(double(rec["white_levels"][1]), number("White levels", 1));
        for (int p = 0; p < 4; p++) EXPECT_EQ(double(rec["noise_levels"][p]), number("Noise levels", p));
        std::string theory = report_value(r.out, "Dynamic range", block);
        char expect_theory[128];
        snprintf(expect_theory, sizeof expect_theory, "%.2f (+) %.2f => %.2f EV (in theory)",
                 double(rec["dynamic_range_theory_ev"][0]), double(rec["dynamic_range_theory_ev"][1]),
                 double(rec["dynamic_range_theory_ev"][2]));
        EXPECT_EQ(theory, expect_theory);
        EXPECT_EQ(double(rec["noise_level"]), number("Noise level", 0));
        size_t cooked_at = r.out.find("EV (cooked)", block);
        size_t cooked_line = r.out.rfind("\nDynamic range   : ", cooked_at);
        EXPECT_EQ(double(rec["dynamic_range_cooked_ev"]), atof(r.out.c_str() + cooked_line + 19));
        EXPECT_EQ(double(rec["black_adjust"]), number("Black adjust", 0));
        EXPECT_EQ(double(rec["as_shot_neutral"][0]), number("AsShotNeutral", 0));
        EXPECT_EQ(double(rec["as_shot_neutral"][2]), number("AsShotNeutral", 2));
        EXPECT_EQ(rec["white_balance"], "gray max");
        EXPECT_GE(double(rec["seconds"]), 0.0);
        // The levels written, and the white level after the level pass, as
        // the DNG holds them.
        std::vector<std::string> tags = exiftool_tags(dir + "/" + std::string(rec["output"]),
                                                      {"BlackLevel", "WhiteLevel"});
        EXPECT_EQ(std::to_string(int(rec["output_black_level"])), tags[0]);
        EXPECT_EQ(std::to_string(int(rec["same_levels_white_level"])), tags[1]);
        std::string pass_line = pad16(rec["output"]) + ": " + std::to_string(int(rec["output_black_level"])) +
                                " ... " + std::to_string(int(rec["same_levels_white_level"])) + "\n";
        EXPECT_NE(r.out.find("Equalizing levels...\n"), std::string::npos);
        EXPECT_NE(r.out.find(pass_line), std::string::npos) << pass_line;
    }
    EXPECT_TRUE(j[1]["same_levels_white_level"].is_null());

    // The report never replaces a file of the run.
    run_result refused = run_lumaweave({"--report=a.dng", "a.dng"}, dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("would overwrite an input or an output"), std::string::npos) << refused.err;
}

// Names with a quote, a newline and bytes that are not UTF-8 give valid
// JSON: the exact bytes in input_hex, U+FFFD in their place in input.
TEST_F(batch_options_test, report_of_odd_names_is_valid_json) {
    const std::vector<std::string> names = {"q\"uote.dng", "new\nline.dng", "bad\xff\xfe.dng", "back\\slash.dng"};
    for (const std::string& n : names) write_file(dir + "/" + n, "not a raw file\n");
    std::vector<std::string> args = {"--report=-", "-q"};
    args.insert(args.end(), names.begin(), names.end());
    run_result r = run_lumaweave(args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> records = split_lines(r.out);
    ASSERT_EQ(records.size(), names.size()) << r.out;
    for (size_t i = 0; i < names.size(); i++) {
        json rec = json::parse(records[i], nullptr, false);
        ASSERT_FALSE(rec.is_discarded()) << records[i];
        EXPECT_EQ(rec["status"], "not converted");
        if (i == 2) {
            EXPECT_EQ(rec["input"], "bad\xef\xbf\xbd\xef\xbf\xbd.dng");
            EXPECT_EQ(rec["input_hex"], "626164fffe2e646e67");
            EXPECT_EQ(rec["output_hex"], "626164fffe2e444e47");
        } else {
            EXPECT_EQ(rec["input"], names[i]);
            EXPECT_FALSE(rec.contains("input_hex"));
        }
    }
}

// -o DIR: outputs go into DIR under their usual names; two inputs of one
// name from two folders are a collision (the first keeps the name); the
// inputs' folders get nothing; --same-levels rewrites the outputs in DIR.
TEST_F(batch_options_test, output_folder) {
    ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/out").c_str(), 0755), 0);
    make_frame(dir + "/a/x.dng", "BBdd", 1);
    make_frame(dir + "/b/x.dng", "BBdd", 2);
    make_frame(dir + "/b/y.dng", "BBdd", 3);
    run_result r = run_lumaweave({"-o", "out", "--same-levels", "a/x.dng", "b/x.dng", "b/y.dng"}, dir);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(summary_of(r.err), "Failed: b/x.dng: its output out/x.DNG is also the output of a/x.dng\n"
                                 "1 file failed\n"
                                 "Converted: 2, not converted: 0, failed: 1\n");
    EXPECT_EQ(folder_entries(dir + "/out"), (std::vector<std::string>{"x.DNG", "y.DNG"}));
    EXPECT_EQ(folder_entries(dir + "/a"), (std::vector<std::string>{"x.dng"}));
    EXPECT_EQ(folder_entries(dir + "/b"), (std::vector<std::string>{"x.dng", "y.dng"}));
    EXPECT_NE(r.out.find("Output file     : out/x.DNG"), std::string::npos) << r.out;
    // The level pass worked on the files in the folder.
    for (const char* name : {"out/x.DNG", "out/y.DNG"}) {
        std::vector<std::string> tags = exiftool_tags(dir + "/" + name, {"BlackLevel", "WhiteLevel"});
        std::string line = pad16(name) + ": " + tags[0] + " ... " + tags[1] + "\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    // --out-dir= is the same option; a folder that is not there is refused
    // before anything is done.
    run_result missing = run_lumaweave({"--out-dir=nowhere", "b/y.dng"}, dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "The output folder nowhere does not exist\n");
    run_result no_word = run_lumaweave({"b/y.dng", "-o"}, dir);
    EXPECT_EQ(no_word.status, 1);
    EXPECT_EQ(no_word.err, "-o needs a folder name\n");
}

// A DNG carrying its original, rebuilt into an output folder: the new DNG
// (with the original inside again) is in the folder, the source DNG is not
// touched and no extracted original is left anywhere.
TEST_F(batch_options_test, embedded_original_rebuilt_into_a_folder) {
    ASSERT_EQ(mkdir((dir + "/src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/out").c_str(), 0755), 0);
    make_frame(dir + "/src/f.dng");
    ASSERT_EQ(run_lumaweave({"--fast", "--embed-original", "src/f.dng"}, dir).status, 0);
    ASSERT_EQ(folder_entries(dir + "/src"), (std::vector<std::string>{"f.DNG"}));
    exiftool_write(dir + "/src/f.DNG", {"-XMP:Rating=4"});
    std::string source = read_file(dir + "/src/f.DNG");
    run_result r = run_lumaweave({"--out-dir=out", "src/f.DNG"}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir + "/src/f.DNG"), source);
    EXPECT_EQ(folder_entries(dir + "/src"), (std::vector<std::string>{"f.DNG"}));
    EXPECT_EQ(folder_entries(dir + "/out"), (std::vector<std::string>{"f.DNG"}));
    std::vector<std::string> tags = exiftool_tags(dir + "/out/f.DNG", {"OriginalRawFileName", "Rating"});
    EXPECT_EQ(tags[0], "out/f.CR2");  // the name the original was embedded under
    EXPECT_EQ(tags[1], "4");  // the user's metadata came along
    EXPECT_NE(r.out.find("out/f.CR2       : extracting from src/f.DNG"), std::string::npos) << r.out;

    // An original of that name already in the folder: nothing is touched,
    // and the summary says why.
    write_file(dir + "/out/f.CR2", "the user's file");
    run_result kept = run_lumaweave({"-o", "out", "src/f.DNG"}, dir);
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(summary_of(kept.err), "Not converted: src/f.DNG: out/f.CR2: already exists (error)\n"
                                    "Converted: 0, not converted: 1, failed: 0\n");
    EXPECT_EQ(read_file(dir + "/out/f.CR2"), "the user's file");
    EXPECT_EQ(read_file(dir + "/src/f.DNG"), source);
}

// File lists: 2000 names in one run (a single batch: one level pass over
// the converted ones), NUL-separated names with a newline and a space, from
// standard input, and "--" before a name that starts with '-'.
TEST_F(batch_options_test, file_lists) {
    make_frame(dir + "/first.dng", "BBdd", 1);
    make_frame(dir + "/last.dng", "BBdd", 2);
    std::string list = "first.dng\n";
    for (int i = 0; i < 1998; i++) list += "missing-" + std::to_string(i) + ".dng\n";
    list += "last.dng\n";
    write_file(dir + "/list.txt", list);
    run_result r = run_lumaweave({"--fast", "--same-levels", "--files-from=list.txt"}, dir);
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> summary = split_lines(summary_of(r.err));
    ASSERT_EQ(summary.size(), 2000u);
    EXPECT_EQ(summary[0], "Failed: missing-0.dng: File not found");
    EXPECT_EQ(summary[1998], "1998 files failed");
    EXPECT_EQ(summary[1999], "Converted: 2, not converted: 0, failed: 1998");
    size_t pass = r.out.find("\nEqualizing levels...\n");
    ASSERT_NE(pass, std::string::npos);
    EXPECT_EQ(r.out.find("\nEqualizing levels...\n", pass + 1), std::string::npos);
    EXPECT_NE(r.out.find("first.DNG       : ", pass), std::string::npos);
    EXPECT_NE(r.out.find("last.DNG        : ", pass), std::string::npos);

    const std::string odd = "new\nline.dng", spaced = " spaced.dng";
    make_frame(dir + "/" + odd, "BBdd", 3);
    make_frame(dir + "/" + spaced, "BBdd", 4);
    write_file(dir + "/list0", odd + std::string(1, '\0') + spaced + std::string(1, '\0'));
    run_result nul = run_lumaweave({"--fast", "--null", "--files-from=list0"}, dir);
    EXPECT_EQ(nul.status, 0) << nul.err;
    EXPECT_TRUE(file_exists(dir + "/new\nline.DNG"));
    EXPECT_TRUE(file_exists(dir + "/ spaced.DNG"));

    make_frame(dir + "/-dash.dng", "BBdd", 5);
    write_file(dir + "/stdin.txt", "-dash.dng\n");
    run_result from_stdin = run_program(
        {"sh", "-c", "exec \"$0\" --fast --files-from=- < stdin.txt", LUMAWEAVE_BIN}, dir);
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.out << from_stdin.err;
    EXPECT_TRUE(file_exists(dir + "/-dash.DNG"));
    // Reported as ./-dash.dng, so that no outside program takes it for an
    // option.
    EXPECT_NE(from_stdin.out.find("Input file      : ./-dash.dng\n"), std::string::npos) << from_stdin.out;
    unlink((dir + "/-dash.DNG").c_str());
    run_result dashed = run_lumaweave({"--fast", "--", "-dash.dng"}, dir);
    EXPECT_EQ(dashed.status, 0) << dashed.out << dashed.err;
    EXPECT_TRUE(file_exists(dir + "/-dash.DNG"));
    // Before "--" the same word is an option.
    EXPECT_EQ(run_lumaweave({"-dash.dng"}, dir).status, 1);
    // A list that cannot be read ends the run before any file.
    run_result no_list = run_lumaweave({"--files-from=nolist.txt", "first.dng"}, dir);
    EXPECT_EQ(no_list.status, 1);
    EXPECT_EQ(no_list.err, "Cannot read the file list nolist.txt: No such file or directory\n");
    EXPECT_EQ(no_list.out, "");
}

// --wb=exif on a DNG frame takes the frame's own AsShotNeutral for the
// neutral, the report and the soft-film curve, as the DNG carries it.
TEST_F(batch_options_test, dng_frame_white_balance_from_its_own_neutral) {
    make_frame(dir + "/v.dng");
    exiftool_write(dir + "/v.dng", {"-AsShotNeutral=0.55 1 0.7"});
    run_result r = run_lumaweave({"--fast", "--wb=exif", "--soft-film=1", "v.dng"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("White balance   : from AsShotNeutral\n"), std::string::npos) << r.out;
    EXPECT_EQ(report_value(r.out, "AsShotNeutral").rfind("0.55 1 0.70, ", 0), 0u) << r.out;
    EXPECT_NE(report_value(r.out, "AsShotNeutral").find("(AsShotNeutral)"), std::string::npos) << r.out;
    // 1 / 0.55 and 1 / 0.7.
    EXPECT_EQ(report_value(r.out, "Soft-film curve"), "+1.00 EV baked at WB 1.82 1.00 1.43");
    EXPECT_EQ(r.out.find("fixme"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("using default values"), std::string::npos) << r.out;
    std::vector<std::string> tags = exiftool_tags(dir + "/v.DNG", {"AsShotNeutral"});
    std::istringstream in(tags[0]);
    double n[3];
    in >> n[0] >> n[1] >> n[2];
    EXPECT_NEAR(n[0], 0.55, 1e-5);
    EXPECT_NEAR(n[1], 1.0, 1e-9);
    EXPECT_NEAR(n[2], 0.7, 1e-5);
}

// What a terminal keeps: the lines that scrolled by, after carriage
// returns and erase-to-end-of-line have done their work; and what is on the
// last line at the end.
struct screen {
    std::vector<std::string> scrolled;
    std::string current;
};

screen play(const std::string& tty) {
    screen s;
    size_t col = 0;
    for (size_t i = 0; i < tty.size(); i++) {
        char c = tty[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            s.scrolled.push_back(s.current);
            s.current.clear();
            col = 0;
        } else if (c == '\033' && tty.compare(i, 3, "\033[K") == 0) {
            s.current.resize(col);
            i += 2;
        } else {
            if (col < s.current.size())
                s.current[col] = c;
            else
                s.current += c;
            col++;
        }
    }
    return s;
}

// The progress line with standard output on the same terminal: every line
// that scrolls by is a line of the report (exactly the report of a run
// without a terminal), none holds the progress line, and the last one is
// cleared. With -q the progress line is all there is until the summary.
TEST_F(batch_options_test, progress_line_never_joins_a_report_line) {
    for (const char* name : {"a.dng", "b.dng", "c.dng"}) make_frame(dir + "/" + name);
    make_frame(dir + "/flat.dng", "none");
    const std::string files = "a.dng flat.dng b.dng c.dng";
    run_result plain = run_lumaweave({"a.dng", "flat.dng", "b.dng", "c.dng"}, dir);
    ASSERT_EQ(plain.status, 0);
    for (const std::string& quiet : {std::string(""), std::string("-q ")}) {
        SCOPED_TRACE(quiet);
        for (const char* name : {"a.DNG", "b.DNG", "c.DNG"}) unlink((dir + "/" + name).c_str());
        run_result r = run_program({"script", "-qec", std::string(LUMAWEAVE_BIN) + " " + quiet + files, "/dev/null"},
                                   dir);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_NE(r.out.find("lumaweave: file 4 of 4, "), std::string::npos) << r.out;
        screen s = play(r.out);
        EXPECT_EQ(s.current, "");
        std::vector<std::string> expected = quiet.empty() ? split_lines(plain.out) : std::vector<std::string>{};
        for (const std::string& l : split_lines(plain.err)) expected.push_back(l);
        // The terminal ends lines with "\r\n": the returns are gone by now.
        EXPECT_EQ(timeless(s.scrolled), timeless(expected));
        for (const std::string& l : s.scrolled) EXPECT_EQ(l.find("lumaweave: file"), std::string::npos) << l;
    }
}

}  // namespace
