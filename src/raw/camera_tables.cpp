// Camera tables: Canon model ids, model names and their colour matrices.
#include "raw/camera_tables.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/report.h"
#include "dng/color_matrix.h"
#include "dng/kelvin.h"

// Searched in this order; the first equal id wins. The EOS 20Da shares the
// EOS 20D's id; its Model text tells them apart (model_name_of).
const camera_model_id unique[44] = {
    {0x168, "EOS 10D"},
    {0x001, "EOS-1D"},
    {0x175, "EOS 20D"},
    {0x174, "EOS-1D Mark II"},
    {0x234, "EOS 30D"},
    {0x232, "EOS-1D Mark II N"},
    {0x190, "EOS 40D"},
    {0x169, "EOS-1D Mark III"},
    {0x261, "EOS 50D"},
    {0x281, "EOS-1D Mark IV"},
    {0x287, "EOS 60D"},
    {0x167, "EOS-1DS"},
    {0x170, "EOS 300D"},
    {0x188, "EOS-1Ds Mark II"},
    {0x176, "EOS 450D"},
    {0x215, "EOS-1Ds Mark III"},
    {0x189, "EOS 350D"},
    {0x324, "EOS-1D C"},
    {0x236, "EOS 400D"},
    {0x269, "EOS-1D X"},
    {0x252, "EOS 500D"},
    {0x213, "EOS 5D"},
    {0x270, "EOS 550D"},
    {0x218, "EOS 5D Mark II"},
    {0x286, "EOS 600D"},
    {0x285, "EOS 5D Mark III"},
    {0x301, "EOS 650D"},
    {0x302, "EOS 6D"},
    {0x326, "EOS 700D"},
    {0x250, "EOS 7D"},
    {0x254, "EOS 1000D"},
    {0x288, "EOS 1100D"},
    {0x346, "EOS 100D"},
    {0x331, "EOS M"},
    {0x325, "EOS 70D"},
    {0x327, "EOS 1200D"},
    {0x289, "EOS 7D Mark II"},
    {0x355, "EOS M2"},
    {0x349, "EOS 5D Mark IV"},
    {0x350, "EOS 80D"},
    {0x393, "EOS 750D"},
    {0x347, "EOS 760D"},
    {0x382, "EOS 5DS"},
    {0x328, "EOS-1D X Mark II"},
};

