// The colour pattern written into the output is the one at the top-left
// corner of the active area, where readers take it from: a reader decodes
// the colours of every Bayer phase and border parity correctly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framegen.h"
#include "support/test_support.h"

// Converts generated frames and checks the result through two independent readers, exiftool for
// the stored pattern and dcraw for the rendered colours. Each case renders a scene of colour
// patches with its own phase and borders, runs the program on it, then decodes the output to a
// 16-bit PPM that parse_ppm16 turns into an image16. The generator's truth supplies the patch
// positions and colours, so the test picks the reddest and bluest patch from it and compares
// channel sums there.
struct image16 {
    int w = 0, h = 0;
    std::vector<uint16_t> rgb;  // 3 values per pixel
};

// 16-bit binary PPM as written by "dcraw -4 -c".
static image16 parse_ppm16(const std::string& s) {
    image16 img;
    int maxval = 0, pos = 0;
    // %n stores the header length in pos but is not counted in the result, so a full match returns
    // 3. A failed parse gives a 0 x 0 image, which the size assertions in the test then reject.
    if (sscanf(s.c_str(), "P6 %d %d %d%n", &img.w, &img.h, &maxval, &pos) != 3) return image16{};
    pos++;  // the single whitespace after the maximum value
    size_t n = (size_t)img.w * img.h * 3;
    if (s.size() < pos + 2 * n) return image16{};
    img.rgb.resize(n);
    // Samples are big-endian; the unsigned char casts keep bytes above 127 from sign-extending.
    for (size_t i = 0; i < n; i++)
        img.rgb[i] = (uint16_t)(((unsigned char)s[pos + 2 * i] << 8) | (unsigned char)s[pos + 2 * i + 1]);
    return img;
}

struct cfa_case {
    const char* name;
    int gbrg, left, top;
    const char* pattern_tag;  // exiftool's CFAPattern
};

TEST(OutputCfa, ReadersDecodeColoursOfEveryPhase) {
    // An odd border shifts the phase by one: with RGGB and left 71, the active area starts on a
    // green column, so its first row reads Green,Red.
    const cfa_case cases[] = {
        {"rggb even borders", 0, 72, 24, "[Red,Green][Green,Blue]"},
        {"gbrg even borders", 1, 72, 24, "[Green,Blue][Red,Green]"},
        {"rggb odd left border", 0, 71, 24, "[Green,Red][Blue,Green]"},
        {"gbrg odd top border", 1, 72, 25, "[Red,Green][Green,Blue]"},
    };
    for (const cfa_case& c : cases) {
        std::string dir = make_temp_dir();
        framegen_params p = framegen_default_params();
        p.width = 640;
        p.height = 480;
        p.left = c.left;
        p.top = c.top;
        p.gbrg = c.gbrg;
        p.scene = framegen_scene_colors;
        framegen_truth truth;
        ASSERT_TRUE(framegen_write_dng((dir + "/f.dng").c_str(), &p, &truth)) << c.name;
        run_result r = run_lumaweave({"--wb=1,1,1", "f.dng"}, dir);
        ASSERT_EQ(r.status, 0) << c.name << r.out << r.err;
        ASSERT_NE(r.out.find("Output file     : f.DNG"), std::string::npos) << c.name << r.out;
        run_result tag = run_program({"exiftool", "-s", "-s", "-s", "-CFAPattern", dir + "/f.DNG"});
        EXPECT_EQ(tag.out, std::string(c.pattern_tag) + "\n") << c.name;
        // Same geometry as decoded.
        run_result size = run_program({"dcraw", "-v", "-i", "-t", "0", dir + "/f.DNG"});
        EXPECT_NE(size.out.find("Full size:    640 x 480"), std::string::npos) << c.name << size.out;

        // Camera colours, unit multipliers, linear: a red patch must render
        // red and a blue patch blue.
        run_result ppm = run_program({"dcraw", "-4", "-c", "-o", "0", "-r", "1", "1", "1", "1", "-t", "0", dir + "/f.DNG"});
        image16 img = parse_ppm16(ppm.out);
        ASSERT_EQ(img.w, 640 - c.left) << c.name;
        ASSERT_EQ(img.h, 480 - c.top) << c.name;
        int reddest = -1, bluest = -1;
        double best_r = 0, best_b = 0;
        for (int i = 0; i < truth.patch_count; i++) {
            const framegen_patch& q = truth.patches[i];
            // Avoids dividing by zero in the ratios below.
            if (q.rgb[1] <= 0) continue;
            if (q.rgb[0] / q.rgb[1] > best_r) best_r = q.rgb[0] / q.rgb[1], reddest = i;
            if (q.rgb[2] / q.rgb[1] > best_b) best_b = q.rgb[2] / q.rgb[1], bluest = i;
        }
        ASSERT_GE(reddest, 0);
        ASSERT_GT(best_r, 1.5) << "scene has no clearly red patch";
        // Passing this also proves bluest is a valid index, since both are set together.
        ASSERT_GT(best_b, 1.5) << "scene has no clearly blue patch";
        for (int which : {reddest, bluest}) {
            const framegen_patch& q = truth.patches[which];
            double sum[3] = {0, 0, 0};
            int n = 0;
            // The four-pixel inset keeps colours interpolated across patch edges out of the sums.
            for (int y = q.y0 + 4; y < q.y1 - 4; y++)
                for (int x = q.x0 + 4; x < q.x1 - 4; x++) {
                    // Patch coordinates count from the full frame, but the render starts at the
                    // active area.
                    int X = x - c.left, Y = y - c.top;
                    if (X < 0 || Y < 0 || X >= img.w || Y >= img.h) continue;
                    for (int k = 0; k < 3; k++) sum[k] += img.rgb[((size_t)Y * img.w + X) * 3 + k];
                    n++;
                }
            // All three sums share this count, so comparing them equals comparing means.
            ASSERT_GT(n, 50) << c.name;
            if (which == reddest) {
                EXPECT_GT(sum[0], 1.3 * sum[1]) << c.name << " red patch";
                EXPECT_GT(sum[0], 1.3 * sum[2]) << c.name << " red patch";
            } else {
                EXPECT_GT(sum[2], 1.3 * sum[1]) << c.name << " blue patch";
                EXPECT_GT(sum[2], 1.3 * sum[0]) << c.name << " blue patch";
            }
        }
    }
}
