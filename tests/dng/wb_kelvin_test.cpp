// Colour-temperature routines: the daylight locus, gains from temperature and
// tint, and the bisection back.
#include <gtest/gtest.h>

#include <cmath>

#include "dng/color_matrix.h"
#include "dng/kelvin.h"

namespace {

color_state five_d3;

void use_5d3() {
    testing::internal::CaptureStdout();
    adobe_coeff("Canon", "EOS 5D Mark III", &five_d3);
    testing::internal::GetCapturedStdout();
}

// Chromaticity x of the daylight locus, straight from its three polynomials.
double locus_x(double T, int branch) {
    double t3 = T * T * T, t2 = T * T;
    if (branch == 0) return 0.27475e9 / t3 - 0.98598e6 / t2 + 1174.44 / T + 0.145986;
    if (branch == 1) return -4.607e9 / t3 + 2.9678e6 / t2 + 99.11 / T + 0.244063;
    return -2.0064e9 / t3 + 1.9018e6 / t2 + 247.48 / T + 0.23704;
}

// The sRGB colour of locus point x (Y = 1), normalised to a maximum of 1.
void srgb_of_x(double x, double rgb[3]) {
    double y = -3 * x * x + 2.87 * x - 0.275;
    double X = x / y, Z = (1 - x - y) / y;
    rgb[0] = 3.24071 * X - 1.53726 - 0.498571 * Z;
    rgb[1] = -0.969258 * X + 1.87599 + 0.0415557 * Z;
    rgb[2] = 0.0556352 * X - 0.203996 + 1.05707 * Z;
    double m = std::fmax(std::fmax(rgb[0], rgb[1]), std::fmax(rgb[2], 0.0));
    for (int i = 0; i < 3; i++) rgb[i] /= m;
}

} // namespace

TEST(TemperatureToRgb, EachRangeUsesItsFormulaAndBoundariesBelongBelow) {
    struct Case {
        double T;
        int branch;
    } cases[] = {{2000, 0}, {4000, 0}, {4000.5, 1}, {5000, 1}, {7000, 1}, {7000.5, 2}, {12000, 2}};
    for (const Case& c : cases) {
        double got[3], want[3];
        Temperature_to_RGB(c.T, got);
        srgb_of_x(locus_x(c.T, c.branch), want);
        for (int i = 0; i < 3; i++) EXPECT_NEAR(got[i], want[i], 1e-12) << "T=" << c.T << " channel " << i;
        EXPECT_DOUBLE_EQ(std::fmax(got[0], std::fmax(got[1], got[2])), 1.0) << c.T;
    }
    // Warm light is reddest, cold light bluest.
    double warm[3], cold[3];
    Temperature_to_RGB(2500, warm);
    Temperature_to_RGB(15000, cold);
    EXPECT_EQ(warm[0], 1.0);
    EXPECT_EQ(cold[2], 1.0);
}

TEST(KelvinGreen, DaylightGainsOfThe5DMarkIII) {
    use_5d3();
    double mul[3];
    kelvin_green_to_multipliers(&five_d3, 5000, 1, mul);
    EXPECT_EQ(mul[1], 1.0);
    EXPECT_NEAR(mul[0], 1.98, 0.01);
    EXPECT_NEAR(mul[2], 1.68, 0.01);
    // The gray max weighting centre derived from them.
    EXPECT_NEAR(250 - 50 * log2(mul[0]), 200.7, 0.1);
    EXPECT_NEAR(250 - 50 * log2(mul[2]), 212.6, 0.1);
}

TEST(KelvinGreen, GreenerLightNeedsRelativelyMoreGreenGain) {
    use_5d3();
    double plain[3], greener[3], magenta[3];
    kelvin_green_to_multipliers(&five_d3, 5000, 1, plain);
    kelvin_green_to_multipliers(&five_d3, 5000, 2, greener);
    kelvin_green_to_multipliers(&five_d3, 5000, 0.5, magenta);
    // The tint divides the green of the light to be neutralised: a green
    // tint above 1 lowers the red and blue gains relative to green.
    EXPECT_LT(greener[0], plain[0]);
    EXPECT_LT(greener[2], plain[2]);
    EXPECT_GT(magenta[0], plain[0]);
    EXPECT_GT(magenta[2], plain[2]);
}

TEST(KelvinGreen, RoundTripAwayFrom4000K) {
    use_5d3();
    const double temps[] = {2000, 2500, 3200, 3900, 4100, 5000, 6500, 7000, 7100, 9000, 15000, 23000};
    const double tints[] = {0.2, 0.5, 1.0, 1.7, 2.5};
    for (double T : temps) {
        for (double g : tints) {
            double mul[3], T2, g2;
            kelvin_green_to_multipliers(&five_d3, T, g, mul);
            multipliers_to_kelvin_green(&five_d3, mul, &T2, &g2);
            EXPECT_NEAR(T2, T, 0.1) << "T=" << T << " g=" << g;
            // The tint is measured at the last temperature the bisection
            // evaluated, up to 0.1 K off, hence slightly more than rounding.
            EXPECT_NEAR(g2, g, 3e-4 * g) << "T=" << T << " g=" << g;
        }
    }
}

TEST(KelvinGreen, Around4000KTheTwoLocusFormulasDoNotMeet) {
    use_5d3();
    // The upper formula starts slightly redder than where the lower one ends:
    // blue/red drops at the seam, so the colour of 4000 K is found again only
    // a little above it.
    double below[3], above[3];
    srgb_of_x(locus_x(4000, 0), below);
    srgb_of_x(locus_x(4000, 1), above);
    EXPECT_LT(above[2] / above[0], below[2] / below[0]);

    double mul[3], T2, g2;
    kelvin_green_to_multipliers(&five_d3, 4000, 1, mul);
    multipliers_to_kelvin_green(&five_d3, mul, &T2, &g2);
    EXPECT_GT(T2, 4000.1);
    EXPECT_LT(T2, 4002);
    EXPECT_NEAR(g2, 1.0, 0.01);

    // Temperatures next to the seam come back within a few kelvin.
    for (double T = 3990; T <= 4010; T += 0.5) {
        kelvin_green_to_multipliers(&five_d3, T, 1, mul);
        multipliers_to_kelvin_green(&five_d3, mul, &T2, &g2);
        EXPECT_NEAR(T2, T, 3) << T;
    }
}

TEST(KelvinGreen, BisectionStaysInsideItsRangeAndClampsTint) {
    use_5d3();
    double mul[3], T2, g2;
    // Far below 2000 K and far above 23000 K: the ends of the bracket.
    kelvin_green_to_multipliers(&five_d3, 1200, 1, mul);
    multipliers_to_kelvin_green(&five_d3, mul, &T2, &g2);
    EXPECT_NEAR(T2, 2000, 0.1);
    kelvin_green_to_multipliers(&five_d3, 40000, 1, mul);
    multipliers_to_kelvin_green(&five_d3, mul, &T2, &g2);
    EXPECT_NEAR(T2, 23000, 0.1);
    // Tints outside 0.2 .. 2.5 are clamped.
    kelvin_green_to_multipliers(&five_d3, 5000, 5, mul);
    multipliers_to_kelvin_green(&five_d3, mul, &T2, &g2);
    EXPECT_DOUBLE_EQ(g2, 2.5);
    kelvin_green_to_multipliers(&five_d3, 5000, 0.05, mul);
    multipliers_to_kelvin_green(&five_d3, mul, &T2, &g2);
    EXPECT_DOUBLE_EQ(g2, 0.2);
}