// Same coefficients as adobe_coeff_table, but looked up by exact name, so the
// EOS 100D, 700D and 1D C get their own matrices here. The rows from the EOS
// 70D on are Adobe's D65 matrices as published in the camconst.json file of
// the rawtherapee package ("dcraw_matrix"): the 70D, 7D Mark II, 5D Mark IV,
// 80D, 5DS and 1D X Mark II from their own entries, the 1200D from the entry
// it shares with the 600D, the 750D and 760D from their shared entry. That
// file lists no EOS M2, which therefore has no row.
const camera_color_matrix table[44] = {
    {"EOS 5D Mark III", {6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668}},
    {"EOS 5D Mark II", {4716, 603, -830, -7798, 15474, 2480, -1496, 1937, 6651}},
    {"EOS 5D", {6347, -479, -972, -8297, 15954, 2480, -1968, 2131, 7649}},
    {"EOS 6D", {7034, -804, -1014, -4420, 12564, 2058, -851, 1994, 5758}},
    {"EOS 7D", {6844, -996, -856, -3876, 11761, 2396, -593, 1772, 6198}},
    {"EOS 10D", {8197, -2000, -1118, -6714, 14335, 2592, -2536, 3178, 8266}},
    {"EOS 20Da", {14155, -5065, -1382, -6550, 14633, 2039, -1623, 1824, 6561}},
    {"EOS 20D", {6599, -537, -891, -8071, 15783, 2424, -1983, 2234, 7462}},
    {"EOS 30D", {6257, -303, -1000, -7880, 15621, 2396, -1714, 1904, 7046}},
    {"EOS 40D", {6071, -747, -856, -7653, 15365, 2441, -2025, 2553, 7315}},
    {"EOS 50D", {4920, 616, -593, -6493, 13964, 2784, -1774, 3178, 7005}},
    {"EOS 60D", {6719, -994, -925, -4408, 12426, 2211, -887, 2129, 6051}},
    {"EOS 100D", {6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148}},
    {"EOS 300D", {8197, -2000, -1118, -6714, 14335, 2592, -2536, 3178, 8266}},
    {"EOS 350D", {6018, -617, -965, -8645, 15881, 2975, -1530, 1719, 7642}},
    {"EOS 400D", {7054, -1501, -990, -8156, 15544, 2812, -1278, 1414, 7796}},
    {"EOS 450D", {5784, -262, -821, -7539, 15064, 2672, -1982, 2681, 7427}},
    {"EOS 500D", {4763, 712, -646, -6821, 14399, 2640, -1921, 3276, 6561}},
    {"EOS 550D", {6941, -1164, -857, -3825, 11597, 2534, -416, 1540, 6039}},
    {"EOS 600D", {6461, -907, -882, -4300, 12184, 2378, -819, 1944, 5931}},
    {"EOS 650D", {6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148}},
    {"EOS 700D", {6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148}},
    {"EOS 1000D", {6771, -1139, -977, -7818, 15123, 2928, -1244, 1437, 7533}},
    {"EOS 1100D", {6444, -904, -893, -4563, 12308, 2535, -903, 2016, 6728}},
    {"EOS M", {6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148}},
    {"EOS-1Ds Mark III", {5859, -211, -930, -8255, 16017, 2353, -1732, 1887, 7448}},
    {"EOS-1Ds Mark II", {6517, -602, -867, -8180, 15926, 2378, -1618, 1771, 7633}},
    {"EOS-1D Mark IV", {6014, -220, -795, -4109, 12014, 2361, -561, 1824, 5787}},
    {"EOS-1D Mark III", {6291, -540, -976, -8350, 16145, 2311, -1714, 1858, 7326}},
    {"EOS-1D Mark II N", {6240, -466, -822, -8180, 15825, 2500, -1801, 1938, 8042}},
    {"EOS-1D Mark II", {6264, -582, -724, -8312, 15948, 2504, -1744, 1919, 8664}},
    {"EOS-1DS", {4374, 3631, -1743, -7520, 15212, 2472, -2892, 3632, 8161}},
    {"EOS-1D C", {6847, -614, -1014, -4669, 12737, 2139, -1197, 2488, 6846}},
    {"EOS-1D X", {6847, -614, -1014, -4669, 12737, 2139, -1197, 2488, 6846}},
    {"EOS-1D", {6806, -179, -1020, -8097, 16415, 1687, -3267, 4236, 7690}},
    {"EOS 70D", {7034, -804, -1014, -4420, 12564, 2058, -851, 1994, 5758}},
    {"EOS 1200D", {6461, -907, -882, -4300, 12184, 2378, -819, 1944, 5931}},
    {"EOS 7D Mark II", {7268, -1082, -969, -4186, 11839, 2663, -825, 2029, 5839}},
    {"EOS 5D Mark IV", {6445, -366, -864, -4436, 12204, 2513, -953, 2496, 6348}},
    {"EOS 80D", {7457, -672, -937, -4849, 12495, 2643, -1213, 2354, 5492}},
    {"EOS 750D", {6362, -823, -847, -4426, 12109, 2616, -743, 1857, 5635}},
    {"EOS 760D", {6362, -823, -847, -4426, 12109, 2616, -743, 1857, 5635}},
    {"EOS 5DS", {6250, -711, -808, -5153, 12794, 2636, -1249, 2198, 5610}},
    {"EOS-1D X Mark II", {7596, -978, -967, -4808, 12571, 2503, -1398, 2567, 5752}},
};

// Bodies whose raw data has 12 bits per sample; every other model records 14.
static const char* const twelve_bit_models[] = {
    "EOS 10D", "EOS 300D", "EOS 20D", "EOS 20Da", "EOS 30D", "EOS 350D", "EOS 400D", "EOS 5D", "EOS 1000D",
    "EOS-1D", "EOS-1DS", "EOS-1D Mark II", "EOS-1D Mark II N", "EOS-1Ds Mark II",
};

// Model name of an id (low 12 bits), or null when the table has none.
static const char* model_name_of(int id, const char* model_text) {
    if (id == 0x175 && strcmp(model_text, "Canon EOS 20Da") == 0) return "EOS 20Da";
    for (const camera_model_id& row : unique)
        if (row.id == id) return row.name;
    return nullptr;
}

static const camera_color_matrix* matrix_of(const char* model) {
    for (const camera_color_matrix& row : table)
        if (strcmp(row.name, model) == 0) return &row;
    return nullptr;
}

static void store_matrix(const camera_color_matrix* row, raw_info_record* info) {
    for (int i = 0; i < 9; i++) {
        info->color_matrix1[2 * i] = row->coeff[i];
        info->color_matrix1[2 * i + 1] = 10000;
    }
}

static int get_raw_info_named(const char* model, raw_info_record* info, color_state* color) {
    const camera_color_matrix* row = model ? matrix_of(model) : nullptr;
    if (!row) return -1;
    report_printf("Camera          : Canon %s\n", model);
    adobe_coeff("Canon", model, color);
    store_matrix(row, info);
    return 0;
}

int get_raw_info(int id, raw_info_record* info, color_state* color) {
    return get_raw_info_named(model_name_of(id, ""), info, color);
}

