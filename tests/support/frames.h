// Frames described in a raw record by hand, for the tests of the stages. (The
// per-file stage sequence itself is analyse_frame and friends in
// driver/convert.h.)
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "raw/raw.h"

// Resets rec and points it at a w x h frame in buffer, 2 bytes per sample in
// the pitch as decoding leaves it (the 20-bit conversion keeps that pitch).
// Crop and active area stay as the reset leaves them.
void describe_raw_frame(raw_info_record* rec, void* buffer, int w, int h);

// The same with `left` masked columns and `top` masked rows: the active area
// starts there and the crop covers the rest.
void describe_raw_frame(raw_info_record* rec, void* buffer, int w, int h, int left, int top);

// A 14-bit frame as decoding leaves it: one spare row after the last, the
// record describing w x h samples with the given borders.
struct hand_frame {
    std::vector<uint16_t> data;
    int w, h;
    // Described in rec.
    hand_frame(int w_, int h_, int left, int top, raw_info_record* rec);
    void fill(const std::function<int(int, int)>& f);
    uint16_t& at(int x, int y) { return data[(size_t)y * w + x]; }
    uint16_t at(int x, int y) const { return data[(size_t)y * w + x]; }
};

// Checks that rec describes a frame as decoding leaves it: buffer, w x h
// samples of 2 bytes (pitch 2w, frame size 2wh), levels 2048 / 15000, the
// active area from (left, top) to the frame's end and the crop covering it.
void expect_decoded_record(const raw_info_record& rec, const void* buffer, int w, int h, int left, int top);
