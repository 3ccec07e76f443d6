// Every camera and bit depth through the built program with the real dcraw
// and exiftool: the same scene recorded at 14, 12 and 10 bits (DNG frames,
// and a 12-bit EOS 5D CR2) converts alike; a dark 14-bit frame stays 14-bit;
// unknown bodies, a DNG without a Canon model id and a 70D CR2 each get a
// usable colour matrix; nothing of one file's camera reaches the next file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/e2e_support.h"

namespace {

// dcraw's CR2 sensor size with clean borders (64 left, 12 top).
const int cr2_width = 3152, cr2_height = 2068, cr2_left = 64, cr2_top = 12;

framegen_params cr2_sized(framegen_params p) {
    p.width = cr2_width;
    p.height = cr2_height;
    p.left = cr2_left;
    p.top = cr2_top;
    return p;
}

// The line of the report that starts with label, without its newline.
std::string report_line(const std::string& out, const std::string& label) {
    size_t p = out.find("\n" + label);
    if (p == std::string::npos) return "";
    size_t end = out.find('\n', p + 1);
    return out.substr(p + 1, end - p - 1);
}

// The grey patches of the scene, from the shadows (where the bright lines
// carry the image) up to half the dark lines' clipping level, by index.
std::vector<int> mid_grey_patches(const framegen_truth& t) {
    std::vector<int> v;
    for (int i = 0; i < t.patch_count; i++) {
        const framegen_patch& pt = t.patches[i];
        bool grey = fabs(pt.rgb[0] / pt.rgb[1] - t.neutral[0]) < 1e-6 && fabs(pt.rgb[2] / pt.rgb[1] - t.neutral[2]) < 1e-6;
        if (grey && pt.rgb[1] > 100 && pt.rgb[1] < t.dark_clip_scene * 0.5) v.push_back(i);
    }
    return v;
}

// Mean green of a patch's interior in dcraw's linear rendering in the
// camera's own colours (no matrix, unit multipliers), which depends only on
// the data and its black and white levels.
std::vector<double> rendered_greens(const std::string& dng, const framegen_params& p, const framegen_truth& t,
                                    const std::vector<int>& patches) {
    e2e_image img;
    e2e_read_pnm_from({"dcraw", "-4", "-o", "0", "-r", "1", "1", "1", "1", "-t", "0", "-c", dng}, &img);
    std::vector<double> v;
    if (::testing::Test::HasFatalFailure()) return v;
    EXPECT_EQ(img.width, p.width - p.left);
    for (int i : patches) {
        const framegen_patch& pt = t.patches[i];
        const int m = 10;
        double sum = 0;
        int n = 0;
        for (int y = pt.y0 + m - p.top; y < pt.y1 - m - p.top; y++)
            for (int x = pt.x0 + m - p.left; x < pt.x1 - m - p.left; x++) {
                sum += img.at(x, y, 1);
                n++;
            }
        v.push_back(n ? sum / n : NAN);
    }
    return v;
}

struct converted {
    run_result run;
    std::vector<double> greens;
};

// Converts the file name in dir and renders its grey patches.
converted convert_and_render(const std::string& dir, const std::string& name, const framegen_params& p,
                             const framegen_truth& t, const std::vector<int>& patches) {
    converted c;
    c.run = run_lumaweave({name}, dir);
    std::string out = dir + "/" + name.substr(0, name.size() - 3) + "DNG";
    if (c.run.status == 0 && file_exists(out)) c.greens = rendered_greens(out, p, t, patches);
    return c;
}

void expect_same_conversion(const converted& ref, const converted& c, const framegen_truth& t, int bits,
                            const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(c.run.status, 0) << c.run.out << c.run.err;
    EXPECT_EQ(report_line(c.run.out, "ISO pattern"), report_line(ref.run.out, "ISO pattern"));
    EXPECT_EQ(report_line(c.run.out, "ISO pattern"), std::string("ISO pattern     : ") + t.pattern + " RGGB");
    EXPECT_NEAR(e2e_report_number(c.run.out, "ISO difference"), t.ev, 0.05) << c.run.out;
    std::string depth = report_line(c.run.out, "Bit depth");
    if (bits == 14)
        EXPECT_EQ(depth, "");
    else
        EXPECT_EQ(depth, "Bit depth       : " + std::to_string(bits) + ", brought to the 14-bit scale");
    // Black on the 14-bit scale whatever the depth: the 14-bit black, less
    // the (step - 1) / 2 that dropping the low bits takes off noisy values
    // on average.
    double step = 1 << (14 - bits);
    EXPECT_NEAR(e2e_report_number(c.run.out, "Black level"), t.black_mean - (step - 1) / 2, 4) << c.run.out;
    ASSERT_EQ(c.greens.size(), ref.greens.size());
    ASSERT_FALSE(c.greens.empty());
    for (size_t i = 0; i < c.greens.size(); i++)
        EXPECT_NEAR(log2(c.greens[i] / ref.greens[i]), 0, 0.03) << "grey patch " << i << ": " << c.greens[i]
                                                                 << " against " << ref.greens[i];
}

}  // namespace

