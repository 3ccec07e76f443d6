// Camera colour matrices: the XYZ -> camera tables by model-name prefix, turned
// into the camera -> sRGB conversion used by the colour-temperature routines.
#include "dng/color_matrix.h"
#include "core/report.h"

#include <cstdio>
#include <cstring>

// Looks up a camera's XYZ matrix by name and inverts it into the factors that take raw channels to
// linear sRGB. adobe_coeff picks a table row and unscales it, then cam_xyz_coeff multiplies it by
// xyz_rgb, normalises the rows and calls pseudoinverse for the inverse. The results go into the
// caller's color_state, and the tables here are constant, so no state is kept between calls.
const int colors = 3;

// Each row sum is one XYZ component of sRGB white: 0.950456, 1.000000 and 1.088754. The
// normalisation in cam_xyz_coeff rests on this, since it takes white as R = G = B = 1.
const double xyz_rgb[3][3] = {
    {0.412453, 0.357580, 0.180423},
    {0.212671, 0.715160, 0.072169},
    {0.019334, 0.119193, 0.950227},
};

// First matching prefix wins, so longer names must stand before their own
// prefixes (5D Mark III before 5D, 20Da before 20D, 1D X before 1D). The
// rows of the 70D and later bodies repeat their camera table rows.
const adobe_coeff_row adobe_coeff_table[42] = {
    {"Canon EOS 5D Mark III", {6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668, 0, 0, 0}},
    {"Canon EOS 5D Mark II", {4716, 603, -830, -7798, 15474, 2480, -1496, 1937, 6651, 0, 0, 0}},
    {"Canon EOS 5D Mark IV", {6445, -366, -864, -4436, 12204, 2513, -953, 2496, 6348, 0, 0, 0}},
    {"Canon EOS 5DS", {6250, -711, -808, -5153, 12794, 2636, -1249, 2198, 5610, 0, 0, 0}},
    {"Canon EOS 5D", {6347, -479, -972, -8297, 15954, 2480, -1968, 2131, 7649, 0, 0, 0}},
    {"Canon EOS 6D", {7034, -804, -1014, -4420, 12564, 2058, -851, 1994, 5758, 0, 0, 0}},
    {"Canon EOS 7D Mark II", {7268, -1082, -969, -4186, 11839, 2663, -825, 2029, 5839, 0, 0, 0}},
    {"Canon EOS 7D", {6844, -996, -856, -3876, 11761, 2396, -593, 1772, 6198, 0, 0, 0}},
    {"Canon EOS 10D", {8197, -2000, -1118, -6714, 14335, 2592, -2536, 3178, 8266, 0, 0, 0}},
    {"Canon EOS 20Da", {14155, -5065, -1382, -6550, 14633, 2039, -1623, 1824, 6561, 0, 0, 0}},
    {"Canon EOS 20D", {6599, -537, -891, -8071, 15783, 2424, -1983, 2234, 7462, 0, 0, 0}},
    {"Canon EOS 30D", {6257, -303, -1000, -7880, 15621, 2396, -1714, 1904, 7046, 0, 0, 0}},
    {"Canon EOS 40D", {6071, -747, -856, -7653, 15365, 2441, -2025, 2553, 7315, 0, 0, 0}},
    {"Canon EOS 50D", {4920, 616, -593, -6493, 13964, 2784, -1774, 3178, 7005, 0, 0, 0}},
    {"Canon EOS 60D", {6719, -994, -925, -4408, 12426, 2211, -887, 2129, 6051, 0, 0, 0}},
    {"Canon EOS 300D", {8197, -2000, -1118, -6714, 14335, 2592, -2536, 3178, 8266, 0, 0, 0}},
    {"Canon EOS 350D", {6018, -617, -965, -8645, 15881, 2975, -1530, 1719, 7642, 0, 0, 0}},
    {"Canon EOS 400D", {7054, -1501, -990, -8156, 15544, 2812, -1278, 1414, 7796, 0, 0, 0}},
    {"Canon EOS 450D", {5784, -262, -821, -7539, 15064, 2672, -1982, 2681, 7427, 0, 0, 0}},
    {"Canon EOS 500D", {4763, 712, -646, -6821, 14399, 2640, -1921, 3276, 6561, 0, 0, 0}},
    {"Canon EOS 550D", {6941, -1164, -857, -3825, 11597, 2534, -416, 1540, 6039, 0, 0, 0}},
    {"Canon EOS 600D", {6461, -907, -882, -4300, 12184, 2378, -819, 1944, 5931, 0, 0, 0}},
    {"Canon EOS 650D", {6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148, 0, 0, 0}},
    {"Canon EOS 1000D", {6771, -1139, -977, -7818, 15123, 2928, -1244, 1437, 7533, 0, 0, 0}},
    {"Canon EOS 1100D", {6444, -904, -893, -4563, 12308, 2535, -903, 2016, 6728, 0, 0, 0}},
    {"Canon EOS M", {6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148, 0, 0, 0}},
    {"Canon EOS 70D", {7034, -804, -1014, -4420, 12564, 2058, -851, 1994, 5758, 0, 0, 0}},
    {"Canon EOS 80D", {7457, -672, -937, -4849, 12495, 2643, -1213, 2354, 5492, 0, 0, 0}},
    {"Canon EOS 750D", {6362, -823, -847, -4426, 12109, 2616, -743, 1857, 5635, 0, 0, 0}},
    {"Canon EOS 760D", {6362, -823, -847, -4426, 12109, 2616, -743, 1857, 5635, 0, 0, 0}},
    {"Canon EOS 1200D", {6461, -907, -882, -4300, 12184, 2378, -819, 1944, 5931, 0, 0, 0}},
    {"Canon EOS-1Ds Mark III", {5859, -211, -930, -8255, 16017, 2353, -1732, 1887, 7448, 0, 0, 0}},
    {"Canon EOS-1Ds Mark II", {6517, -602, -867, -8180, 15926, 2378, -1618, 1771, 7633, 0, 0, 0}},
    {"Canon EOS-1D Mark IV", {6014, -220, -795, -4109, 12014, 2361, -561, 1824, 5787, 0, 0, 0}},
    {"Canon EOS-1D Mark III", {6291, -540, -976, -8350, 16145, 2311, -1714, 1858, 7326, 0, 0, 0}},
    {"Canon EOS-1D Mark II N", {6240, -466, -822, -8180, 15825, 2500, -1801, 1938, 8042, 0, 0, 0}},
    {"Canon EOS-1D Mark II", {6264, -582, -724, -8312, 15948, 2504, -1744, 1919, 8664, 0, 0, 0}},
    {"Canon EOS-1DS", {4374, 3631, -1743, -7520, 15212, 2472, -2892, 3632, 8161, 0, 0, 0}},
    {"Canon EOS-1D X Mark II", {7596, -978, -967, -4808, 12571, 2503, -1398, 2567, 5752, 0, 0, 0}},
    {"Canon EOS-1D X", {6847, -614, -1014, -4669, 12737, 2139, -1197, 2488, 6846, 0, 0, 0}},
    {"Canon EOS-1D", {6806, -179, -1020, -8097, 16415, 1687, -3267, 4236, 7690, 0, 0, 0}},
    {"Canon EOS", {8197, -2000, -1118, -6714, 14335, 2592, -2536, 3178, 8266, 0, 0, 0}},
};

