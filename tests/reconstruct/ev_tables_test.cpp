// EV tables, the 20-bit conversion and the full-resolution curve, checked
// against values worked out by hand and against their round-trip promises.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "support/frames.h"
#include "support/recording_sink.h"
#include "support/temp_folder.h"
#include "support/test_support.h"
#include "support/default_tables.h"

namespace {

// An independent reference for the tables, in 1/65536 EV: x = 3 gives log2(4) = 2 EV = 131072.
// Zero takes the second branch and gives 0. At x = -1023 the mirrored formula reaches -log2(1024)
// = -10 EV, so it meets the floor without a jump.
int32_t ev_of(double x_above_black) {
    // Reference EV of a value x 14-bit units above black, as the scale is
    // defined: log2(1 + x), mirrored below black, -10 EV floor.
    if (x_above_black > 0) return (int32_t)std::round(std::log2(1 + x_above_black) * 65536);
    if (x_above_black > -1023) return -(int32_t)std::round(std::log2(1 - x_above_black) * 65536);
    return -655360;
}

// Levels in 14-bit units; the tests multiply them by 64 to reach the 20-bit scale that indexes
// raw2ev.
struct levels_case {
    int black14, white14;
};

class EvTables : public ::testing::TestWithParam<levels_case> {};

TEST_P(EvTables, HandWorkedValuesAndBounds) {
    const int black20 = GetParam().black14 * 64, white20 = GetParam().white14 * 64;
    build_ev_tables(black20, white20);

    EXPECT_EQ(raw2ev[black20], 0);
    EXPECT_EQ(raw2ev[black20 + 64], 65536);            // one unit above black: 1 EV
    EXPECT_EQ(raw2ev[black20 + 3 * 64], 2 * 65536);    // log2(1 + 3)
    EXPECT_EQ(raw2ev[black20 - 3 * 64], -2 * 65536);   // mirrored below black
    EXPECT_EQ(raw2ev[black20 + 32], ev_of(0.5));
    // A black level below 1023 leaves no room for the floor: with black 128 the lowest entry is x
    // = -128, about -7 EV, so these checks are skipped.
    if (black20 - 1023 * 64 >= 0) {
        EXPECT_EQ(raw2ev[black20 - 1023 * 64], -655360);                 // x = -1023: floor
        EXPECT_EQ(raw2ev[black20 - 1023 * 64 + 1], ev_of(-1023 + 1 / 64.0));
        EXPECT_GT(raw2ev[black20 - 1023 * 64 + 1], -655360);
    }
    EXPECT_EQ(raw2ev[0], ev_of(-GetParam().black14));
    EXPECT_EQ(raw2ev[1048575], ev_of(1048575 / 64.0 - GetParam().black14));

    EXPECT_EQ(ev2raw[0], black20);
    EXPECT_EQ(ev2raw[65536], black20 + 64);
    EXPECT_EQ(ev2raw[2 * 65536], black20 + 3 * 64);
    EXPECT_EQ(ev2raw[-65536], black20 - 64);
    // Several raw values can share the floor EV, and the way back must then pick the lowest, 0.
    // ev2raw takes negative indices, so it points inside its table, not at its start.
    EXPECT_EQ(ev2raw[raw2ev[0]], 0);

    // Odd symmetry of raw2ev around black, and monotonic tables.
    for (int d = 1; d < 1023 * 64 && d <= black20; d += 7) ASSERT_EQ(raw2ev[black20 - d], -raw2ev[black20 + d]) << d;
    for (int i = 1; i < 1048576; i++) ASSERT_LE(raw2ev[i - 1], raw2ev[i]) << i;
    // Starts at the EV of raw 0, because with a low black level the entries further down match no
    // raw value.
    for (int e = raw2ev[0] + 1; e < 917504; e++) ASSERT_LE(ev2raw[e - 1], ev2raw[e]) << e;

    const int32_t white_ev = raw2ev[white20];
    for (int e = 0; e < 917504; e++) {
        ASSERT_GE(ev2raw[e], black20) << e;
        ASSERT_LE(ev2raw[e], 1048575) << e;
        // A clipped pixel must still read as clipped after a trip through EV, so no entry from the
        // white level's EV upwards may fall below white20.
        if (e >= white_ev) {
            ASSERT_GE(ev2raw[e], white20) << e;
        }
    }
    for (int e = -655360; e < 0; e++) {
        ASSERT_GE(ev2raw[e], 0) << e;
        ASSERT_LE(ev2raw[e], black20) << e;
    }
}

TEST_P(EvTables, RoundTrip) {
    const int black20 = GetParam().black14 * 64, white20 = GetParam().white14 * 64;
    build_ev_tables(black20, white20);
    const int32_t white_ev = raw2ev[white20];

    EXPECT_EQ(ev2raw[raw2ev[black20]], black20);
    EXPECT_EQ(ev2raw[raw2ev[black20 + 64]], black20 + 64);
    EXPECT_EQ(ev2raw[raw2ev[0]], 0);

    int worst = 0;
    for (int v = 0; v < 1048576; v++) {
        // Values at the floor all share -655360 and come back as 0, so they have no round trip to
        // measure.
        if (v - black20 <= -1023 * 64) continue;
        int back = ev2raw[raw2ev[v]];
        if (raw2ev[v] < white_ev || v >= white20) {
            worst = std::max(worst, std::abs(back - v));
        } else {
            // Values just below white that share its EV step are lifted to
            // the white level on purpose; they never come back below it.
            ASSERT_GE(back, white20) << v;
            ASSERT_LE(back - v, 16) << v;
        }
    }
    // EV steps are coarsest in raw terms at the top: 16256 units above black, one step spans 16257
    // * ln 2 / 65536 * 64, about 11 raw values. A result near the middle of its step is therefore
    // within 6.
    EXPECT_LE(worst, 6);
}

INSTANTIATE_TEST_SUITE_P(Levels, EvTables,
                         ::testing::Values(levels_case{2048, 15700}, levels_case{2048, 10000},
                                           levels_case{1024, 16383}, levels_case{128, 12000},
                                           levels_case{2047, 15000}));

// Sets side by side share what they built for the same levels, never a
// table still being built, and a table one set reads stays as it is when
// another set moves to other levels.
TEST(EvTableSets, SameLevelsShareOneTableAndOtherLevelsDoNotDisturbIt) {
    const int32_t black = 2048 * 64, white = 15000 * 64, other_black = 1024 * 64;
    ev_tables* a = ev_tables_new();
    ev_tables* b = ev_tables_new();
    ev_tables* c = ev_tables_new();
    ASSERT_TRUE(a && b && c);

    // While a builds, b cannot take its table: b builds one of its own.
    const double key[2] = {(double)black, (double)white};
    ASSERT_FALSE(ev_tables_acquire(a, ev_part_ev, key, 2));
    EXPECT_FALSE(ev_tables_acquire(b, ev_part_ev, key, 2));
    EXPECT_NE(a->raw2ev, b->raw2ev);
    ev_tables_free(b);
    ev_tables_free(a);

    // Once built, the next set reads it; built by a set, it holds the same
    // values as the first set's table.
    a = ev_tables_new();
    build_ev_tables(a, black, white);
    build_ev_tables(c, black, white);
    EXPECT_EQ(c->raw2ev, a->raw2ev);
    build_ev_tables(black, white);
    EXPECT_EQ(memcmp(a->raw2ev, raw2ev, sizeof(int32_t) * 1048576), 0);
    EXPECT_EQ(a->ev2raw[0], black);
    EXPECT_EQ(a->ev2raw[65536], black + 64);

    // c reads a's table; a moves to another black level and gets a table of
    // its own, c's stays as it was.
    ASSERT_EQ(c->raw2ev, a->raw2ev);
    const int32_t* read_by_c = c->raw2ev;
    build_ev_tables(a, other_black, white);
    EXPECT_NE(a->raw2ev, read_by_c);
    EXPECT_EQ(c->raw2ev, read_by_c);
    EXPECT_EQ(c->raw2ev[black], 0);
    EXPECT_EQ(c->raw2ev[black + 64], 65536);
    EXPECT_EQ(a->raw2ev[other_black], 0);
    EXPECT_EQ(a->ev2raw[0], other_black);

    // Alone with its table, a set rebuilds it in place.
    ev_tables_free(c);
    const int32_t* own = a->raw2ev;
    build_ev_tables(a, black, white);
    EXPECT_EQ(a->raw2ev, own);
    EXPECT_EQ(a->raw2ev[black], 0);

    // The curves are parts of their own, keyed by their own values.
    ev_tables* d = ev_tables_new();
    const double black14 = 2048;
    ASSERT_FALSE(ev_tables_acquire(a, ev_part_fullres, &black14, 1));
    a->fullres_curve[5] = 0.25;
    ev_tables_publish(a, ev_part_fullres);
    EXPECT_TRUE(ev_tables_acquire(d, ev_part_fullres, &black14, 1));
    EXPECT_EQ(d->fullres_curve[5], 0.25);
    EXPECT_FALSE(ev_tables_acquire(d, ev_part_mix, key, 2));
    ev_tables_free(d);
    ev_tables_free(a);
}

TEST(FullresCurve, ShapeAroundBlack) {
    const int black14 = 2048;
    stage_fixture c;
    build_fullres_curve(&c.ctx, black14);
    EXPECT_TRUE(c.record.scripts.empty());
    // The curve is indexed by the absolute 20-bit value, so black is added before scaling: at(16)
    // reads entry 2064 * 64.
    auto at = [&](double units_above_black) { return fullres_curve[(int)((black14 + units_above_black) * 64)]; };
    EXPECT_EQ(at(16), 0.0);
    EXPECT_EQ(at(256), 1.0);
    EXPECT_NEAR(at(64), 0.5, 1e-12);
    // With t = log2(units) - 4 the weight is (1 - cos(t * pi / 4)) / 2: 16 units give t = 0 and
    // weight 0, 64 give t = 2 and 0.5, 256 give t = 4 and 1.
    EXPECT_NEAR(at(32), (1 - std::cos(M_PI / 4)) / 2, 1e-12);  // t = 1
    EXPECT_EQ(at(1), 0.0);
    EXPECT_EQ(fullres_curve[0], 0.0);
    EXPECT_EQ(at(16383 - 2048), 1.0);
    EXPECT_EQ(fullres_curve[1048575], 1.0);
    for (int i = 1; i < 1048576; i++) ASSERT_LE(fullres_curve[i - 1], fullres_curve[i]) << i;
    // Written as a positive condition so that a NaN fails too.
    for (int i = 0; i < 1048576; i++) ASSERT_TRUE(fullres_curve[i] >= 0 && fullres_curve[i] <= 1) << i;
}

TEST(ConvertTo20Bit, ShiftsMasksAndKeepsTheSource) {
    const int w = 3, h = 2;
    uint16_t src[w * h] = {0, 1, 2048, 16383, 16384, 0xFFFF};
    raw_info_record raw;
    describe_raw_frame(&raw, src, w, h, 0, 0);
    convert_to_20bit(&raw);
    ASSERT_NE(raw.buffer, (void*)src);
    const int32_t* out = (const int32_t*)raw.buffer;
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 64);
    EXPECT_EQ(out[2], 2048 * 64);
    EXPECT_EQ(out[3], 16383 * 64);
    // 16384 * 64 is exactly bit 20, so the mask leaves 0.
    EXPECT_EQ(out[4], (16384 * 64) & 0xFFFFF);  // high bits lost
    EXPECT_EQ(out[5], (0xFFFF << 6) & 0xFFFFF);
    EXPECT_EQ(raw_get_pixel32(&raw, 2, 1), (0xFFFF << 6) & 0xFFFFF);
    // Pitch and frame size still count 2 bytes per pixel (6 and 12 here), although the new buffer
    // holds 4-byte samples.
    EXPECT_EQ(raw.pitch, 2 * w);
    EXPECT_EQ(raw.frame_size, 2 * w * h);
    EXPECT_EQ(src[3], 16383);
    free(raw.buffer);
}

