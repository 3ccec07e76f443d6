// The picture inside the masked borders, and where a neighbourhood that
// reaches past its edge reads instead: the nearest rows (columns) of the same
// colour and exposure inside it, mirrored. Rows repeat every four (two
// exposures in pairs, two colours), columns every two (colour).
#pragma once

#include "core/frame.h"

// Rows top .. bottom - 1 and columns left .. right - 1 of the working buffer.
// known is false for a frame that names no picture (stages built by hand):
// the bounds are then the whole buffer and the stages treat its edges as
// they always did.
struct picture_bounds {
    int top, left, bottom, right;
    bool known;
};

// The frame's picture, clamped into the buffer.
inline picture_bounds picture_of(const frame_state* frame) {
    const int w = frame->raw.width, h = frame->raw.height;
    const raw_active_area& a = frame->picture;
    picture_bounds p = {0, 0, h, w, false};
    if (a.y2 > a.y1 && a.x2 > a.x1) {
        p.known = true;
        p.top = a.y1 < 0 ? 0 : a.y1;
        p.left = a.x1 < 0 ? 0 : a.x1;
        p.bottom = a.y2 > h ? h : a.y2;
        p.right = a.x2 > w ? w : a.x2;
    }
    return p;
}

inline bool in_picture(const picture_bounds& p, int x, int y) {
    return x >= p.left && x < p.right && y >= p.top && y < p.bottom;
}

// True for a picture sample within `rows` rows or `cols` columns of the
// picture's edges: where a neighbourhood of that reach leaves the picture.
inline bool near_picture_edge(const picture_bounds& p, int x, int y, int rows, int cols) {
    return in_picture(p, x, y) &&
           (y < p.top + rows || y >= p.bottom - rows || x < p.left + cols || x >= p.right - cols);
}

// Index i of a line of samples [lo, hi) whose phase repeats every `period`
// (a power of two), mirrored at the ends within its phase: the first missing
// sample of a phase takes the first present one of that phase, the next the
// next one. Indices inside are unchanged; a line too short to mirror into
// keeps the index.
inline int mirror_index(int i, int lo, int hi, int period) {
    const int mask = period - 1;
    int m = i;
    if (i < lo) {
        int first = lo + ((i - lo) & mask);
        m = 2 * first - period - i;
    } else if (i >= hi) {
        int last = hi - 1 - ((hi - 1 - i) & mask);
        m = 2 * last + period - i;
    }
    return m >= lo && m < hi ? m : i;
}

inline int picture_row(const picture_bounds& p, int y) { return mirror_index(y, p.top, p.bottom, 4); }
inline int picture_col(const picture_bounds& p, int x) { return mirror_index(x, p.left, p.right, 2); }

// Where the neighbourhood of one sample may read: the picture for a sample of
// the picture; for a sample of the masked border its own band of the border
// (the rows above or below the picture, or else the columns left or right
// of it), so that the border takes nothing from the picture either.
struct area_span {
    int row_lo, row_hi, col_lo, col_hi;
};

inline area_span area_of(const picture_bounds& p, int w, int h, int x, int y) {
    if (in_picture(p, x, y)) return {p.top, p.bottom, p.left, p.right};
    if (y < p.top) return {0, p.top, 0, w};
    if (y >= p.bottom) return {p.bottom, h, 0, w};
    if (x < p.left) return {0, h, 0, p.left};
    return {0, h, p.right, w};
}

// Row r and column c of a neighbour, mirrored into the span and kept inside
// the h x w buffer.
inline int area_row(const area_span& a, int h, int r) {
    r = mirror_index(r, a.row_lo, a.row_hi, 4);
    return r < 0 ? 0 : (r > h - 1 ? h - 1 : r);
}
inline int area_col(const area_span& a, int w, int c) {
    c = mirror_index(c, a.col_lo, a.col_hi, 2);
    return c < 0 ? 0 : (c > w - 1 ? w - 1 : c);
}

// True for a border sample within `rows` rows or `cols` columns of the
// picture: where a neighbourhood of that reach meets the picture.
inline bool near_picture_outside(const picture_bounds& p, int x, int y, int rows, int cols) {
    return !in_picture(p, x, y) && x >= p.left - cols && x < p.right + cols && y >= p.top - rows &&
           y < p.bottom + rows;
}

// Calls fn(x) for every sample of row y within `reach` rows or columns of the
// picture's edges, on either side (for a known picture; nothing otherwise).
template <class Fn>
inline void for_each_near_picture_edge(const picture_bounds& p, int w, int y, int reach, Fn fn) {
    if (!p.known || y < p.top - reach || y >= p.bottom + reach) return;
    if (y < p.top + reach || y >= p.bottom - reach) {
        for (int x = p.left - reach < 0 ? 0 : p.left - reach; x < p.right + reach && x < w; x++) fn(x);
        return;
    }
    int a0 = p.left - reach < 0 ? 0 : p.left - reach, a1 = p.left + reach < w ? p.left + reach : w;
    int b0 = p.right - reach > a1 ? p.right - reach : a1, b1 = p.right + reach < w ? p.right + reach : w;
    for (int x = a0; x < a1; x++) fn(x);
    for (int x = b0; x < b1; x++) fn(x);
}