TEST(BitDepth, TenAndTwelveBitDngFramesConvertLikeFourteen) {
    ASSERT_TRUE(have_program("dcraw") && have_program("exiftool"));
    std::string dir = make_temp_dir("lw-bits");
    framegen_params p = e2e_patch_params(3);
    p.seed = 20;
    framegen_truth t;
    ASSERT_TRUE(framegen_write_dng_as((dir + "/f14.dng").c_str(), &p, &t, 14, framegen_canon_model_id));
    ASSERT_TRUE(framegen_write_dng_as((dir + "/f12.dng").c_str(), &p, nullptr, 12, framegen_canon_model_id));
    // Video frames come without a maker note.
    ASSERT_TRUE(framegen_write_dng_as((dir + "/f10.dng").c_str(), &p, nullptr, 10, 0));
    std::vector<int> greys = mid_grey_patches(t);
    ASSERT_GE(greys.size(), 4u);

    converted ref = convert_and_render(dir, "f14.dng", p, t, greys);
    ASSERT_EQ(ref.run.status, 0) << ref.run.out << ref.run.err;
    expect_same_conversion(ref, ref, t, 14, "14 bits");
    expect_same_conversion(ref, convert_and_render(dir, "f12.dng", p, t, greys), t, 12, "12 bits");
    expect_same_conversion(ref, convert_and_render(dir, "f10.dng", p, t, greys), t, 10, "10 bits");
    if (!HasFailure()) run_program({"rm", "-rf", dir});
}

// The older bodies record 12 bits; the CR2 says so only through its camera.
TEST(BitDepth, TwelveBitEos5dCr2ConvertsLikeFourteen) {
    ASSERT_TRUE(have_program("dcraw") && have_program("exiftool"));
    std::string dir = make_temp_dir("lw-bits-cr2");
    framegen_params p = cr2_sized(e2e_patch_params(3));
    p.seed = 21;
    framegen_truth t;
    ASSERT_TRUE(framegen_write_dng_as((dir + "/ref.dng").c_str(), &p, &t, 14, framegen_canon_model_id));
    ASSERT_TRUE(framegen_write_cr2((dir + "/IMG_0005.CR2").c_str(), &p, nullptr, 12, 0x80000213, "Canon EOS 5D"));
    std::vector<int> greys = mid_grey_patches(t);
    ASSERT_GE(greys.size(), 4u);

    converted ref = convert_and_render(dir, "ref.dng", p, t, greys);
    ASSERT_EQ(ref.run.status, 0) << ref.run.out << ref.run.err;
    converted c = convert_and_render(dir, "IMG_0005.CR2", p, t, greys);
    expect_same_conversion(ref, c, t, 12, "EOS 5D");
    EXPECT_NE(c.run.out.find("Camera          : Canon EOS 5D\nCamera model    : Canon EOS 5D\n"), std::string::npos)
        << c.run.out;
    // The levels written are those of the 14-bit scale (the output's 16 bits
    // are four times the 14-bit values).
    auto tags = e2e_tags(dir + "/IMG_0005.DNG", {"WhiteLevel", "BlackLevel"});
    EXPECT_GT(atoi(tags["WhiteLevel"].c_str()), 4 * 15000) << tags["WhiteLevel"];
    if (!HasFailure()) run_program({"rm", "-rf", dir});
}

