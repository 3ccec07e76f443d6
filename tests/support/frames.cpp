#include "support/frames.h"


void describe_raw_frame(void* buffer, int w, int h) {
    raw_info_reset();
    raw_info.buffer = buffer;
    raw_info.width = w;
    raw_info.height = h;
    raw_info.pitch = 2 * w;
    raw_info.frame_size = raw_info.pitch * h;
}

void describe_raw_frame(void* buffer, int w, int h, int left, int top) {
    describe_raw_frame(buffer, w, h);
    raw_info.crop = {0, 0, w - left, h - top};
    raw_info.active_area = {top, left, h, w};
}

hand_frame::hand_frame(int w_, int h_, int left, int top) : data((size_t)w_ * (h_ + 1), 0), w(w_), h(h_) {
    describe_raw_frame(data.data(), w, h, left, top);
}

void hand_frame::fill(const std::function<int(int, int)>& f) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) data[(size_t)y * w + x] = (uint16_t)f(x, y);
}
