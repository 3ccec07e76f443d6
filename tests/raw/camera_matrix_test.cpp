// Camera model tables, the colour matrix stored in the raw record and the
// camera -> sRGB conversion derived from the prefix table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "dng/color_matrix.h"
#include "dng/kelvin.h"
#include "raw/camera_tables.h"
#include "raw/raw.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

static const camera_color_matrix* find_matrix(const char* name) {
    for (const camera_color_matrix& row : table)
        if (strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

static const adobe_coeff_row* find_adobe(const char* prefix) {
    for (const adobe_coeff_row& row : adobe_coeff_table)
        if (strcmp(row.prefix, prefix) == 0) return &row;
    return nullptr;
}

// Camera-from-sRGB from nine XYZ -> camera coefficients (scaled by 10000),
// without normalisation.
static void camera_from_srgb(const int16_t* coeff, double m[3][3]) {
    static const double srgb_to_xyz[3][3] = {
        {0.412453, 0.357580, 0.180423},
        {0.212671, 0.715160, 0.072169},
        {0.019334, 0.119193, 0.950227},
    };
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            m[i][j] = 0;
            for (int k = 0; k < 3; k++) m[i][j] += coeff[3 * i + k] / 10000.0 * srgb_to_xyz[k][j];
        }
}

// Inverse through the adjugate: an independent route to the same result the
// Gauss-Jordan elimination must give.
static void invert3(const double a[3][3], double inv[3][3]) {
    double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                 a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                 a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            inv[i][j] = (a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0]) / det;
        }
}

// What pre_mul and rgb_cam must hold after a match on these coefficients, and
// that they do: pre_mul * row sum = 1, rgb_cam * normalised matrix = I, and
// rgb_cam equal to the adjugate inverse.
static void expect_conversion_from(const int16_t* coeff, const std::string& what) {
    SCOPED_TRACE(what);
    double m[3][3];
    camera_from_srgb(coeff, m);
    double norm[3][3];
    for (int i = 0; i < 3; i++) {
        double s = m[i][0] + m[i][1] + m[i][2];
        EXPECT_NEAR(pre_mul[i] * s, 1.0, 1e-6) << "channel " << i;
        for (int j = 0; j < 3; j++) norm[i][j] = m[i][j] / s;
    }
    double inv[3][3];
    invert3(norm, inv);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double p = 0;
            for (int k = 0; k < 3; k++) p += rgb_cam[i][k] * norm[k][j];
            EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 1e-5) << "identity (" << i << "," << j << ")";
            EXPECT_NEAR(rgb_cam[i][j], inv[i][j], 1e-5 * (1 + fabs(inv[i][j])));
        }
}

static std::string captured_adobe_coeff(const char* make, const char* model) {
    CaptureStdout();
    adobe_coeff(make, model);
    return GetCapturedStdout();
}

// Must stay first: the colour globals start at zero and names outside the
// table change nothing.
TEST(CameraMatrix, NoMatchLeavesConversionUntouched) {
    for (const char* model : {"D800", "EOS 5D"}) {
        EXPECT_EQ(captured_adobe_coeff("Nikon", model), "");
    }
    EXPECT_EQ(captured_adobe_coeff("canon", "EOS 5D"), ""); // case matters
    EXPECT_EQ(captured_adobe_coeff("Canon", "PowerShot G12"), "");
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(pre_mul[i], 0.0f);
        for (int j = 0; j < 3; j++) EXPECT_EQ(rgb_cam[j][i], 0.0f);
    }
}

TEST(CameraMatrix, TablesAreConsistent) {
    EXPECT_EQ(colors, 3);
    // No short initialiser list left zero rows behind.
    for (const camera_color_matrix& row : table) EXPECT_NE(row.name[0], 0);
    // Every identified model has a matrix of its own.
    for (const camera_model_id& row : unique) {
        EXPECT_NE(find_matrix(row.name), nullptr) << row.name;
        for (const camera_model_id& other : unique)
            if (&other != &row) {
                EXPECT_NE(other.id, row.id);
                EXPECT_STRNE(other.name, row.name);
            }
    }
    // The prefix table repeats the coefficients of `table`, model by model.
    int checked = 0;
    for (const adobe_coeff_row& row : adobe_coeff_table) {
        SCOPED_TRACE(row.prefix);
        ASSERT_EQ(strncmp(row.prefix, "Canon ", 6), 0);
        for (int k = 9; k < 12; k++) EXPECT_EQ(row.trans[k], 0);
        const char* model = row.prefix + 6;
        // The catch-all row uses the EOS 10D matrix.
        const camera_color_matrix* m = find_matrix(strcmp(model, "EOS") == 0 ? "EOS 10D" : model);
        ASSERT_NE(m, nullptr);
        for (int k = 0; k < 9; k++) EXPECT_EQ(row.trans[k], m->coeff[k]) << "coefficient " << k;
        checked++;
    }
    EXPECT_EQ(checked, 33);
    // Only these three identified models lack a row of their own.
    for (const camera_model_id& row : unique) {
        std::string prefix = std::string("Canon ") + row.name;
        bool expect_missing = !strcmp(row.name, "EOS 100D") || !strcmp(row.name, "EOS 700D") ||
                              !strcmp(row.name, "EOS-1D C");
        EXPECT_EQ(find_adobe(prefix.c_str()) == nullptr, expect_missing) << row.name;
    }
    EXPECT_STREQ(adobe_coeff_table[32].prefix, "Canon EOS");
}