// Nothing but metadata decides the depth: a 14-bit frame whose every sample
// lies below 4096 is still a 14-bit frame.
TEST(BitDepth, DarkFourteenBitFrameStaysFourteenBit) {
    ASSERT_TRUE(have_program("dcraw") && have_program("exiftool"));
    std::string dir = make_temp_dir("lw-bits-dark");
    framegen_params p = e2e_patch_params(3);
    p.seed = 22;
    p.scene_scale = 0.01;
    framegen_truth t;
    std::vector<uint16_t> frame(p.width * p.height);
    ASSERT_NE(framegen_render(&p, frame.data(), &t), nullptr);
    for (uint16_t v : frame) ASSERT_LT(v, 4096);
    ASSERT_TRUE(framegen_write_dng_as((dir + "/dark.dng").c_str(), &p, nullptr, 14, framegen_canon_model_id));
    run_result r = run_lumaweave({"dark.dng"}, dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(report_line(r.out, "Bit depth"), "") << r.out;
    EXPECT_NEAR(e2e_report_number(r.out, "Black level"), t.black_mean, 4) << r.out;
    if (!HasFailure()) run_program({"rm", "-rf", dir});
}

namespace {

// ColorMatrix1 of a table row, as exiftool prints it.
std::string matrix_text(const int16_t* c) {
    std::string s;
    char buf[32];
    for (int i = 0; i < 9; i++) {
        snprintf(buf, sizeof buf, "%s%g", i ? " " : "", c[i] / 10000.0);
        s += buf;
    }
    return s;
}

const int16_t five_d3[9] = {6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668};
const int16_t seventy_d[9] = {7034, -804, -1014, -4420, 12564, 2058, -851, 1994, 5758};

// One tag's numeric value as exiftool prints it, "-" when missing.
std::string tag(const std::string& file, const std::string& name) {
    run_result r = run_program({"exiftool", "-s3", "-f", "-n", "-" + name, "--", file});
    return r.out.substr(0, r.out.find('\n'));
}

}  // namespace

TEST(CameraColors, SeventyDAndUnknownBodies) {
    ASSERT_TRUE(have_program("dcraw") && have_program("exiftool"));
    std::string dir = make_temp_dir("lw-cameras");
    framegen_params p = cr2_sized(e2e_patch_params(3));
    p.seed = 23;
    ASSERT_TRUE(framegen_write_cr2((dir + "/IMG_0070.CR2").c_str(), &p, nullptr, 14, 0x80000325, "Canon EOS 70D"));
    framegen_params small = e2e_patch_params(3);
    ASSERT_TRUE(framegen_write_dng_as((dir + "/unknown.dng").c_str(), &small, nullptr, 14, 0x80000123));

    run_result r = run_lumaweave({"IMG_0070.CR2", "unknown.dng"}, dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Camera          : Canon EOS 70D\nCamera model    : Canon EOS 70D\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Bit depth"), std::string::npos) << r.out;
    EXPECT_EQ(tag(dir + "/IMG_0070.DNG", "ColorMatrix1"), matrix_text(seventy_d));

    // An id outside the table: the generated DNG carries a matrix of its
    // own, which it keeps; one line says so.
    EXPECT_NE(r.out.find("Camera model    : Canon EOS, colours from the file's own matrix\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(tag(dir + "/unknown.DNG", "ColorMatrix1"), tag(dir + "/unknown.dng", "ColorMatrix1"));

    // Without a matrix of its own: the 5D Mark III's, and one line.
    exiftool_write(dir + "/unknown.dng", {"-ColorMatrix1="});
    ASSERT_EQ(tag(dir + "/unknown.dng", "ColorMatrix1"), "-");
    r = run_lumaweave({"unknown.dng"}, dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nCamera model    : unknown (id 0x123), colours use the EOS 5D Mark III matrix\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(tag(dir + "/unknown.DNG", "ColorMatrix1"), matrix_text(five_d3));
    if (!HasFailure()) run_program({"rm", "-rf", dir});
}

// Video frames: a DNG without a Canon model id keeps its own matrices and
// illuminants exactly; the next file of the batch, without any, gets the
// 5D Mark III's, not the previous file's.
TEST(CameraColors, DngWithoutModelIdKeepsItsOwnMatrices) {
    ASSERT_TRUE(have_program("dcraw") && have_program("exiftool"));
    std::string dir = make_temp_dir("lw-video");
    framegen_params p = e2e_patch_params(3);
    p.seed = 24;
    ASSERT_TRUE(framegen_write_dng_as((dir + "/M01.dng").c_str(), &p, nullptr, 14, 0));
    exiftool_write(dir + "/M01.dng",
                   {"-Model=Canon EOS M",
                    "-ColorMatrix1=0.6602 -0.0841 -0.0939 -0.4472 1.2458 0.2247 -0.0975 0.2039 0.6148",
                    "-ColorMatrix2=0.7 -0.11 -0.09 -0.48 1.25 0.23 -0.1 0.21 0.61", "-CalibrationIlluminant1#=17",
                    "-CalibrationIlluminant2#=21"});
    p.seed = 25;
    ASSERT_TRUE(framegen_write_dng_as((dir + "/M02.dng").c_str(), &p, nullptr, 14, 0));
    exiftool_write(dir + "/M02.dng", {"-ColorMatrix1="});

    run_result r = run_lumaweave({"M01.dng", "M02.dng"}, dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("exiftool problem"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("**WARNING** this DNG has no Canon model id (CanonModelID)\n"
                         "Camera model    : Canon EOS M, colours from the file's own matrix\n"),
              std::string::npos)
        << r.out;
    for (const char* name : {"ColorMatrix1", "ColorMatrix2", "CalibrationIlluminant1", "CalibrationIlluminant2"})
        EXPECT_EQ(tag(dir + "/M01.DNG", name), tag(dir + "/M01.dng", name)) << name;
    EXPECT_EQ(tag(dir + "/M01.DNG", "CalibrationIlluminant1"), "17");

    EXPECT_NE(r.out.find("**WARNING** this DNG has no Canon model id (CanonModelID)\n"
                         "Camera model    : unknown (no Canon model id), colours use the EOS 5D Mark III matrix\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(tag(dir + "/M02.DNG", "ColorMatrix1"), matrix_text(five_d3));
    EXPECT_EQ(tag(dir + "/M02.DNG", "ColorMatrix2"), "-");
    EXPECT_EQ(tag(dir + "/M02.DNG", "CalibrationIlluminant1"), "21");
    if (!HasFailure()) run_program({"rm", "-rf", dir});
}
