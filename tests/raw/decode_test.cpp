// Decoding through dcraw: every failure of the size query and of the sample
// stream, with its message, its stream and its effect, using fake dcraw
// scripts for what the real one cannot be made to do.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "raw/decode.h"
#include "raw/raw.h"
#include "support/frames.h"
#include "support/test_support.h"

// A fake dcraw: prints `info` for the size query and runs `stream` (shell
// text writing the PGM to standard output) for the sample run.
static std::string fake_dcraw(const std::string& info, const std::string& stream) {
    std::string dir = make_temp_dir("fakedcraw");
    write_script(dir + "/dcraw",
                 "#!/bin/sh\n"
                 "case \" $* \" in\n"
                 "  *\" -i \"*) printf '" + info + "' ;;\n"
                 "  *) " + stream + " ;;\n"
                 "esac\n");
    return dir;
}

static const std::string good_info = "Camera: Fake\\nFull size: 8 x 4\\nOutput size: 6 x 3\\n";

static std::string pgm(const std::string& header, int bytes) {
    return "printf '" + header + "'; head -c " + std::to_string(bytes) + " /dev/zero";
}

struct decode_case {
    const char* name;
    std::string info;
    std::string stream;
    int status;
    std::string out;  // expected on standard output ("" = not checked)
    std::string err;  // expected exactly on standard error (statuses 1 and 2; the counts line added for 2)
};

