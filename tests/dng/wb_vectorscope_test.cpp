// The white-balance vectorscope script "wb.m" and its Octave run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dng/color_matrix.h"
#include "dng/kelvin.h"
#include "dng/white_balance.h"
#include "driver/diagnostics.h"
#include "raw/raw.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "support/test_support.h"

namespace {

// Runs white_balance_gray() on a small synthetic frame and checks the Octave script it writes,
// section by section, against values computed independently here. The fixture builds the frame,
// loads a colour matrix and puts a fake octave first on the path, which logs its calls instead of
// plotting. The main test then walks the script with one running line index, so each section has
// to be consumed completely before the next is checked. The template below is the expected end of
// the script, with the two %d filled from the returned gains. The other tests cover the cases
// without a script and a run with the real program.
const char* const plot_lines =
    "imshow(histblur,[]); colormap jet; hold on;\n"
    "rbest = %d; bbest = %d;\n"
    "plot(rbest, bbest, '.w')\n"
    "plot([-5.01, 5.01]*50+250, [bbest, bbest], 'color', 'white')\n"
    "plot([rbest, rbest], [-5, 5]*50+250,'color', 'white')\n"
    "kred = kelvin(:,1); kblue = kelvin(:,2);\n"
    "kredg = kelvin(:,3); kblueg = kelvin(:,4);\n"
    "kredm = kelvin(:,5); kbluem = kelvin(:,6);\n"
    "plot(kred, kblue, 'w', 'linewidth', 4)\n"
    "plot(kred(1:10:end), kblue(1:10:end), '.w')\n"
    "plot(kredg, kblueg, 'm', 'linewidth', 2)\n"
    "plot(kredg(1:10:end), kblueg(1:10:end), '.m')\n"
    "plot(kredm, kbluem, 'g', 'linewidth', 2)\n"
    "plot(kredm(1:10:end), kbluem(1:10:end), '.g')\n"
    "gred1k = gm(:,1); gblue1k = gm(:,2);\n"
    "gred2k = gm(:,3); gblue2k = gm(:,4);\n"
    "gred3k = gm(:,5); gblue3k = gm(:,6);\n"
    "gred5k = gm(:,7); gblue5k = gm(:,8);\n"
    "gred7k = gm(:,9); gblue7k = gm(:,10);\n"
    "gred20k = gm(:,11); gblue20k = gm(:,12);\n"
    "plot(gred1k, gblue1k, 'r')\n"
    "plot(gred2k, gblue2k, 'r', 'linewidth', 2)\n"
    "plot(gred3k, gblue3k, 'y', 'linewidth', 2)\n"
    "plot(gred5k, gblue5k, 'w', 'linewidth', 4)\n"
    "plot(gred7k, gblue7k, 'b', 'linewidth', 2)\n"
    "plot(gred20k, gblue20k, 'b')\n"
    "text(gred1k(end)+1, gblue1k(end)-2, '1000K', 'color', 'white', 'fontweight', 'bold')\n"
    "text(gred2k(end)+1, gblue2k(end)-2, '2000K', 'color', 'white', 'fontweight', 'bold')\n"
    "text(gred3k(end)+1, gblue3k(end)-2, '3000K', 'color', 'white', 'fontweight', 'bold')\n"
    "text(gred5k(end)+1, gblue5k(end)+3, '5000K', 'color', 'white', 'fontweight', 'bold')\n"
    "text(gred7k(end)+1, gblue7k(end)+2, '7000K', 'color', 'white', 'fontweight', 'bold')\n"
    "text(gred20k(end)+1, gblue20k(end)+2, '20000K', 'color', 'white', 'fontweight', 'bold')\n"
    "text(kredg(end)-5, kblueg(end)+5, 'g=2', 'color', 'white', 'fontweight', 'bold')\n"
    "text(kred(end)-5, kblue(end)+5, 'g=1', 'color', 'white', 'fontweight', 'bold')\n"
    "text(kredm(end)-10, kbluem(end)+5, 'g=0.5', 'color', 'white', 'fontweight', 'bold')\n"
    "xlabel('red balance (-3..3 EV)'); ylabel('blue balance (3..-3 EV)')\n"
    "set(gca,'position',[0 0.04 1 0.96])\n"
    "print -dpng wb.png\n";

// Backing store for raw->buffer, which is set to a plain pointer into it. It lives at namespace
// scope so that the samples outlast make_frame(); another call refills it.
std::vector<uint16_t> pixels;

// 80 x 48 pixels: 5 x 3 blocks; the first block column lies in the masked
// border. Block (bx, by) has green 1000 + 100 bx + 1000 by above black, red
// half of it, blue three quarters.
void make_frame(raw_info_record* raw) {
    int w = 80, h = 48;
    pixels.assign((size_t)w * h, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The integer divisions pick the block: x = 20, y = 17 is block (1, 1), so green is
            // 1000 + 100 + 1000 = 2100, red 1050 and blue 1575.
            double v = 1000 + 100 * (x / 16) + 1000 * (y / 16);
            if (y % 2 == 0 && x % 2 == 0) v *= 0.5;
            if (y % 2 == 1 && x % 2 == 1) v *= 0.75;
            pixels[(size_t)y * w + x] = (uint16_t)(2048 + lround(v));
        }
    // The reset comes before the assignments so that it cannot undo them.
    raw_info_reset(raw);
    raw->buffer = pixels.data();
    raw->width = w;
    raw->height = h;
    raw->black_level = 2048;
    raw->white_level = 60000;
    // Block column 0 covers x 0..15, wholly left of 20, and is expected unmeasured. Column 1
    // covers 16..31 and crosses the edge, yet is expected to count, which leaves 4 x 3 = 12
    // measured blocks.
    raw->active_area = {0, 20, h, w};
}

// Maps gains to histogram coordinates at 50 cells per EV, with gain 1 at 250: gain 2 gives 200,
// gain 0.5 gives 300. A higher gain therefore lies at a lower coordinate. Gains must be positive
// for the logarithm.
std::string fmt_pair(double red_gain, double blue_gain) {
    char buf[100];
    snprintf(buf, sizeof buf, "%f %f", 250 - 50 * log2(red_gain), 250 - 50 * log2(blue_gain));
    return buf;
}

class Vectorscope : public temp_folder_test {
protected:
    Vectorscope() : temp_folder_test("wbscope") {}
    std::string fake_bin, old_path;
    // The program's own sink: the plot is run as the conversion runs it.
    stage_fixture t;
    void SetUp() override {
        t.sink = driver_diagnostics();
        // Keeps what the matrix lookup prints out of the test output. The capture has to be ended
        // by GetCapturedStdout() below, whose text is dropped.
        testing::internal::CaptureStdout();
        adobe_coeff("Canon", "EOS 5D Mark III", &t.frame.color);
        testing::internal::GetCapturedStdout();
        make_frame(&t.frame.raw);
        t.options.debug_wb = 1;
        fake_bin = make_temp_dir("wbscope-bin");
        // Records how it was called and from where.
        write_script(fake_bin + "/octave", "#!/bin/sh\necho \"$# $* $(pwd)\" >> " + fake_bin + "/calls\n");
        // Keeps the former path, needed by TearDown() and by the test that wants the real Octave.
        old_path = prepend_path(fake_bin);
        temp_folder_test::SetUp();
    }
    void TearDown() override {
        temp_folder_test::TearDown();
        set_path(old_path);
        run_program({"rm", "-rf", dir, fake_bin});
    }
};

} // namespace