// Scans the table in order and stops at the first hit. The comparison is case-sensitive and starts
// at the make, so a model string that itself begins with "Canon" would give "Canon Canon ..." and
// match no row.
void adobe_coeff(const char* make, const char* model, color_state* color) {
    // Every prefix is far shorter than this buffer, so a cut-off name still
    // compares the same.
    char name[128];
    snprintf(name, sizeof name, "%s %s", make, model);
    for (const adobe_coeff_row& row : adobe_coeff_table) {
        if (strncmp(name, row.prefix, strlen(row.prefix)) != 0) continue;
        // Prints the matched prefix, not the camera's own name, so a body caught by the last row
        // shows up as "Canon EOS".
        report_printf("Camera model    : %s\n", row.prefix);
        double cam_xyz[4][3];
        // Unpacks the flat row three values at a time: trans[5] lands in cam_xyz[1][2], and 6722
        // becomes 0.6722. The last three entries fill the fourth row with zeros.
        for (int j = 0; j < 12; j++) cam_xyz[j / 3][j % 3] = row.trans[j] / 10000.0;
        cam_xyz_coeff(cam_xyz, color);
        return;
    }
}

// Sets the first three entries of pre_mul and the first three columns of rgb_cam; a fourth
// channel's entries keep their old values. Each camera row must have a non-zero response to white,
// because it is divided by that sum.
void cam_xyz_coeff(double cam_xyz[4][3], color_state* color) {
    double cam_rgb[4][3];
    double inverse[4][3];

    // Camera from linear sRGB.
    for (int i = 0; i < colors; i++) {
        for (int j = 0; j < 3; j++) {
            cam_rgb[i][j] = 0;
            for (int k = 0; k < 3; k++) cam_rgb[i][j] += cam_xyz[i][k] * xyz_rgb[k][j];
        }
    }
    // Normalise each row so that sRGB white gives 1 in every channel.
    for (int i = 0; i < colors; i++) {
        // The row sum is the channel's response to sRGB white. For the 5D Mark III's first row it
        // is about 0.4706, so pre_mul[0] becomes about 2.125.
        double s = cam_rgb[i][0] + cam_rgb[i][1] + cam_rgb[i][2];
        for (int j = 0; j < 3; j++) cam_rgb[i][j] /= s;
        color->pre_mul[i] = (float)(1 / s);
    }
    // Inverting after the normalisation makes rgb_cam fit channels already scaled by pre_mul:
    // equal scaled channels come out as equal R, G and B.
    pseudoinverse(cam_rgb, inverse, colors);
    for (int i = 0; i < 3; i++) {
        // The indices are swapped because pseudoinverse returns the transpose of the usual left
        // inverse, one row per camera channel.
        for (int j = 0; j < colors; j++) color->rgb_cam[i][j] = (float)inverse[j][i];
    }
}

