// Sample accessors, the dither source and the dithered 20-to-16-bit
// conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "raw/raw.h"

TEST(Dither, TableIsFiniteGaussianAndRepeatsEvery1024Calls) {
    fast_randn_init();
    std::vector<double> v;
    double first = fast_randn05();
    v.push_back(first);
    for (int i = 1; i < 1024; i++) v.push_back(fast_randn05());
    EXPECT_EQ(fast_randn05(), first);  // the 1025th call
    double sum = 0, sq = 0;
    for (double x : v) {
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sq += x * x;
    }
    // Standard deviation as the root of the mean square minus the squared mean, over exactly one
    // table period.
    double mean = sum / 1024, sd = std::sqrt(sq / 1024 - mean * mean);
    // The mean of 1024 values with deviation 0.5 has a standard error of about 0.016, so 0.05
    // allows roughly three of them.
    EXPECT_NEAR(mean, 0.0, 0.05);
    EXPECT_NEAR(sd, 0.5, 0.05);
}

TEST(Accessors, EncodingsAndDitheredConversion) {
    fast_randn_init();
    std::vector<uint16_t> b16 = {16383, 0xFFFF, 1, 0};
    raw_info_record raw;
    raw_info_reset(&raw);
    set_frame_geometry(&raw, b16.data(), 4, 1, 0, 0);
    raw_info_record* r = &raw;
    EXPECT_EQ(raw_get_pixel_14to20(r, 0, 0), 16383 * 64);
    // 0xFFFF * 64 is 0x3FFFC0, and keeping the low 20 bits leaves 0xFFFC0.
    EXPECT_EQ(raw_get_pixel_14to20(r, 1, 0), (0xFFFF * 64) & 0xFFFFF);
    EXPECT_EQ(raw_get_pixel_14to16(r, 0, 0), 16383 * 4);
    raw_set_pixel_20to16(r, 2, 0, -16);
    EXPECT_EQ(b16[2], 65535);  // low 16 bits of -1
    for (int i = 0; i < 4096; i++) {
        // Unlike the plain conversion above, the dithered one clamps: -16 gives 0 instead of
        // wrapping to 65535, and 2000000, which is 125000 after division by 16, gives 65535.
        raw_set_pixel_20to16_rand(r, 2, 0, -16);
        EXPECT_EQ(b16[2], 0);
        raw_set_pixel_20to16_rand(r, 3, 0, 0);
        EXPECT_LE(b16[3], 3);
        raw_set_pixel_20to16_rand(r, 0, 0, 1048575);
        EXPECT_GE(b16[0], 65533);
        raw_set_pixel_20to16_rand(r, 1, 0, 2000000);
        EXPECT_EQ(b16[1], 65535);
    }
    // Rounding to nearest with noise of 0.5 steps: the mean of many
    // conversions of v lands on v / 16.
    double sum = 0;
    for (int i = 0; i < 1024; i++) {
        // 16008 / 16 is 1000.5, so single results vary and only their mean can show the half step.
        raw_set_pixel_20to16_rand(r, 3, 0, 16 * 1000 + 8);
        sum += b16[3];
    }
    EXPECT_NEAR(sum / 1024, 1000.5, 0.05);
}

TEST(Accessors, ReadTheRecordGivenWithItsStride) {
    // A 3 x 2 frame of 16-bit samples, then the same record over 20-bit data.
    std::vector<uint16_t> b16 = {1, 2, 3, 4, 5, 0x3FFF};
    raw_info_record raw;
    raw_info_reset(&raw);
    set_frame_geometry(&raw, b16.data(), 3, 2, 1, 1);
    // Three samples of two bytes make a row of 6 bytes, and two rows make 12. The one-sample
    // margins leave a 2 x 1 crop.
    EXPECT_EQ(raw.pitch, 6);
    EXPECT_EQ(raw.frame_size, 12);
    EXPECT_EQ(raw.active_area.y1, 1);
    EXPECT_EQ(raw.active_area.x1, 1);
    EXPECT_EQ(raw.crop.width, 2);
    EXPECT_EQ(raw.crop.height, 1);
    EXPECT_EQ(raw_get_pixel(&raw, 0, 1), 4);
    EXPECT_EQ(raw_get_pixel16(&raw, 2, 1), 0x3FFF);
    EXPECT_EQ(raw_get_pixel_14to20(&raw, 2, 1), 0x3FFF * 64);
    std::vector<int32_t> b32 = {0, 0, 0, 16 * 7 + 15, 0, 0xFFFFF};
    // Only the buffer changes, and pitch still says 6 bytes. Sample (0, 1) must be element 3 here
    // too, so the 32-bit accessors have to step three samples per row, not 6 bytes.
    raw.buffer = b32.data();
    EXPECT_EQ(raw_get_pixel32(&raw, 0, 1), 16 * 7 + 15);
    // 127 / 16 is 7.94, which rounding would turn into 8.
    EXPECT_EQ(raw_get_pixel_20to16(&raw, 0, 1), 7);  // truncated
    EXPECT_EQ(raw_get_pixel_20to16(&raw, 2, 1), 0xFFFF);
}
