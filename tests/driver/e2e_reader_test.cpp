// The converted DNG opened by real raw converters: dcraw and LibRaw's dcraw
// emulator render a converted flat-patch frame; the picture must not be
// blank, the grey patches must keep their order of brightness (0.5 EV per
// patch) and, in the linear renderings, their spacing and their neutral
// colour.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "driver/e2e_support.h"

namespace {

struct reader_case {
    const char* name;
    std::vector<std::string> argv;  // the output file is appended
    bool linear;                    // 16-bit linear output, no automatic brightening
};

void PrintTo(const reader_case& c, std::ostream* os) { *os << c.name; }

const reader_case reader_cases[] = {
    {"DcrawDefault", {"dcraw", "-w", "-t", "0", "-c"}, false},
    {"DcrawLinear", {"dcraw", "-4", "-w", "-t", "0", "-c"}, true},
    {"LibrawDefault", {"dcraw_emu", "-w", "-t", "0", "-Z", "-"}, false},
    {"LibrawLinear", {"dcraw_emu", "-4", "-w", "-t", "0", "-Z", "-"}, true},
};

class E2eReader : public ::testing::TestWithParam<reader_case> {};

// Rendered samples this close to a patch edge are left out (demosaic and
// the conversion's own smoothing reach across edges).
const int patch_margin = 10;

// "Label: W x H" of raw-identify's report.
bool identify_size(const std::string& out, const std::string& label, int* w, int* h) {
    size_t p = out.find(label);
    return p != std::string::npos && sscanf(out.c_str() + p + label.size(), " %d x %d", w, h) == 2;
}

}  // namespace

