#include "support/frames.h"


void describe_raw_frame(void* buffer, int w, int h) {
    raw_info_reset();
    raw_info_record reset = raw_info;
    set_frame_geometry(&raw_info, buffer, w, h, 0, 0);
    // Crop and active area as the reset leaves them.
    raw_info.crop = reset.crop;
    raw_info.active_area = reset.active_area;
}

void describe_raw_frame(void* buffer, int w, int h, int left, int top) {
    raw_info_reset();
    set_frame_geometry(&raw_info, buffer, w, h, left, top);
}

hand_frame::hand_frame(int w_, int h_, int left, int top) : data((size_t)w_ * (h_ + 1), 0), w(w_), h(h_) {
    describe_raw_frame(data.data(), w, h, left, top);
}

void hand_frame::fill(const std::function<int(int, int)>& f) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) data[(size_t)y * w + x] = (uint16_t)f(x, y);
}
