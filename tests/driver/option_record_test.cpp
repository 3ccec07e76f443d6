// The option parser on records: each option lands in its own field of the
// record handed in (and nowhere else), the shortcuts and implied settings
// follow, and the listing and the soft-film check read the record given.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "driver/options.h"

namespace {

// Prepends a program name, because parse_options takes a main-style count and array, and starts
// from a default-constructed record. Fields that no argument touches therefore keep their
// defaults, and the expected records below are built from the same starting point.
options_record parsed(std::vector<const char*> args) {
    std::vector<char*> argv = {(char*)"lumaweave"};
    for (const char* a : args) argv.push_back((char*)a);
    options_record o;
    parse_options((int)argv.size(), argv.data(), &o);
    return o;
}

// Every field is 32 bits wide: the records compare as bytes.
bool same(const options_record& a, const options_record& b) { return memcmp(&a, &b, sizeof a) == 0; }

// The member pointer lets one table drive switches that write different fields. Its type admits
// only int32_t fields, so the float settings, soft_film_ev and custom_wb, are checked in the next
// test.
struct switch_case {
    const char* arg;
    int32_t options_record::*field;
    int32_t value;
};

// Each switch is parsed alone and the whole record compared, so a stray write to another field
// fails as surely as a missing one.
TEST(OptionRecord, EachSwitchSetsItsOwnField) {
    // A row proves something only while its value differs from the field's default; otherwise an
    // ignored switch would pass too.
    const switch_case cases[] = {
        {"--mean23", &options_record::interp_method, 1},
        {"--cs3x3", &options_record::chroma_smooth_method, 3},
        {"--cs5x5", &options_record::chroma_smooth_method, 5},
        {"--no-cs", &options_record::chroma_smooth_method, 0},
        {"--really-bad-pix", &options_record::fix_bad_pixels, 2},
        {"--no-bad-pix", &options_record::fix_bad_pixels, 0},
        {"--black-bad-pix", &options_record::debug_bad_pixels, 1},
        {"--wb=graymed", &options_record::gray_wb, 1},
        {"--no-stripe-fix", &options_record::use_stripe_fix, 0},
        {"--same-levels", &options_record::same_levels, 1},
        {"--compress", &options_record::compress, 1},
        {"--compress-lossy", &options_record::compress, 2},
        {"--skip-existing", &options_record::skip_existing, 1},
        {"--embed-original", &options_record::embed_original, 1},
        {"--embed-original-copy", &options_record::embed_original, 2},
        {"--debug-blend", &options_record::debug_blend, 1},
        {"--debug-black", &options_record::debug_black, 1},
        {"--debug-amaze", &options_record::debug_amaze, 1},
        {"--debug-edge", &options_record::debug_edge, 1},
        {"--debug-alias", &options_record::debug_alias, 1},
        {"--debug-rggb", &options_record::debug_rggb, 1},
        {"--debug-bddb", &options_record::debug_bddb, 1},
        {"--debug-wb", &options_record::debug_wb, 1},
        {"--iso-curve", &options_record::plot_iso_curve, 1},
        {"--mix-curve", &options_record::plot_mix_curve, 1},
        {"--fullres-curve", &options_record::plot_fullres_curve, 1},
    };
    for (const switch_case& c : cases) {
        options_record expected;
        // Member access binds tighter than .*, so this reads as expected.*(c.field): for --cs5x5
        // it puts 5 into chroma_smooth_method.
        expected.*c.field = c.value;
        EXPECT_TRUE(same(parsed({c.arg}), expected)) << c.arg;
    }
    // Hidden options put the default back after its opposite.
    EXPECT_TRUE(same(parsed({"--no-alias-map", "--alias-map", "--no-fullres", "--fullres", "--no-stripe-fix",
                             "--stripe-fix", "--no-bad-pix", "--bad-pix", "--mean23", "--amaze-edge", "--no-cs",
                             "--cs2x2"}),
                     options_record{}));
}

TEST(OptionRecord, ShortcutsAndImpliedSettings) {
    options_record fast;
    fast.interp_method = 1;
    fast.chroma_smooth_method = 0;
    fast.use_alias_map = 0;
    fast.use_fullres = 0;
    fast.use_stripe_fix = 0;
    fast.fix_bad_pixels = 0;
    EXPECT_TRUE(same(parsed({"--fast"}), fast));
    // A later switch still applies on top of the shortcut.
    fast.chroma_smooth_method = 3;
    // The record still holds the other five --fast settings; only chroma smoothing goes from 0 to
    // 3.
    EXPECT_TRUE(same(parsed({"--fast", "--cs3x3"}), fast));

    // No full-resolution image, no alias map, whatever the order.
    options_record no_fullres;
    no_fullres.use_fullres = 0;
    no_fullres.use_alias_map = 0;
    EXPECT_TRUE(same(parsed({"--no-fullres"}), no_fullres));
    // Here --alias-map comes last and would win if options were simply applied left to right, yet
    // use_alias_map must still end at 0.
    EXPECT_TRUE(same(parsed({"--no-fullres", "--alias-map"}), no_fullres));

    // Choosing the file's white balance has to clear gray_wb as well as set exif_wb, since the
    // modes live in separate fields.
    options_record exif;
    exif.exif_wb = 1;
    exif.gray_wb = 0;
    EXPECT_TRUE(same(parsed({"--wb=exif"}), exif));

    // 1.5, 1 and 3.25 are exact in binary floating point, so rounding cannot upset the byte
    // comparison.
    options_record custom;
    custom.gray_wb = 0;
    custom.custom_wb[0] = 1.5f;
    custom.custom_wb[1] = 1.0f;
    custom.custom_wb[2] = 3.25f;
    EXPECT_TRUE(same(parsed({"--wb=1.5,1,3.25"}), custom));

    options_record soft;
    soft.soft_film_ev = 2.5f;
    EXPECT_TRUE(same(parsed({"--soft-film=2.5"}), soft));
    // Plain file names must leave every setting at its default.
    EXPECT_TRUE(same(parsed({"IMG_0001.CR2", "other.DNG"}), options_record{}));
}

// Changing interp_method after parsing separates the record from the command line: --mean23 can be
// listed only if the listing reads the record.
TEST(OptionRecord, ListingAndSoftFilmCheckReadTheRecordGiven) {
    options_record o = parsed({"--wb=3,1,2"});
    o.interp_method = 1;  // as a test may set it after parsing
    testing::internal::CaptureStdout();
    print_active_options(&o);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Active options:\n", 0), 0u);
    // The leading newline ties the match to the start of a line, and the name is padded to 16
    // columns: 8 characters plus 8 spaces.
    EXPECT_NE(out.find("\n--mean23        : "), std::string::npos) << out;
    EXPECT_EQ(out.find("\n--amaze-edge    : "), std::string::npos) << out;
    EXPECT_NE(out.find("\n--wb=3,1,2      : "), std::string::npos) << out;
    EXPECT_EQ(out.find("\n--wb=graymax"), std::string::npos) << out;

    // The limit of 14 is itself accepted and negative values pass. NAN needs its own row because
    // it compares false with everything, so a bare "greater than 14" test would let it through.
    struct {
        float ev;
        int bad;
    } cases[] = {{0, 0}, {-3, 0}, {14, 0}, {14.001f, 1}, {NAN, 1}, {INFINITY, 1}};
    for (auto c : cases) {
        options_record s;
        s.soft_film_ev = c.ev;
        testing::internal::CaptureStdout();
        // The capture ends before the next round begins, as googletest allows one stdout capture
        // at a time.
        int bad = validate_soft_film(&s);
        std::string msg = testing::internal::GetCapturedStdout();
        EXPECT_EQ(bad, c.bad) << c.ev;
        // A rejected value must print a message and an accepted one must print nothing.
        EXPECT_EQ(msg.empty(), !c.bad) << c.ev;
    }
}

}  // namespace
