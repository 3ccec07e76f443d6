/*
 * Builds raw records over 16-bit sample buffers and checks them field by field; both describe
 * functions reset the record first, then lay the geometry over it.
 */
#include "support/frames.h"

#include <gtest/gtest.h>

void describe_raw_frame(raw_info_record* rec, void* buffer, int w, int h) {
    raw_info_reset(rec);
    // Keeps the state straight after the reset, so two of its fields can be put back once the
    // geometry call has run.
    raw_info_record reset = *rec;
    set_frame_geometry(rec, buffer, w, h, 0, 0);
    // Crop and active area as the reset leaves them.
    rec->crop = reset.crop;
    rec->active_area = reset.active_area;
}

void describe_raw_frame(raw_info_record* rec, void* buffer, int w, int h, int left, int top) {
    raw_info_reset(rec);
    set_frame_geometry(rec, buffer, w, h, left, top);
}

// The zero-filled vector holds w * (h + 1) samples: a 4 x 3 frame has 16, the last 4 being the
// spare row. Resizing data would leave rec pointing at the old storage.
hand_frame::hand_frame(int w_, int h_, int left, int top, raw_info_record* rec)
    : data((size_t)w_ * (h_ + 1), 0), w(w_), h(h_) {
    describe_raw_frame(rec, data.data(), w, h, left, top);
}

void hand_frame::fill(const std::function<int(int, int)>& f) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) data[(size_t)y * w + x] = (uint16_t)f(x, y);
}

void expect_decoded_record(const raw_info_record& rec, const void* buffer, int w, int h, int left, int top) {
    EXPECT_EQ(rec.buffer, buffer);
    EXPECT_EQ(rec.width, w);
    EXPECT_EQ(rec.height, h);
    EXPECT_EQ(rec.pitch, 2 * w);
    EXPECT_EQ(rec.frame_size, 2 * w * h);
    EXPECT_EQ(rec.black_level, 2048);
    EXPECT_EQ(rec.white_level, 15000);
    EXPECT_EQ(rec.active_area.y1, top);
    EXPECT_EQ(rec.active_area.x1, left);
    EXPECT_EQ(rec.active_area.y2, h);
    EXPECT_EQ(rec.active_area.x2, w);
    EXPECT_EQ(rec.crop.x, 0);
    EXPECT_EQ(rec.crop.y, 0);
    EXPECT_EQ(rec.crop.width, w - left);
    EXPECT_EQ(rec.crop.height, h - top);
}