TEST(Decode, FailuresOfQueryAndStream) {
    const decode_case cases[] = {
        {"killed during the size query", "Camera: Fake\\n'; kill -9 $$; printf '", pgm("P5\\n8 4\\n65535\\n", 64), 2,
         "dcraw was stopped while reading the file's size (killed by signal 9)\n",
         "Failed: a.CR2: dcraw was stopped while reading the file's size (killed by signal 9)\n"
         "Failed: b.CR2: dcraw was stopped while reading the file's size (killed by signal 9)\n2 files failed\n"},
        {"no size line", "Camera: Fake\\n", pgm("P5\\n8 4\\n65535\\n", 64), 0, "dcraw could not open this file\n", ""},
        {"full width zero", "Full size: 0 x 4\\nOutput size: 0 x 3\\n", pgm("P5\\n8 4\\n65535\\n", 64), 0,
         "dcraw could not open this file\n", ""},
        {"malformed full size", "Full size: eight x 4\\n", "", 1, "", "Error: sscanf (dcraw, a.CR2)\n"},
        {"malformed output size", "Full size: 8 x 4\\nOutput size: 6 by 3\\n", "", 1, "",
         "Error: sscanf (dcraw, a.CR2)\n"},
        {"full size without output size", "Full size: 8 x 4\\n", pgm("P5\\n8 4\\n65535\\n", 64), 0,
         "dcraw reported no output size for this file\n", ""},
        {"output size larger than full size", "Full size: 8 x 4\\nOutput size: 9 x 3\\n", "", 0,
         "dcraw reported an invalid output size for this file\n", ""},
        {"not a PGM", good_info, pgm("P6\\n8 4\\n65535\\n", 64), 0, "dcraw output is not a valid PGM file\n", ""},
        {"empty stream", good_info, "true", 0, "dcraw output is not a valid PGM file\n", ""},
        {"letter after a header number", good_info, pgm("P5\\n8x 4\\n65535\\n", 64), 0,
         "dcraw output is not a valid PGM file\n", ""},
        {"header cut short", good_info, "printf 'P5\\n8 4'", 0, "dcraw output is not a valid PGM file\n", ""},
        {"wrong width", good_info, pgm("P5\\n7 4\\n65535\\n", 56), 1, "", "Error: pgm width (dcraw, a.CR2)\n"},
        {"wrong height", good_info, pgm("P5\\n8 5\\n65535\\n", 80), 1, "", "Error: pgm height (dcraw, a.CR2)\n"},
        // A stream cut short fails that file only, with the reason; the
        // batch goes on.
        {"one byte short", good_info, pgm("P5\\n8 4\\n65535\\n", 63), 2,
         "dcraw stopped before sending all samples (its output ended early)\n",
         "Failed: a.CR2: dcraw stopped before sending all samples (its output ended early)\n"
         "Failed: b.CR2: dcraw stopped before sending all samples (its output ended early)\n2 files failed\n"},
        {"killed mid-stream", good_info, pgm("P5\\n8 4\\n65535\\n", 20) + "; kill -9 $$", 2,
         "dcraw stopped before sending all samples (killed by signal 9)\n",
         "Failed: a.CR2: dcraw stopped before sending all samples (killed by signal 9)\n"
         "Failed: b.CR2: dcraw stopped before sending all samples (killed by signal 9)\n2 files failed\n"},
        {"killed before the header", good_info, "kill -9 $$", 2,
         "dcraw was stopped before sending the samples (killed by signal 9)\n",
         "Failed: a.CR2: dcraw was stopped before sending the samples (killed by signal 9)\n"
         "Failed: b.CR2: dcraw was stopped before sending the samples (killed by signal 9)\n2 files failed\n"},
        {"exit 1 mid-stream", good_info, pgm("P5\\n8 4\\n65535\\n", 20) + "; exit 1", 2,
         "dcraw stopped before sending all samples (exit status 1)\n",
         "Failed: a.CR2: dcraw stopped before sending all samples (exit status 1)\n"
         "Failed: b.CR2: dcraw stopped before sending all samples (exit status 1)\n2 files failed\n"},
    };
    for (const decode_case& c : cases) {
        std::string bin = fake_dcraw(c.info, c.stream.empty() ? "true" : c.stream);
        std::string work = make_temp_dir();
        write_file(work + "/a.CR2", "x");
        write_file(work + "/b.CR2", "x");
        run_result r = run_lumaweave({"a.CR2", "b.CR2"}, work, bin);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
        // A file given up is listed as not converted, with the line printed.
        std::string err = c.err;
        if (c.status == 0) {
            std::string why = c.out.substr(0, c.out.size() - 1);
            err = "Not converted: a.CR2: " + why + "\nNot converted: b.CR2: " + why +
                  "\nConverted: 0, not converted: 2, failed: 0\n";
        }
        if (c.status == 2) err += "Converted: 0, not converted: 0, failed: 2\n";
        EXPECT_EQ(r.err, err) << c.name;
        if (!c.out.empty()) {
            // The message ends the first file and the second one is tried.
            size_t a = r.out.find("Input file      : a.CR2\n");
            size_t b = r.out.find("\nInput file      : b.CR2");
            ASSERT_NE(a, std::string::npos);
            ASSERT_NE(b, std::string::npos) << c.name << "\n" << r.out;
            std::string first = r.out.substr(a, b - a);
            ASSERT_GE(first.size(), c.out.size());
            EXPECT_EQ(first.substr(first.size() - c.out.size()), c.out) << c.name << "\n" << r.out;
            EXPECT_NE(r.out.find("Input file      : b.CR2"), std::string::npos) << c.name;
        }
        if (c.status == 1) {
            EXPECT_EQ(r.out.find("Input file      : b.CR2"), std::string::npos) << c.name;
        }
        EXPECT_FALSE(file_exists(work + "/a.DNG")) << c.name;
    }
}

TEST(Decode, DcrawThatCannotStartIsFatal) {
    std::string empty = make_temp_dir("nopath");
    std::string work = make_temp_dir();
    write_file(work + "/a.CR2", "x");
    // Only an empty folder on PATH: neither dcraw nor anything else is found.
    run_result r = run_program({"/usr/bin/env", "PATH=" + empty, LUMAWEAVE_BIN, "a.CR2", "b.CR2"}, work);
    EXPECT_EQ(r.status, 1) << r.out;
    // The missing program is named as missing.
    EXPECT_EQ(r.err, "lumaweave: dcraw not found (install it or put it on the PATH)\n"
                     "Error: dcraw not found\n");
    EXPECT_EQ(r.out.find("Input file      : b.CR2"), std::string::npos);
}