// A matrix a reader can use: every denominator set, and a camera-from-sRGB
// conversion that exists (no zero row sum, not singular).
static int usable_matrix(const int32_t m[18], double cam_xyz[4][3]) {
    for (int i = 0; i < 9; i++) {
        if (m[2 * i + 1] == 0) return 0;
        cam_xyz[i / 3][i % 3] = (double)m[2 * i] / m[2 * i + 1];
    }
    for (int j = 0; j < 3; j++) cam_xyz[3][j] = 0;
    double cam_rgb[3][3];
    for (int i = 0; i < 3; i++) {
        double sum = 0;
        for (int j = 0; j < 3; j++) {
            cam_rgb[i][j] = 0;
            for (int k = 0; k < 3; k++) cam_rgb[i][j] += cam_xyz[i][k] * xyz_rgb[k][j];
            sum += cam_rgb[i][j];
        }
        if (!(fabs(sum) > 1e-6)) return 0;
    }
    double det = cam_rgb[0][0] * (cam_rgb[1][1] * cam_rgb[2][2] - cam_rgb[1][2] * cam_rgb[2][1]) -
                 cam_rgb[0][1] * (cam_rgb[1][0] * cam_rgb[2][2] - cam_rgb[1][2] * cam_rgb[2][0]) +
                 cam_rgb[0][2] * (cam_rgb[1][0] * cam_rgb[2][1] - cam_rgb[1][1] * cam_rgb[2][0]);
    return fabs(det) > 1e-9;
}

// The DNG's own matrices, when ColorMatrix1 is usable. The white balance
// works in sRGB, whose white is D65: it takes the matrix made for D65 when
// the file has one.
static int use_own_matrices(const camera_facts* f, raw_info_record* info, color_state* color) {
    double cam1[4][3], cam2[4][3];
    if (!f->is_dng || !f->has_matrix1 || !usable_matrix(f->color_matrix1, cam1)) return 0;
    int second = f->has_matrix2 && usable_matrix(f->color_matrix2, cam2);
    const int d65 = 21;
    color_state own = {};
    cam_xyz_coeff(second && f->illuminant2 == d65 && f->illuminant1 != d65 ? cam2 : cam1, &own);
    // The white balance needs daylight to come out as positive gains.
    double mul[3];
    kelvin_green_to_multipliers(&own, 5000, 1, mul);
    if (!(mul[0] > 0 && mul[2] > 0 && std::isfinite(mul[0]) && std::isfinite(mul[2]))) return 0;
    memcpy(info->color_matrix1, f->color_matrix1, sizeof info->color_matrix1);
    memset(info->color_matrix2, 0, sizeof info->color_matrix2);
    if (second) memcpy(info->color_matrix2, f->color_matrix2, sizeof info->color_matrix2);
    info->calibration_illuminant1 = f->illuminant1;
    info->calibration_illuminant2 = second ? f->illuminant2 : 0;
    *color = own;
    return 1;
}

void set_camera_colors(const camera_facts* facts, raw_info_record* info, color_state* color) {
    int id = facts->has_model_id ? (int)(facts->model_id & 0xFFF) : -1;
    const char* model = id >= 0 ? model_name_of(id, facts->model) : nullptr;
    if (get_raw_info_named(model, info, color) == 0) return;

    // An identified body without a matrix of its own is still named.
    if (model) report_printf("Camera          : Canon %s\n", model);
    if (use_own_matrices(facts, info, color)) {
        report_printf("Camera model    : %s, colours from the file's own matrix\n",
               facts->model[0] ? facts->model : "unknown");
        return;
    }
    if (model)
        report_printf("Camera model    : no colour matrix for the Canon %s, colours use the EOS 5D Mark III matrix\n", model);
    else if (id >= 0)
        report_printf("Camera model    : unknown (id 0x%x), colours use the EOS 5D Mark III matrix\n", (unsigned)id);
    else
        report_printf("Camera model    : unknown (no Canon model id), colours use the EOS 5D Mark III matrix\n");
    const camera_color_matrix* fallback = matrix_of("EOS 5D Mark III");
    store_matrix(fallback, info);
    double cam_xyz[4][3] = {};
    for (int i = 0; i < 9; i++) cam_xyz[i / 3][i % 3] = fallback->coeff[i] / 10000.0;
    cam_xyz_coeff(cam_xyz, color);
}

int camera_bit_depth(const camera_facts* facts) {
    auto depth_of_white = [](int white) { return white < 1024 ? 10 : white < 4096 ? 12 : 14; };
    if (facts->is_dng) {
        int bits = facts->bits_per_sample;
        if (bits == 10 || bits == 12 || bits == 14) return bits;
        // A 16-bit container: the white level tells the range in use.
        if (facts->white_level > 0) return depth_of_white(facts->white_level);
    } else if (facts->specular_white_level > 0) {
        return depth_of_white(facts->specular_white_level);
    }
    if (facts->has_model_id) {
        const char* model = model_name_of((int)(facts->model_id & 0xFFF), facts->model);
        if (model)
            for (const char* name : twelve_bit_models)
                if (strcmp(name, model) == 0) return 12;
    }
    return 14;
}
