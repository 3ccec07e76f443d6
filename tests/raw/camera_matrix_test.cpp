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
static void expect_conversion_from(const color_state& c, const int16_t* coeff, const std::string& what) {
    SCOPED_TRACE(what);
    double m[3][3];
    camera_from_srgb(coeff, m);
    double norm[3][3];
    for (int i = 0; i < 3; i++) {
        double s = m[i][0] + m[i][1] + m[i][2];
        EXPECT_NEAR(c.pre_mul[i] * s, 1.0, 1e-6) << "channel " << i;
        for (int j = 0; j < 3; j++) norm[i][j] = m[i][j] / s;
    }
    double inv[3][3];
    invert3(norm, inv);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            double p = 0;
            for (int k = 0; k < 3; k++) p += c.rgb_cam[i][k] * norm[k][j];
            EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 1e-5) << "identity (" << i << "," << j << ")";
            EXPECT_NEAR(c.rgb_cam[i][j], inv[i][j], 1e-5 * (1 + fabs(inv[i][j])));
        }
}

static std::string captured_adobe_coeff(const char* make, const char* model, color_state* color) {
    CaptureStdout();
    adobe_coeff(make, model, color);
    return GetCapturedStdout();
}

// Names outside the table change nothing: a fresh frame's conversion stays
// zero.
TEST(CameraMatrix, NoMatchLeavesConversionUntouched) {
    color_state c = {};
    for (const char* model : {"D800", "EOS 5D"}) {
        EXPECT_EQ(captured_adobe_coeff("Nikon", model, &c), "");
    }
    EXPECT_EQ(captured_adobe_coeff("canon", "EOS 5D", &c), ""); // case matters
    EXPECT_EQ(captured_adobe_coeff("Canon", "PowerShot G12", &c), "");
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(c.pre_mul[i], 0.0f);
        for (int j = 0; j < 3; j++) EXPECT_EQ(c.rgb_cam[j][i], 0.0f);
    }
}