TEST_F(Vectorscope, ScriptHoldsBlocksHistogramCurvesAndPlotLines) {
    // Both modes write the same wb.m, so the line count below also shows that the second run
    // replaces the script rather than appending to it.
    for (int mode : {1, 2}) {
        float red, blue;
        white_balance_gray(&t.ctx, &red, &blue, mode);
        std::string text = read_file(dir + "/wb.m");
        std::vector<std::string> lines = split_lines(text);
        // Three planes of header, 3 rows and closing line; the histogram's 500 rows plus 2; 191
        // curve rows and a closing line; 40 tint rows and a closing line; 38 plot lines: 788 in
        // all. This is an ASSERT because the indexing below relies on it.
        ASSERT_EQ(lines.size(), 3u * 5 + 502 + 191 + 1 + 40 + 1 + 38) << "mode " << mode;

        // Block means, unmeasured blocks (left of x1 = 20) written as 0.
        size_t i = 0;
        for (int d = 1; d <= 3; d++) {
            EXPECT_EQ(lines[i++], "lores(:,:," + std::to_string(d) + ") = [");
            for (int by = 0; by < 3; by++) {
                std::string want = "0.000000 ";
                for (int bx = 1; bx < 5; bx++) {
                    double g = 1000 + 100 * bx + 1000 * by;
                    // Block (1, 0) has green 1100, so the planes hold 550, 1100 and 825.
                    double v = d == 1 ? lround(g * 0.5) : d == 2 ? g : lround(g * 0.75);
                    char buf[40];
                    snprintf(buf, sizeof buf, "%f ", v);
                    want += buf;
                }
                EXPECT_EQ(lines[i++], want) << "plane " << d << " row " << by;
            }
            EXPECT_EQ(lines[i++], "];");
        }

        // The histogram: 500 rows of 500 values.
        EXPECT_EQ(lines[i++], "histblur = [");
        long long total = 0;
        int nonzero = 0;
        for (int y = 0; y < 500; y++, i++) {
            std::istringstream row(lines[i]);
            int count = 0;
            long long v;
            while (row >> v) {
                count++;
                total += v;
                nonzero += v != 0;
            }
            EXPECT_EQ(count, 500) << "histogram row " << y;
            EXPECT_EQ(lines[i].back(), ' ');
        }
        EXPECT_EQ(lines[i++], "];");
        if (mode == 1) {
            // Unsmoothed: 12 measured blocks of 1000 each.
            EXPECT_EQ(total, 12000);
        } else {
            // Smoothed, compressed and weighted: spread over many cells.
            EXPECT_GT(nonzero, 100);
        }

        // Temperature curves for tints 1, 2 and 0.5.
        EXPECT_EQ(lines[i].rfind("kelvin = [", 0), 0u);
        double m1[3], m2[3], mh[3];
        kelvin_green_to_multipliers(&t.frame.color, 1000, 1, m1);
        kelvin_green_to_multipliers(&t.frame.color, 1000, 2, m2);
        kelvin_green_to_multipliers(&t.frame.color, 1000, 0.5, mh);
        // The pairs follow the column order the plot lines read: tint 1 in columns 1 and 2, tint 2
        // in 3 and 4, tint 0.5 in 5 and 6. The first row shares its line with the opening bracket,
        // so the last is at i + 190.
        EXPECT_EQ(lines[i], "kelvin = [" + fmt_pair(m1[0], m1[2]) + " " + fmt_pair(m2[0], m2[2]) + " " +
                                fmt_pair(mh[0], mh[2]));
        kelvin_green_to_multipliers(&t.frame.color, 20000, 1, m1);
        kelvin_green_to_multipliers(&t.frame.color, 20000, 2, m2);
        kelvin_green_to_multipliers(&t.frame.color, 20000, 0.5, mh);
        EXPECT_EQ(lines[i + 190],
                  fmt_pair(m1[0], m1[2]) + " " + fmt_pair(m2[0], m2[2]) + " " + fmt_pair(mh[0], mh[2]));
        i += 191;
        EXPECT_EQ(lines[i++], "];");

        // Tint lines for six temperatures, tints 2^-2 .. 2^1.9.
        EXPECT_EQ(lines[i].rfind("gm = [", 0), 0u);
        std::string want_first = "gm = [", want_last;
        // Each temperature adds one red and blue pair, in the order of the gm columns. The first
        // row is compared as text; of the last, only the leading number, red at 1000 K, is
        // compared, since atof() stops at the space.
        for (int T : {1000, 2000, 3000, 5000, 7000, 20000}) {
            double m[3];
            kelvin_green_to_multipliers(&t.frame.color, T, 0.25, m);
            want_first += fmt_pair(m[0], m[2]) + (T == 20000 ? "" : " ");
            kelvin_green_to_multipliers(&t.frame.color, T, (float)pow(2, 1.9f), m);
            want_last += fmt_pair(m[0], m[2]) + (T == 20000 ? "" : " ");
        }
        EXPECT_EQ(lines[i], want_first);
        // The exponent is stepped in single precision: 40 rows end near 1.9.
        EXPECT_NEAR(atof(split_lines(lines[i + 39])[0].c_str()), atof(want_last.c_str()), 0.01);
        i += 40;
        EXPECT_EQ(lines[i++], "];");

        // Plot lines with the result's column and row (1-based).
        int col = 250 - (int)lround(50 * log2(red)), row = 250 - (int)lround(50 * log2(blue));
        char tail[4096];
        // The template serves as the format string, so a literal percent sign in it would have to
        // be doubled. A red gain of 2 gives column 200, written as 201.
        snprintf(tail, sizeof tail, plot_lines, col + 1, row + 1);
        std::string rest;
        for (; i < lines.size(); i++) rest += lines[i] + "\n";
        EXPECT_EQ(rest, tail);
        // The 19 characters include the final newline, which splitting and rejoining the lines
        // would hide if it were missing.
        EXPECT_EQ(text.substr(text.size() - 19), "print -dpng wb.png\n");
    }
    // Octave ran once per script, as "octave wb.m" in the working folder.
    EXPECT_EQ(read_file(fake_bin + "/calls"), "1 wb.m " + dir + "\n1 wb.m " + dir + "\n");
}