// Solves through the 3x3 product in^T in, so the elimination has the same size whatever the number
// of rows. The three columns of in must be linearly independent, otherwise a pivot becomes zero.
void pseudoinverse(double (*in)[3], double (*out)[3], int size) {
    double work[3][6];
    for (int i = 0; i < 3; i++) {
        // Puts the identity in the right half and zeros in the left, which the sums below then add
        // to.
        for (int j = 0; j < 6; j++) work[i][j] = (j == i + 3);
        for (int j = 0; j < 3; j++) {
            for (int k = 0; k < size; k++) work[i][j] += in[k][i] * in[k][j];
        }
    }
    // Gauss-Jordan on [in^T in | I], no pivoting.
    for (int i = 0; i < 3; i++) {
        // Copied first because the division overwrites work[i][i] at j == i; factor below is held
        // for the same reason.
        double pivot = work[i][i];
        for (int j = 0; j < 6; j++) work[i][j] /= pivot;
        for (int k = 0; k < 3; k++) {
            // Row i must be left alone: its own factor is 1 by now, so the subtraction would wipe
            // it out.
            if (k == i) continue;
            double factor = work[k][i];
            for (int j = 0; j < 6; j++) work[k][j] -= work[i][j] * factor;
        }
    }
    for (int i = 0; i < size; i++) {
        // Row i of in is still needed while row i of out is formed, and the
        // two may be the same matrix.
        double row[3];
        for (int j = 0; j < 3; j++) {
            row[j] = 0;
            // Columns 3 to 5 hold the inverse once the left half has been reduced to the identity.
            for (int k = 0; k < 3; k++) row[j] += work[j][k + 3] * in[i][k];
        }
        for (int j = 0; j < 3; j++) out[i][j] = row[j];
    }
}
