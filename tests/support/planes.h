// Float planes with row pointers, as the demosaic takes its input and
// outputs: h rows by w columns, row-major.
#pragma once
#include <cstddef>
#include <vector>

struct plane {
    int w = 0, h = 0;
    std::vector<float> data;
    std::vector<float*> rows;
    plane(int w_, int h_, float fill) : w(w_), h(h_), data((size_t)w_ * h_, fill), rows(h_) {
        for (int y = 0; y < h; y++) rows[y] = data.data() + (size_t)y * w;
    }
    float& at(int x, int y) { return data[(size_t)y * w + x]; }
    float at(int x, int y) const { return data[(size_t)y * w + x]; }
};