TEST_F(Vectorscope, NoScriptWithoutTheOptionOrWhenItCannotBeCreated) {
    t.options.debug_wb = 0;
    float red1, blue1, red2, blue2;
    white_balance_gray(&t.ctx, &red1, &blue1, 2);
    EXPECT_FALSE(file_exists(dir + "/wb.m"));

    // A folder in the script's place: the script and the plot are skipped,
    // the result stays the same.
    t.options.debug_wb = 1;
    // A folder cannot be opened for writing even by root, so this fails reliably where permission
    // bits might not.
    ASSERT_EQ(mkdir((dir + "/wb.m").c_str(), 0755), 0);
    white_balance_gray(&t.ctx, &red2, &blue2, 2);
    EXPECT_EQ(red1, red2);
    EXPECT_EQ(blue1, blue2);
    EXPECT_FALSE(file_exists(fake_bin + "/calls"));
}

TEST_F(Vectorscope, RealOctaveRunsTheScript) {
    if (!have_program("/usr/bin/octave") && !have_program("octave")) GTEST_SKIP() << "octave not installed";
    // Takes the fake octave off the search path before the script is run.
    set_path(old_path);
    float red, blue;
    white_balance_gray(&t.ctx, &red, &blue, 2);
    // The script saves its own plot.
    EXPECT_TRUE(file_exists(dir + "/wb.png"));
}
