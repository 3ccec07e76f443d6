// Frames described in raw_info by hand, and the per-file analysis from the
// plausibility test to exposure matching, for the tests of the stages.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "raw/raw.h"

// Resets raw_info and points it at a w x h frame in buffer, 2 bytes per
// sample in the pitch as decoding leaves it (the 20-bit conversion keeps
// that pitch). Crop and active area stay as the reset leaves them.
void describe_raw_frame(void* buffer, int w, int h);

// The same with `left` masked columns and `top` masked rows: the active area
// starts there and the crop covers the rest.
void describe_raw_frame(void* buffer, int w, int h, int left, int top);

// A 14-bit frame as decoding leaves it: one spare row after the last, the
// record describing w x h samples with the given borders.
struct hand_frame {
    std::vector<uint16_t> data;
    int w, h;
    hand_frame(int w_, int h_, int left, int top);
    void fill(const std::function<int(int, int)>& f);
    uint16_t& at(int x, int y) { return data[(size_t)y * w + x]; }
    uint16_t at(int x, int y) const { return data[(size_t)y * w + x]; }
};

// What the analysis left behind. The caller frees working and the stage
// images.
struct analysis_run {
    int rggb = -1;                  // identify_rggb_or_gbrg's answer, -1 before it ran
    uint16_t* samples16 = nullptr;  // raw_info buffer right before the 20-bit conversion
    int32_t* working = nullptr;     // 20-bit working buffer, null when the conversion did not run
};

struct analysis_options {
    int report_failure = 0;  // print "ISO blending didn't work" where the driver does
    int alloc_stages = 1;    // allocate the stage images before the curve, as the driver does
};

// The per-file steps from the plausibility test to exposure matching, in the
// driver's order, on the frame raw_info describes; stops at the first step
// that rejects the frame. Returns 1 when exposure matching accepted it.
int run_analysis_to_matching(analysis_run* r, const analysis_options& o = {});