// Spot values typed from the model list, independent of the tables' layout.
TEST(CameraMatrix, KnownRows) {
    struct {
        int id;
        const char* name;
        int16_t first, last;
    } rows[] = {
        {0x285, "EOS 5D Mark III", 6722, 5668}, {0x001, "EOS-1D", 6806, 7690},
        {0x331, "EOS M", 6602, 6148},           {0x167, "EOS-1DS", 4374, 8161},
        {0x324, "EOS-1D C", 6847, 6846},        {0x168, "EOS 10D", 8197, 8266},
    };
    for (const auto& r : rows) {
        const camera_model_id* hit = nullptr;
        for (const camera_model_id& row : unique)
            if (row.id == r.id) hit = &row;
        ASSERT_NE(hit, nullptr) << r.name;
        EXPECT_STREQ(hit->name, r.name);
        const camera_color_matrix* m = find_matrix(r.name);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->coeff[0], r.first);
        EXPECT_EQ(m->coeff[8], r.last);
    }
    const camera_color_matrix* da = find_matrix("EOS 20Da");
    ASSERT_NE(da, nullptr);
    EXPECT_EQ(da->coeff[0], 14155);
    EXPECT_EQ(da->coeff[1], -5065);
}

TEST(CameraMatrix, FiveDMarkThreeWithHighBitsStripped) {
    raw_info_record info = {};
    CaptureStdout();
    int rc = get_raw_info(0x80000285 & 0xFFF, &info);
    EXPECT_EQ(GetCapturedStdout(),
              "Camera          : Canon EOS 5D Mark III\n"
              "Camera model    : Canon EOS 5D Mark III\n");
    EXPECT_EQ(rc, 0);
    const int32_t expect[18] = {6722,  10000, -635, 10000, -963, 10000, -4287, 10000, 12460,
                                10000, 2028,  10000, -908, 10000, 2162, 10000, 5668,  10000};
    for (int k = 0; k < 18; k++) EXPECT_EQ(info.color_matrix1[k], expect[k]) << k;
    const int16_t coeff[9] = {6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668};
    expect_conversion_from(coeff, "EOS 5D Mark III");
}

// Every identified model: the exact-name matrix goes into the record, the
// prefix table decides rgb_cam and pre_mul.
TEST(CameraMatrix, EveryIdentifiedModel) {
    for (const camera_model_id& row : unique) {
        SCOPED_TRACE(row.name);
        std::string own = std::string("Canon ") + row.name;
        std::string prefix = own;
        if (!strcmp(row.name, "EOS 100D") || !strcmp(row.name, "EOS 700D")) prefix = "Canon EOS";
        if (!strcmp(row.name, "EOS-1D C")) prefix = "Canon EOS-1D";

        raw_info_record info = {};
        CaptureStdout();
        int rc = get_raw_info(row.id, &info);
        EXPECT_EQ(GetCapturedStdout(), "Camera          : " + own + "\nCamera model    : " + prefix + "\n");
        EXPECT_EQ(rc, 0);
        const camera_color_matrix* m = find_matrix(row.name);
        ASSERT_NE(m, nullptr);
        for (int k = 0; k < 9; k++) {
            EXPECT_EQ(info.color_matrix1[2 * k], m->coeff[k]);
            EXPECT_EQ(info.color_matrix1[2 * k + 1], 10000);
        }
        const adobe_coeff_row* a = find_adobe(prefix.c_str());
        ASSERT_NE(a, nullptr);
        expect_conversion_from(a->trans, prefix);
    }
}

