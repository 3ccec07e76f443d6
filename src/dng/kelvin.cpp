// Colour temperature and green tint <-> camera white-balance gains.
//
// The daylight locus gives a chromaticity for a temperature; through the
// camera matrices (rgb_cam, pre_mul) that colour becomes the per-channel
// gains that make it neutral, and back. Gains are relative to green.
#include <cmath>

#include "dng/color_matrix.h"
#include "dng/kelvin.h"

void Temperature_to_RGB(double T, double rgb[3]) {
    double x;
    if (T <= 4000)
        x = 0.27475e9 / (T * T * T) - 0.98598e6 / (T * T) + 1174.44 / T + 0.145986;
    else if (T <= 7000)
        x = -4.607e9 / (T * T * T) + 2.9678e6 / (T * T) + 99.11 / T + 0.244063;
    else
        x = -2.0064e9 / (T * T * T) + 1.9018e6 / (T * T) + 247.48 / T + 0.23704;
    double y = -3 * x * x + 2.87 * x - 0.275;

    // XYZ with Y = 1, then linear sRGB.
    double X = x / y;
    double Z = (1 - x - y) / y;
    rgb[0] = 3.24071 * X - 1.53726 - 0.498571 * Z;
    rgb[1] = -0.969258 * X + 1.87599 + 0.0415557 * Z;
    rgb[2] = 0.0556352 * X - 0.203996 + 1.05707 * Z;

    double max = 0;
    for (int i = 0; i < 3; i++)
        if (rgb[i] > max) max = rgb[i];
    for (int i = 0; i < 3; i++) rgb[i] /= max;
}

void kelvin_green_to_multipliers(const color_state* color, double T, double green, double mul[3]) {
    double cam[4][3];
    double inverse[4][3] = {};
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 3; j++) cam[i][j] = color->rgb_cam[j][i];
    pseudoinverse(cam, inverse, 3);

    double rgb[3];
    Temperature_to_RGB(T, rgb);
    rgb[1] /= green;

    for (int j = 0; j < 3; j++) {
        double sum = 0;
        for (int k = 0; k < 3; k++) sum += inverse[j][k] * (1 / color->pre_mul[j]) * rgb[k];
        mul[j] = 1 / sum;
    }
    mul[0] = mul[0] / mul[1];
    mul[2] = mul[2] / mul[1];
    mul[1] = 1;
}

void multipliers_to_kelvin_green(const color_state* color, const double mul[3], double* T, double* green) {
    // The sRGB colour that these gains make neutral.
    double w[3];
    for (int i = 0; i < 3; i++) {
        w[i] = 0;
        for (int j = 0; j < 3; j++) w[i] += color->rgb_cam[i][j] * color->pre_mul[j] / mul[j];
    }

    // Blue/red rises with the temperature along the daylight locus.
    double t = 12500, low = 2000, high = 23000;
    double rgb[3];
    do {
        Temperature_to_RGB(t, rgb);
        if (rgb[2] / rgb[0] > w[2] / w[0])
            high = t;
        else
            low = t;
        t = (high + low) / 2;
    } while (high - low > 0.1);

    double g = (rgb[1] / rgb[0]) / (w[1] / w[0]);
    if (g < 0.2) g = 0.2;
    if (g > 2.5) g = 2.5;
    *T = t;
    *green = g;
}