TEST(Decode, HeaderWithCommentAndStrayCharactersIsAccepted) {
    // In-process: the header parser and the sample conversion.
    struct header_case {
        std::string bytes;
        int ok, w, h, max;
    } cases[] = {
        {"P5\n# a comment line\n8 4\n65535\n", 1, 8, 4, 65535},
        {"P5 8 4 255 ", 1, 8, 4, 255},
        {"P5\n8 4 #comment ends the number\n16383\n", 1, 8, 4, 16383},
        {"P5\n8#c\n4\n1\n", 1, 8, 4, 1},
        {"P5\n,8 ,4 ,9\n", 1, 8, 4, 9},  // stray characters outside numbers only separate
        {"P5\n8 4x 9\n", 0, 0, 0, 0},
        {"P2\n8 4 9\n", 0, 0, 0, 0},
        {"P5\n8 4 9", 0, 0, 0, 0},       // the third number never ends
        {"", 0, 0, 0, 0},
    };
    for (const header_case& c : cases) {
        FILE* f = tmpfile();
        fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        fputc(0xAB, f);
        rewind(f);
        int32_t w = -1, h = -1, m = -1;
        int ok = read_pgm_header(f, &w, &h, &m);
        EXPECT_EQ(ok, c.ok) << c.bytes;
        if (ok) {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            EXPECT_EQ(m, c.max);
            // The samples start right after the whitespace that ends the
            // maximum value.
            EXPECT_EQ(getc(f), 0xAB) << c.bytes;
        }
        fclose(f);
    }
}

TEST(Decode, FillsTheRecordFromFakeStream) {
    // Samples 0x0102, 0x0304, ... big-endian in the stream come out in host
    // order, with the geometry derived from the two sizes.
    std::string samples;
    for (int i = 0; i < 8 * 4; i++) {
        char b[16];
        snprintf(b, sizeof b, "\\%03o\\%03o", (i * 37 + 5) >> 8 & 0xFF, (i * 37 + 5) & 0xFF);
        samples += b;
    }
    std::string bin = fake_dcraw(good_info, "printf 'P5\\n# c\\n8 4\\n65535\\n" + samples + "'");
    std::string old = prepend_path(bin);
    process_pipe q;
    dcraw_query_start("name with space.CR2", &q);
    dcraw_size size;
    testing::internal::CaptureStdout();
    int ok = dcraw_query_finish(&q, &size);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(out, "Full size       : 8 x 4\nActive area     : 6 x 3\n");
    raw_info_record raw;
    raw_info_reset(&raw);
    uint16_t* buf = dcraw_read_samples("name with space.CR2", &size, &raw);
    set_path(old);
    ASSERT_NE(buf, nullptr);
    for (int i = 0; i < 32; i++) EXPECT_EQ(buf[i], i * 37 + 5);
    // 8 x 4 with a 6 x 3 image area: two masked columns, one masked row.
    expect_decoded_record(raw, buf, 8, 4, 2, 1);
    free(buf);
}

TEST(Decode, FileNameReachesDcrawAsOneArgument) {
    std::string dir = make_temp_dir("argdcraw");
    // Records its arguments NUL-separated, one file per kind of run (the
    // size query and the samples run at the same time), then reports no size.
    write_script(dir + "/dcraw", "#!/bin/sh\nprintf '%s\\0' \"$@\" >> \"$ARGS_FILE$1\"\n");
    std::string work = make_temp_dir();
    std::string name = "-odd $(touch pwned); name\n'\"q.CR2";
    write_file(work + "/" + name, "x");
    run_result r = run_program({"/usr/bin/env", "ARGS_FILE=" + work + "/args", LUMAWEAVE_BIN, "./" + name}, work, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string args = read_file(work + "/args-v");
    std::string expect = std::string("-v") + '\0' + "-i" + '\0' + "-t" + '\0' + "0" + '\0' + "./" + name + '\0';
    EXPECT_EQ(args, expect);
    // The samples run, started beside it and stopped when no size came.
    std::string samples = read_file(work + "/args-4");
    if (!samples.empty()) {
        std::string expect4 = std::string("-4") + '\0' + "-E" + '\0' + "-c" + '\0' + "-t" + '\0' + "0" + '\0' +
                              "./" + name + '\0';
        EXPECT_EQ(samples, expect4);
    }
    EXPECT_FALSE(file_exists(work + "/pwned"));
}