// The plot script: exact text around the data, 65536 numbers per vector, and
// it runs in Octave without a display and leaves its PNG.
TEST(FullresCurvePlot, ScriptTextAndOctaveRun) {
    std::optional<scoped_temp_cwd> cwd(std::in_place, "evplot");
    std::string dir = cwd->dir;

    stage_fixture c;
    c.options.plot_fullres_curve = 1;
    build_fullres_curve(&c.ctx, 2048);
    // Copied because the next build overwrites the shared table; plotting must not change a single
    // bit of it.
    std::vector<double> with_plot(fullres_curve, fullres_curve + 1048576);
    c.options.plot_fullres_curve = 0;
    build_fullres_curve(&c.ctx, 2048);
    EXPECT_EQ(0, memcmp(with_plot.data(), fullres_curve, sizeof(double) * 1048576));

    cwd.reset();

    // Handed to Octave once, with --persist.
    EXPECT_EQ(c.record.scripts, std::vector<std::string>{"fullres-curve.m"});
    EXPECT_EQ(c.record.persist, std::vector<int>{1});
    std::string text = read_file(dir + "/fullres-curve.m");
    ASSERT_EQ(text.rfind("x = 0:65535; \nev = [", 0), 0u);
    const std::string tail = "];\nplot(ev, f);\nprint -dpng fullres-curve.png\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    size_t f_at = text.find("];\nf = [");
    ASSERT_NE(f_at, std::string::npos);
    // 20 is the length of the opening text checked above, and 8 that of the separator before the f
    // values.
    std::string ev_part = text.substr(20, f_at - 20);
    std::string f_part = text.substr(f_at + 8, text.size() - tail.size() - f_at - 8);
    // Each number is followed by one space, so counting spaces counts numbers.
    auto count_numbers = [](const std::string& s) {
        int n = 0;
        for (char c : s) n += c == ' ';
        return n;
    };
    EXPECT_EQ(count_numbers(ev_part), 65536);
    EXPECT_EQ(count_numbers(f_part), 65536);
    // 16-bit value 2048*4 + 256*4 is 256 units above black: log2 = 8, weight 1.
    EXPECT_EQ(f_part.substr(0, 9), "0.000000 ");
    // The leading space keeps -8.000000 from matching.
    EXPECT_NE(ev_part.find(" 8.000000 "), std::string::npos);

    // Skipping only here lets the text checks count on machines without Octave.
    if (!have_program("octave")) GTEST_SKIP() << "octave not installed";
    run_result r = run_program({"octave", "--no-gui", "--no-window-system", "-q", "fullres-curve.m"}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(file_exists(dir + "/fullres-curve.png")) << r.out << r.err;
}

}  // namespace