TEST_P(E2eReader, RendersThePatchesInOrder) {
    const reader_case& c = GetParam();
    ASSERT_TRUE(have_program("dcraw") && have_program("exiftool")) << "dcraw and exiftool are needed";
    ASSERT_TRUE(have_program(c.argv[0])) << c.argv[0] << " is missing (libraw-bin, scripts/install-deps.sh)";
    std::string dir = make_temp_dir("e2er");
    framegen_params p = e2e_patch_params(3);
    p.seed = 11;
    framegen_truth t;
    run_result r = e2e_convert(dir, p, &t);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string path = dir + "/frame.DNG";
    ASSERT_TRUE(file_exists(path)) << r.out;

    std::vector<std::string> argv = c.argv;
    argv.push_back(path);
    e2e_image img;
    e2e_read_pnm_from(argv, &img);
    if (HasFatalFailure()) return;
    ASSERT_EQ(img.channels, 3);
    ASSERT_EQ(img.maxval, c.linear ? 65535 : 255);

    // The readers render the active area cut to the default crop (possibly
    // scaled); map the patch rectangles onto the rendering accordingly.
    auto tags = e2e_tags(path, {"DefaultCropOrigin", "DefaultCropSize"});
    int crop_x = 0, crop_y = 0, crop_w = 0, crop_h = 0;
    ASSERT_EQ(sscanf(tags["DefaultCropOrigin"].c_str(), "%d %d", &crop_x, &crop_y), 2);
    ASSERT_EQ(sscanf(tags["DefaultCropSize"].c_str(), "%d %d", &crop_w, &crop_h), 2);
    ASSERT_EQ(crop_w, p.width - p.left);
    ASSERT_EQ(crop_h, p.height - p.top);
    double sx = (double)img.width / crop_w, sy = (double)img.height / crop_h;
    ASSERT_NEAR(sx, sy, 0.02) << img.width << " x " << img.height << " for a crop of " << crop_w << " x " << crop_h;
    ASSERT_GE(sx, 0.45);
    if (c.argv[0] == "dcraw_emu") {
        // LibRaw's own view of the file agrees with what it rendered.
        run_result id = run_program({"raw-identify", "-v", path});
        ASSERT_EQ(id.status, 0) << id.err;
        int fw = 0, fh = 0, ow = 0, oh = 0;
        ASSERT_TRUE(identify_size(id.out, "Full size:", &fw, &fh)) << id.out;
        ASSERT_TRUE(identify_size(id.out, "Output size:", &ow, &oh)) << id.out;
        EXPECT_EQ(fw, p.width);
        EXPECT_EQ(fh, p.height);
        EXPECT_EQ(ow, img.width);
        EXPECT_EQ(oh, img.height);
    }

    // Not blank: the rendering spans most of its range.
    int lo = img.maxval, hi = 0;
    for (uint16_t v : img.px) {
        lo = std::min<int>(lo, v);
        hi = std::max<int>(hi, v);
    }
    EXPECT_GT(hi, img.maxval * 0.9);
    EXPECT_LT(lo, img.maxval * 0.05);

    // Per patch: mean of each rendered channel over the patch interior.
    std::vector<std::array<double, 3>> means;
    for (int i = 0; i < t.patch_count; i++) {
        const framegen_patch& pt = t.patches[i];
        int x0 = (int)ceil((pt.x0 + patch_margin - p.left - crop_x) * sx);
        int x1 = (int)floor((pt.x1 - patch_margin - p.left - crop_x) * sx);
        int y0 = (int)ceil((pt.y0 + patch_margin - p.top - crop_y) * sy);
        int y1 = (int)floor((pt.y1 - patch_margin - p.top - crop_y) * sy);
        ASSERT_TRUE(x0 >= 0 && y0 >= 0 && x1 <= img.width && y1 <= img.height && x0 + 4 < x1 && y0 + 4 < y1);
        std::array<double, 3> sum{0, 0, 0};
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++)
                for (int ch = 0; ch < 3; ch++) sum[ch] += img.at(x, y, ch);
        for (int ch = 0; ch < 3; ch++) sum[ch] /= (double)(x1 - x0) * (y1 - y0);
        means.push_back(sum);
    }
    auto level = [&](int i) { return (means[i][0] + means[i][1] + means[i][2]) / 3; };

    // Order: every patch is at most as bright as the one before it (a small
    // allowance where both are saturated or black), and clearly darker
    // wherever the brighter one is not saturated and the darker one is above
    // the rendering's floor.
    const double saturated = 0.95 * img.maxval, floor_level = c.linear ? 64 : 8;
    int strictly_ordered = 0;
    std::string order_report;
    for (int i = 0; i + 1 < t.patch_count; i++) {
        char line[128];
        snprintf(line, sizeof line, "  patch %2d: %9.2f   patch %2d: %9.2f\n", i, level(i), i + 1, level(i + 1));
        if (level(i + 1) > level(i) + 0.005 * img.maxval) order_report += line;
        bool measurable = level(i) < saturated && level(i + 1) > floor_level;
        if (!measurable) continue;
        if (level(i + 1) < level(i) * (c.linear ? exp2(-0.3) : 0.97))
            strictly_ordered++;
        else
            order_report += line;
        if (c.linear) {
            // Linear rendering: neighbouring patches are 0.5 EV apart, and a
            // grey patch stays grey under the file's white balance.
            EXPECT_NEAR(log2(level(i) / level(i + 1)), 0.5, 0.1) << "patches " << i << " and " << i + 1;
            for (int ch = 0; ch < 3; ch++)
                EXPECT_NEAR(log2(means[i + 1][ch] / level(i + 1)), 0, 0.15)
                    << "patch " << i + 1 << " channel " << ch << " off grey";
        }
    }
    EXPECT_TRUE(order_report.empty()) << "patches out of order:\n" << order_report;
    EXPECT_GE(strictly_ordered, c.linear ? 16 : 12);
    printf("[figures] %s: %d x %d, samples %d .. %d, %d neighbouring patch pairs clearly ordered, brightest %.1f, "
           "darkest %.1f\n",
           c.name, img.width, img.height, lo, hi, strictly_ordered, level(0), level(t.patch_count - 1));
    // A failing run keeps its files for a look.
    if (!HasFailure()) run_program({"rm", "-rf", dir});
}

INSTANTIATE_TEST_SUITE_P(Readers, E2eReader, ::testing::ValuesIn(reader_cases),
                         [](const ::testing::TestParamInfo<reader_case>& info) { return info.param.name; });