TEST(CameraMatrix, CatchAllAndSharedPrefixes) {
    // The 100D keeps its own matrix in the record but converts with the 10D's.
    raw_info_record info = {};
    CaptureStdout();
    EXPECT_EQ(get_raw_info(0x346, &info), 0);
    EXPECT_EQ(GetCapturedStdout(), "Camera          : Canon EOS 100D\nCamera model    : Canon EOS\n");
    EXPECT_EQ(info.color_matrix1[0], 6602);
    EXPECT_EQ(info.color_matrix1[16], 6148);
    const int16_t eos10d[9] = {8197, -2000, -1118, -6714, 14335, 2592, -2536, 3178, 8266};
    expect_conversion_from(eos10d, "100D via 10D");

    // The 1D C name starts with the EOS-1D prefix.
    CaptureStdout();
    EXPECT_EQ(get_raw_info(0x324, &info), 0);
    EXPECT_EQ(GetCapturedStdout(), "Camera          : Canon EOS-1D C\nCamera model    : Canon EOS-1D\n");
    EXPECT_EQ(info.color_matrix1[0], 6847);
    EXPECT_EQ(info.color_matrix1[16], 6846);
    const int16_t eos1d[9] = {6806, -179, -1020, -8097, 16415, 1687, -3267, 4236, 7690};
    expect_conversion_from(eos1d, "1D C via 1D");

    // Longer names are found before their shorter prefixes.
    struct {
        const char* model;
        const char* prefix;
    } cases[] = {
        {"EOS 20Da", "Canon EOS 20Da"},       {"EOS 20D", "Canon EOS 20D"},
        {"EOS 5D", "Canon EOS 5D"},           {"EOS 5D Mark II", "Canon EOS 5D Mark II"},
        {"EOS-1D Mark II N", "Canon EOS-1D Mark II N"}, {"EOS-1Ds Mark II", "Canon EOS-1Ds Mark II"},
        {"EOS 7D Mark II", "Canon EOS 7D"},   {"EOS", "Canon EOS"},
        {"EOS R5", "Canon EOS"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(captured_adobe_coeff("Canon", c.model), std::string("Camera model    : ") + c.prefix + "\n")
            << c.model;
        expect_conversion_from(find_adobe(c.prefix)->trans, c.model);
    }
}

TEST(CameraMatrix, UnknownIdKeepsPreviousMatrix) {
    raw_info_record info = {};
    CaptureStdout();
    ASSERT_EQ(get_raw_info(0x285, &info), 0);
    GetCapturedStdout();
    raw_info_record before = info;

    struct {
        int id;
        const char* text;
    } cases[] = {{0x123, "0x123"}, {0, "0x0"}, {0xFFF, "0xfff"}, {0xabc, "0xabc"}};
    for (const auto& c : cases) {
        CaptureStdout();
        EXPECT_EQ(get_raw_info(c.id, &info), -1);
        EXPECT_EQ(GetCapturedStdout(),
                  std::string("No camera model found with id ") + c.text + "\nCamera model    : Canon EOS\n");
        EXPECT_EQ(memcmp(&info, &before, sizeof info), 0);
        // The conversion still follows the catch-all row.
        const int16_t eos10d[9] = {8197, -2000, -1118, -6714, 14335, 2592, -2536, 3178, 8266};
        expect_conversion_from(eos10d, c.text);
    }
}

TEST(CameraMatrix, PseudoinverseByHand) {
    // Square: out = (in^T)^-1.
    double diag[3][3] = {{2, 0, 0}, {0, 4, 0}, {0, 0, 0.5}};
    double out[4][3];
    pseudoinverse(diag, out, 3);
    const double diag_expect[3][3] = {{0.5, 0, 0}, {0, 0.25, 0}, {0, 0, 2}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_NEAR(out[i][j], diag_expect[i][j], 1e-12);

    double shear[3][3] = {{1, 1, 0}, {0, 1, 0}, {0, 0, 1}};
    pseudoinverse(shear, out, 3);
    const double shear_expect[3][3] = {{1, 0, 0}, {-1, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_NEAR(out[i][j], shear_expect[i][j], 1e-12);

    // Four rows: in^T in = I + ones, whose inverse is (4I - ones) / 4.
    double tall[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    pseudoinverse(tall, out, 4);
    const double tall_expect[4][3] = {
        {0.75, -0.25, -0.25}, {-0.25, 0.75, -0.25}, {-0.25, -0.25, 0.75}, {0.25, 0.25, 0.25}};
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 3; j++) EXPECT_NEAR(out[i][j], tall_expect[i][j], 1e-12);

    // In place gives the same result.
    pseudoinverse(shear, shear, 3);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_NEAR(shear[i][j], shear_expect[i][j], 1e-12);
}

TEST(CameraMatrix, CamXyzCoeffReadsOnlyThreeRows) {
    double cam_xyz[4][3] = {
        {0.6722, -0.0635, -0.0963}, {-0.4287, 1.2460, 0.2028}, {-0.0908, 0.2162, 0.5668}, {9, 9, 9}};
    cam_xyz_coeff(cam_xyz);
    const int16_t coeff[9] = {6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668};
    expect_conversion_from(coeff, "direct");
}