TEST(CameraMatrix, TablesAreConsistent) {
    EXPECT_EQ(colors, 3);
    // No short initialiser list left zero rows behind.
    for (const camera_color_matrix& row : table) EXPECT_NE(row.name[0], 0);
    // Every identified model has a matrix of its own, except the EOS M2,
    // for which no published matrix was at hand.
    for (const camera_model_id& row : unique) {
        EXPECT_EQ(find_matrix(row.name) != nullptr, strcmp(row.name, "EOS M2") != 0) << row.name;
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
    EXPECT_EQ(checked, 42);
    // Only these identified models lack a row of their own.
    for (const camera_model_id& row : unique) {
        std::string prefix = std::string("Canon ") + row.name;
        bool expect_missing = !strcmp(row.name, "EOS 100D") || !strcmp(row.name, "EOS 700D") ||
                              !strcmp(row.name, "EOS-1D C") || !strcmp(row.name, "EOS M2");
        EXPECT_EQ(find_adobe(prefix.c_str()) == nullptr, expect_missing) << row.name;
    }
    EXPECT_STREQ(adobe_coeff_table[41].prefix, "Canon EOS");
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
        // The bodies added from the published D65 matrices.
        {0x325, "EOS 70D", 7034, 5758},         {0x327, "EOS 1200D", 6461, 5931},
        {0x289, "EOS 7D Mark II", 7268, 5839},  {0x349, "EOS 5D Mark IV", 6445, 6348},
        {0x350, "EOS 80D", 7457, 5492},         {0x393, "EOS 750D", 6362, 5635},
        {0x347, "EOS 760D", 6362, 5635},        {0x382, "EOS 5DS", 6250, 5610},
        {0x328, "EOS-1D X Mark II", 7596, 5752},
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
    color_state c = {};
    CaptureStdout();
    int rc = get_raw_info(0x80000285 & 0xFFF, &info, &c);
    EXPECT_EQ(GetCapturedStdout(),
              "Camera          : Canon EOS 5D Mark III\n"
              "Camera model    : Canon EOS 5D Mark III\n");
    EXPECT_EQ(rc, 0);
    const int32_t expect[18] = {6722,  10000, -635, 10000, -963, 10000, -4287, 10000, 12460,
                                10000, 2028,  10000, -908, 10000, 2162, 10000, 5668,  10000};
    for (int k = 0; k < 18; k++) EXPECT_EQ(info.color_matrix1[k], expect[k]) << k;
    const int16_t coeff[9] = {6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668};
    expect_conversion_from(c, coeff, "EOS 5D Mark III");
}

// Every identified model: the exact-name matrix goes into the record, the
// prefix table decides rgb_cam and pre_mul.
TEST(CameraMatrix, EveryIdentifiedModel) {
    for (const camera_model_id& row : unique) {
        SCOPED_TRACE(row.name);
        if (!strcmp(row.name, "EOS M2")) continue; // no matrix: see CameraColors
        std::string own = std::string("Canon ") + row.name;
        std::string prefix = own;
        if (!strcmp(row.name, "EOS 100D") || !strcmp(row.name, "EOS 700D")) prefix = "Canon EOS";
        if (!strcmp(row.name, "EOS-1D C")) prefix = "Canon EOS-1D";

        raw_info_record info = {};
        color_state c = {};
        CaptureStdout();
        int rc = get_raw_info(row.id, &info, &c);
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
        expect_conversion_from(c, a->trans, prefix);
    }
}

TEST(CameraMatrix, CatchAllAndSharedPrefixes) {
    // The 100D keeps its own matrix in the record but converts with the 10D's.
    raw_info_record info = {};
    color_state c = {};
    CaptureStdout();
    EXPECT_EQ(get_raw_info(0x346, &info, &c), 0);
    EXPECT_EQ(GetCapturedStdout(), "Camera          : Canon EOS 100D\nCamera model    : Canon EOS\n");
    EXPECT_EQ(info.color_matrix1[0], 6602);
    EXPECT_EQ(info.color_matrix1[16], 6148);
    const int16_t eos10d[9] = {8197, -2000, -1118, -6714, 14335, 2592, -2536, 3178, 8266};
    expect_conversion_from(c, eos10d, "100D via 10D");

    // The 1D C name starts with the EOS-1D prefix.
    CaptureStdout();
    EXPECT_EQ(get_raw_info(0x324, &info, &c), 0);
    EXPECT_EQ(GetCapturedStdout(), "Camera          : Canon EOS-1D C\nCamera model    : Canon EOS-1D\n");
    EXPECT_EQ(info.color_matrix1[0], 6847);
    EXPECT_EQ(info.color_matrix1[16], 6846);
    const int16_t eos1d[9] = {6806, -179, -1020, -8097, 16415, 1687, -3267, 4236, 7690};
    expect_conversion_from(c, eos1d, "1D C via 1D");

    // Longer names are found before their shorter prefixes.
    struct {
        const char* model;
        const char* prefix;
    } cases[] = {
        {"EOS 20Da", "Canon EOS 20Da"},       {"EOS 20D", "Canon EOS 20D"},
        {"EOS 5D", "Canon EOS 5D"},           {"EOS 5D Mark II", "Canon EOS 5D Mark II"},
        {"EOS-1D Mark II N", "Canon EOS-1D Mark II N"}, {"EOS-1Ds Mark II", "Canon EOS-1Ds Mark II"},
        {"EOS 7D Mark II", "Canon EOS 7D Mark II"}, {"EOS 7D", "Canon EOS 7D"},
        {"EOS 5D Mark IV", "Canon EOS 5D Mark IV"}, {"EOS 5DS R", "Canon EOS 5DS"},
        {"EOS-1D X Mark II", "Canon EOS-1D X Mark II"}, {"EOS 700D", "Canon EOS"},
        {"EOS", "Canon EOS"},                 {"EOS R5", "Canon EOS"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(captured_adobe_coeff("Canon", k.model, &c), std::string("Camera model    : ") + k.prefix + "\n")
            << k.model;
        expect_conversion_from(c, find_adobe(k.prefix)->trans, k.model);
    }
}

// An id outside the table finds nothing: nothing is printed or stored (the
// choice of colours then goes on, see CameraColors).
TEST(CameraMatrix, UnknownIdFindsNothing) {
    raw_info_record info = {};
    color_state c = {};
    CaptureStdout();
    ASSERT_EQ(get_raw_info(0x285, &info, &c), 0);
    GetCapturedStdout();
    raw_info_record before = info;
    color_state before_color = c;
    for (int id : {0x123, 0, 0xFFF, 0xabc}) {
        CaptureStdout();
        EXPECT_EQ(get_raw_info(id, &info, &c), -1) << id;
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(memcmp(&info, &before, sizeof info), 0);
        EXPECT_EQ(memcmp(&c, &before_color, sizeof c), 0);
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
    color_state c = {};
    cam_xyz_coeff(cam_xyz, &c);
    const int16_t coeff[9] = {6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668};
    expect_conversion_from(c, coeff, "direct");
}

// What exiftool would report for a file.
static camera_facts facts_of(bool dng, long model_id, const char* model = "") {
    camera_facts f = {};
    f.reply_complete = 1;
    f.is_dng = dng;
    f.has_model_id = model_id >= 0;
    f.model_id = model_id >= 0 ? (uint32_t)model_id : 0;
    snprintf(f.model, sizeof f.model, "%s", model);
    return f;
}

// A matrix of a video frame's own camera, with awkward denominators.
static const int32_t own1[18] = {6602, 10000, -841, 10000, -939, 10000, -4472, 10000, 12458, 10000,
                                 2247, 10000, -975, 10000, 2039, 10000, 6148, 10000};
static const int32_t own2[18] = {7, 10, 1, 1000000, -1, 10, -5, 10, 13, 10, 2, 10, -1, 10, 2, 10, 6, 10};

static std::string chosen_colors(const camera_facts& f, raw_info_record* info, color_state* c) {
    *info = raw_info_initial_values();
    *c = {};
    CaptureStdout();
    set_camera_colors(&f, info, c);
    return GetCapturedStdout();
}

static void expect_table_matrix(const raw_info_record& info, const char* model) {
    const camera_color_matrix* m = find_matrix(model);
    ASSERT_NE(m, nullptr) << model;
    for (int k = 0; k < 9; k++) {
        EXPECT_EQ(info.color_matrix1[2 * k], m->coeff[k]) << model << " " << k;
        EXPECT_EQ(info.color_matrix1[2 * k + 1], 10000);
    }
}

// The matrix choice: the table row of the id; else a DNG's own matrix; else
// the 5D Mark III row with one line saying so. Never a zero matrix.
TEST(CameraColors, TableThenOwnMatrixThenFiveDMarkIII) {
    const std::string fallback = ", colours use the EOS 5D Mark III matrix\n";
    struct {
        const char* name;
        camera_facts facts;
        bool own_matrix;
        const char* expect_row;  // table row expected when not the own matrix
        std::string report;
    } cases[] = {
        {"known id, DNG with its own matrix: the table wins", facts_of(true, 0x80000285, "Canon EOS 5D Mark III"),
         true, "EOS 5D Mark III", "Camera          : Canon EOS 5D Mark III\nCamera model    : Canon EOS 5D Mark III\n"},
        {"70D CR2", facts_of(false, 0x80000325, "Canon EOS 70D"), false, "EOS 70D",
         "Camera          : Canon EOS 70D\nCamera model    : Canon EOS 70D\n"},
        {"20Da by its Model text", facts_of(false, 0x80000175, "Canon EOS 20Da"), false, "EOS 20Da",
         "Camera          : Canon EOS 20Da\nCamera model    : Canon EOS 20Da\n"},
        {"20D", facts_of(false, 0x80000175, "Canon EOS 20D"), false, "EOS 20D",
         "Camera          : Canon EOS 20D\nCamera model    : Canon EOS 20D\n"},
        {"DNG without a model id keeps its own matrix", facts_of(true, -1, "Canon EOS M"), true, nullptr,
         "Camera model    : Canon EOS M, colours from the file's own matrix\n"},
        {"DNG with an unknown id keeps its own matrix", facts_of(true, 0x80000123, ""), true, nullptr,
         "Camera model    : unknown, colours from the file's own matrix\n"},
        {"CR2 with an unknown id", facts_of(false, 0x80000123, "Canon EOS R"), false, "EOS 5D Mark III",
         "Camera model    : unknown (id 0x123)" + fallback},
        {"DNG without id or matrix", facts_of(true, -1, "Canon EOS M"), false, "EOS 5D Mark III",
         "Camera model    : unknown (no Canon model id)" + fallback},
        {"EOS M2 CR2: named, no matrix of its own", facts_of(false, 0x80000355, "Canon EOS M2"), false,
         "EOS 5D Mark III", "Camera          : Canon EOS M2\nCamera model    : no colour matrix for the Canon EOS M2" + fallback},
        {"EOS M2 DNG with its own matrix", facts_of(true, 0x80000355, "Canon EOS M2"), true, nullptr,
         "Camera          : Canon EOS M2\nCamera model    : Canon EOS M2, colours from the file's own matrix\n"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The first and the "without id or matrix" cases carry no matrix
        // unless own_matrix says so.
        if (k.own_matrix) {
            k.facts.has_matrix1 = 1;
            memcpy(k.facts.color_matrix1, own1, sizeof own1);
        }
        raw_info_record info;
        color_state c;
        EXPECT_EQ(chosen_colors(k.facts, &info, &c), k.report);
        bool any = false;
        for (int i = 0; i < 18; i += 2) any = any || info.color_matrix1[i] != 0;
        EXPECT_TRUE(any) << "zero colour matrix";
        if (k.expect_row) {
            expect_table_matrix(info, k.expect_row);
            const camera_color_matrix* m = find_matrix(k.expect_row);
            const adobe_coeff_row* a = find_adobe((std::string("Canon ") + k.expect_row).c_str());
            expect_conversion_from(c, a ? a->trans : m->coeff, k.expect_row);
        } else {
            EXPECT_EQ(memcmp(info.color_matrix1, own1, sizeof own1), 0);
            const int16_t coeff[9] = {6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148};
            expect_conversion_from(c, coeff, "own matrix");
        }
        for (int i = 0; i < 18; i++) EXPECT_EQ(info.color_matrix2[i], 0);
    }
}

// A DNG's second matrix and both illuminants go along; the white balance
// takes the D65 one.
TEST(CameraColors, OwnMatrixPairAndIlluminants) {
    camera_facts f = facts_of(true, -1, "Canon EOS 650D");
    f.has_matrix1 = f.has_matrix2 = 1;
    memcpy(f.color_matrix1, own2, sizeof own2);
    memcpy(f.color_matrix2, own1, sizeof own1);
    f.illuminant1 = 17;  // standard light A
    f.illuminant2 = 21;  // D65
    raw_info_record info;
    color_state c;
    chosen_colors(f, &info, &c);
    EXPECT_EQ(memcmp(info.color_matrix1, own2, sizeof own2), 0);
    EXPECT_EQ(memcmp(info.color_matrix2, own1, sizeof own1), 0);
    EXPECT_EQ(info.calibration_illuminant1, 17);
    EXPECT_EQ(info.calibration_illuminant2, 21);
    const int16_t d65[9] = {6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148};
    expect_conversion_from(c, d65, "D65 matrix");

    // A second matrix that no reader could use is left out.
    memset(f.color_matrix2, 0, sizeof f.color_matrix2);
    chosen_colors(f, &info, &c);
    for (int i = 0; i < 18; i++) EXPECT_EQ(info.color_matrix2[i], 0);
    EXPECT_EQ(info.calibration_illuminant2, 0);
}

// Matrices no reader can use count as none.
TEST(CameraColors, UnusableOwnMatrixFallsBack) {
    struct {
        const char* name;
        int32_t m[18];
    } cases[] = {
        {"all zero", {0}},
        {"zero denominators", {6602, 0, -841, 0, -939, 0, -4472, 0, 12458, 0, 2247, 0, -975, 0, 2039, 0, 6148, 0}},
        {"singular", {1, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1}},
        // sRGB white is XYZ (0.950456, 1, 1.088754): this first row sees none.
        // Daylight would need a negative red gain.
        {"red inverted", {-10000, 10000, 0, 1, 0, 1, 0, 1, 10000, 10000, 0, 1, 0, 1, 0, 1, 10000, 10000}},
        {"a row blind to white",
         {1000000, 1000000, -950456, 1000000, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        camera_facts f = facts_of(true, -1, "Canon EOS M");
        f.has_matrix1 = 1;
        memcpy(f.color_matrix1, k.m, sizeof k.m);
        raw_info_record info;
        color_state c;
        EXPECT_EQ(chosen_colors(f, &info, &c),
                  "Camera model    : unknown (no Canon model id), colours use the EOS 5D Mark III matrix\n");
        expect_table_matrix(info, "EOS 5D Mark III");
    }
}

TEST(CameraColors, BitDepth) {
    struct {
        const char* name;
        camera_facts facts;
        int bits_per_sample, white_level;
        int expect;
    } cases[] = {
        {"14-bit DNG in 16-bit containers", facts_of(true, 0x80000285), 16, 15800, 14},
        {"12-bit DNG in 16-bit containers", facts_of(true, 0x80000285), 16, 3950, 12},
        {"12-bit white at the very top", facts_of(true, -1), 16, 4095, 12},
        {"10-bit DNG in 16-bit containers", facts_of(true, -1), 16, 1023, 10},
        {"14-bit white just above 12 bits", facts_of(true, -1), 16, 4096, 14},
        {"packed 12-bit DNG", facts_of(true, -1), 12, 0, 12},
        {"packed 10-bit DNG, white level ignored", facts_of(true, -1), 10, 15000, 10},
        {"declared 14 bits", facts_of(true, -1), 14, 3000, 14},
        {"16-bit output of a converter", facts_of(true, -1), 16, 60000, 14},
        {"DNG saying nothing: the camera's depth", facts_of(true, 0x80000213), 0, 0, 12},
        {"DNG saying nothing, unknown camera", facts_of(true, -1), 0, 0, 14},
        {"EOS 5D CR2", facts_of(false, 0x80000213), 0, 0, 12},
        {"EOS 20Da CR2", facts_of(false, 0x80000175, "Canon EOS 20Da"), 0, 0, 12},
        {"EOS 1000D CR2", facts_of(false, 0x80000254), 0, 0, 12},
        {"EOS-1D Mark II N CR2", facts_of(false, 0x80000232), 0, 0, 12},
        {"EOS 5D Mark III CR2", facts_of(false, 0x80000285), 0, 0, 14},
        {"EOS 70D CR2", facts_of(false, 0x80000325), 0, 0, 14},
        {"a CR2's numbers are not a DNG's", facts_of(false, 0x80000285), 12, 4095, 14},
        // A CR2's own ColorData clipping level comes before the camera's.
        {"unknown CR2", facts_of(false, 0x80000123), 0, 0, 14},
        {"nothing known", facts_of(false, -1), 0, 0, 14},
    };
    for (auto& k : cases) {
        k.facts.bits_per_sample = k.bits_per_sample;
        k.facts.white_level = k.white_level;
        EXPECT_EQ(camera_bit_depth(&k.facts), k.expect) << k.name;
    }
    struct {
        long id;
        int specular, expect;
    } colordata[] = {
        {0x80000254, 3692, 12},   // 1000D
        {0x80000254, 15000, 14},  // the body's file says otherwise
        {0x80000285, 15283, 14},  // 5D Mark III
        {0x80000285, 3500, 12},
        {0x80000123, 3692, 12},   // unknown body
        {0x80000123, 1000, 10},
        {0x80000213, 0, 12},      // 5D: none written
    };
    for (auto& k : colordata) {
        camera_facts f = facts_of(false, k.id);
        f.specular_white_level = k.specular;
        EXPECT_EQ(camera_bit_depth(&f), k.expect) << std::hex << k.id << std::dec << " " << k.specular;
        // A DNG's own tags come first.
        f.is_dng = 1;
        f.white_level = 15800;
        EXPECT_EQ(camera_bit_depth(&f), 14);
    }
}
