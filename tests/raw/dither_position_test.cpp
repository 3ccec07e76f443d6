// The shared dither sequence read by position gives the values the plain
// draws give, and moving the position on equals drawing that many values.
#include <gtest/gtest.h>

#include <vector>

#include "raw/raw.h"

TEST(DitherPosition, PositionsFollowTheDraws) {
    fast_randn_init();
    fast_randn05();  // start somewhere other than a multiple of the table size
    fast_randn05();
    fast_randn05();
    unsigned pos0 = fast_randn_position();
    std::vector<float> by_position;
    for (unsigned j = 0; j < 2500; j++) by_position.push_back(fast_randn05_at(pos0 + j));
    for (unsigned j = 0; j < 2500; j++) ASSERT_EQ(fast_randn05(), by_position[j]) << j;
    EXPECT_EQ(fast_randn_position(), pos0 + 2500);
}

TEST(DitherPosition, AdvanceEqualsDrawing) {
    fast_randn_init();
    unsigned pos0 = fast_randn_position();
    fast_randn_advance(777);
    EXPECT_EQ(fast_randn_position(), pos0 + 777);
    float after_advance = fast_randn05();
    fast_randn_advance(0u - 778);  // back to pos0, wrapping through zero if need be
    EXPECT_EQ(fast_randn_position(), pos0);
    for (int j = 0; j < 777; j++) fast_randn05();
    EXPECT_EQ(fast_randn05(), after_advance);
}

TEST(DitherPosition, WrapAroundKeepsTheCycle) {
    fast_randn_init();
    // The table repeats every 1024 draws, so positions that differ by a
    // multiple of it (through the unsigned wrap too) read the same value.
    for (unsigned p : {0u, 5u, 1023u, 4000000000u})
        for (unsigned j = 0; j < 64; j++) {
            ASSERT_EQ(fast_randn05_at(p + j), fast_randn05_at(p + j + 1024 * 7));
            ASSERT_EQ(fast_randn05_at(p + j), fast_randn05_at(p + j - 1024u * 4194304u));
        }
}
