// Both raw converters render a compressed conversion like the uncompressed
// one: darktable-cli (to PFM) and rawtherapee-cli (to 16-bit TIFF).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/tiff_reader.h"

namespace {

// Pixel values of a PFM ("PF", 3 floats per pixel, little-endian for a
// negative scale).
std::vector<double> read_pfm(const std::string& path, int* w, int* h) {
    std::string s = read_file(path);
    std::vector<double> v;
    char magic[3] = {0};
    double scale = 0;
    int n = 0;
    // The %n conversion isn't counted in sscanf's result, so four matches mean magic, both sizes
    // and scale were read, and n is the offset just past the scale.
    if (sscanf(s.c_str(), "%2s %d %d %lf%n", magic, w, h, &scale, &n) != 4 || strcmp(magic, "PF") != 0) return v;
    // One whitespace byte ends the header: for "PF\n600 400\n-1.0\n" n is 15 and the floats start
    // at 16.
    size_t at = (size_t)n + 1;
    size_t count = (size_t)*w * *h * 3;
    // A file cut short gives an empty vector, which expect_alike rejects, rather than a read past
    // the end.
    if (s.size() < at + count * 4) return v;
    for (size_t i = 0; i < count; i++) {
        float f;
        // Copied bytewise because the header length can leave the floats unaligned; the sign of
        // the scale is not checked, so the host's byte order is assumed.
        memcpy(&f, s.data() + at + 4 * i, 4);
        v.push_back(f);
    }
    return v;
}

// Samples of a little-endian uncompressed TIFF with 16-bit samples, strips
// joined in order.
std::vector<double> read_tiff16(const std::string& path, int* w, int* h) {
    tiff_file f{read_file(path)};
    std::vector<double> v;
    if (f.data.size() < 8 || f.data.compare(0, 2, "II") != 0) return v;
    tiff_ifd d = f.ifd(f.u32(4));
    // First value of a tag, or the fallback when the directory lacks it.
    auto first = [&](uint16_t tag, uint32_t fallback) {
        const tiff_entry* e = find(d, tag);
        return e ? values(f, *e)[0] : fallback;
    };
    *w = (int)first(256, 0);
    *h = (int)first(257, 0);
    std::vector<uint32_t> offs, cnts;
    if (const tiff_entry* e = find(d, 273)) offs = values(f, *e);
    if (const tiff_entry* e = find(d, 279)) cnts = values(f, *e);
    // Without a Compression tag (259) the value 1, uncompressed, is taken; a missing BitsPerSample
    // (258) is refused. Offsets and counts must pair up, as the loop below indexes both with k.
    if (first(259, 1) != 1 || first(258, 0) != 16 || offs.size() != cnts.size()) return v;
    for (size_t k = 0; k < offs.size(); k++)
        for (uint32_t b = 0; b + 1 < cnts[k]; b += 2) v.push_back(f.u16(offs[k] + b));
    return v;
}

// Mean and largest absolute difference, relative to the larger render's peak.
void expect_alike(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    double peak = 0, sum = 0, worst = 0, mean = 0;
    for (size_t i = 0; i < a.size(); i++) {
        // The peak covers both renders, so the limits below don't depend on the scale of the
        // values: at a peak of 65535 the mean difference may reach about 65 and the worst about
        // 1310.
        peak = std::max(peak, std::max(a[i], b[i]));
        double d = std::fabs(a[i] - b[i]);
        sum += d;
        worst = std::max(worst, d);
        mean += a[i];
    }
    ASSERT_GT(peak, 0);
    EXPECT_GT(mean / a.size(), peak * 0.01);  // a real picture, not black
    EXPECT_LE(sum / a.size(), peak * 0.001);
    EXPECT_LE(worst, peak * 0.02);
}

TEST(dngpack_render_test, darktable_and_rawtherapee_render_both_files_alike) {
    ASSERT_TRUE(have_program("darktable-cli"));
    ASSERT_TRUE(have_program("rawtherapee-cli"));
    std::string dir = make_temp_dir("lwpackr");
    ASSERT_EQ(run_program({LUMAWEAVE_SAMPLE_BIN, "--no-truth", "--width", "600", "--height", "400", "--scene",
                           "colors", "frame.dng"},
                          dir)
                  .status,
              0);
    // The conversion lands beside its source as frame.DNG, differing only in the case of the
    // extension.
    ASSERT_EQ(run_lumaweave({"frame.dng"}, dir).status, 0);
    ASSERT_EQ(run_program({LUMAWEAVE_DNGPACK_BIN, "-o", "packed.DNG", "frame.DNG"}, dir).status, 0);

    int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    std::vector<std::vector<double>> dt, rt;
    for (const char* name : {"frame.DNG", "packed.DNG"}) {
        // The bases "frame" and "packed" keep the renders of the two inputs apart in the shared
        // folder.
        std::string base = std::string(name).substr(0, std::string(name).find('.'));
        // Two threads each: the renderers would otherwise take every core
        // from the tests running beside them.
        run_result d = run_program({"/usr/bin/env", "OMP_NUM_THREADS=2", "darktable-cli", name, base + "_dt.pfm",
                                    "--core", "--configdir", dir + "/dtconf", "--library", ":memory:"},
                                   dir);
        EXPECT_EQ(d.status, 0) << d.out << d.err;
        dt.push_back(read_pfm(dir + "/" + base + "_dt.pfm", &w1, &h1));
        run_result r = run_program({"/usr/bin/env", "OMP_NUM_THREADS=2", "rawtherapee-cli", "-o", base + "_rt.tif",
                                    "-b16", "-t", "-Y", "-c", name},
                                   dir);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        rt.push_back(read_tiff16(dir + "/" + base + "_rt.tif", &w2, &h2));
    }
    // The sizes are those of the packed file's render, read last. The sample has 240000 pixels, so
    // a limit of 150000 leaves room for trimmed borders.
    EXPECT_GT(w1 * h1, 500 * 300);
    EXPECT_GT(w2 * h2, 500 * 300);
    expect_alike(dt[0], dt[1], "darktable");
    expect_alike(rt[0], rt[1], "RawTherapee");
}

}  // namespace
