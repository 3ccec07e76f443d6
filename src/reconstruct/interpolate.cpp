// Interpolation of the missing exposure: mean23 and the demosaic-guided
// edge-directed method, the border fill and the edge diagnostics.
#include "reconstruct/interpolate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>
#include <unistd.h>

#include "core/image_memory.h"
#include "core/parallel.h"
#include "core/report.h"
#include "core/stage_context.h"
#include "raw/raw.h"
#include "reconstruct/amaze.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/picture.h"

namespace {

const int32_t max20 = 0xFFFFF;
const int32_t ev_min = -10 * 65536;
const int32_t ev_max = 14 * 65536 - 1;

// Four sample points (dx, dy) per direction; the row offset is s * dy, so
// the points lie on the other-exposure rows at 2s, s, -2s and -3s.
const int direction_points[11][4][2] = {
    {{-4, 2}, {-2, 1}, {4, -2}, {6, -3}},   {{-3, 2}, {-1, 1}, {3, -2}, {4, -3}},
    {{-2, 2}, {-1, 1}, {2, -2}, {3, -3}},   {{-1, 2}, {-1, 1}, {1, -2}, {2, -3}},
    {{-1, 2}, {0, 1}, {1, -2}, {1, -3}},    {{0, 2}, {0, 1}, {0, -2}, {0, -3}},
    {{1, 2}, {0, 1}, {-1, -2}, {-1, -3}},   {{1, 2}, {1, 1}, {-1, -2}, {-2, -3}},
    {{2, 2}, {1, 1}, {-2, -2}, {-3, -3}},   {{3, 2}, {1, 1}, {-3, -2}, {-4, -3}},
    {{4, 2}, {2, 1}, {-4, -2}, {-6, -3}},
};

const int vertical = 5;

// Rows at the picture's first and last rows, around rows without a plane row
// of their own, and columns beside a masked border, where the demosaic guide
// is not trusted.
const int demosaic_edge_rows = 4;
// Columns of the masked border beside the picture that the demosaic mixes
// with it.
const int demosaic_edge_cols = 8;

// Rows per chunk of the row loops: small frames still split across workers.
const int row_grain = 16;
// Samples whose table reads are gathered in one short loop.
const int table_read_stretch = 512;

inline int32_t clamp20(int32_t v) { return v < 0 ? 0 : (v > max20 ? max20 : v); }

// EV of a working value; the working image holds 20-bit values, the clamp
// only keeps the table read inside the table.
inline int32_t ev_of(const ev_tables& t, int32_t v) { return t.raw2ev[clamp20(v)]; }

// 20-bit value of an EV. With a black level of 0 the EV of the largest
// 20-bit value is one step past the table's end, hence the clamp.
inline int32_t raw_of(const ev_tables& t, int32_t e) { return t.ev2raw[e < ev_min ? ev_min : (e > ev_max ? ev_max : e)]; }

inline const int32_t* working(const frame_state* f) { return (const int32_t*)f->raw.buffer; }

// Own image (the row's exposure) and other image of row y.
inline void row_images(const frame_state* f, int y, int32_t** own, int32_t** other) {
    if (f->is_bright[y & 3]) {
        *own = f->images.bright;
        *other = f->images.dark;
    } else {
        *own = f->images.dark;
        *other = f->images.bright;
    }
}

// Clip level of the rows the estimate for row y comes from.
inline int32_t source_clip(const frame_state* f, int y) {
    return f->is_bright[y & 3] ? f->raw.white_level : f->levels.bright_clip;
}

// One block for the whole plane, zeroed on the workers; row r starts at
// p[r], and p[0] is the block.
float** alloc_plane(int rows, int cols) {
    float** p = (float**)malloc_or_die(sizeof(float*) * (rows > 0 ? rows : 1));
    p[0] = nullptr;
    if (rows <= 0) return p;
    size_t width = cols > 0 ? (size_t)cols : 1;
    float* block = (float*)image_alloc_zeroed((size_t)rows * width * sizeof(float));
    for (int r = 0; r < rows; r++) p[r] = block + (size_t)r * width;
    return p;
}

void free_plane(float** p, int rows) {
    if (!p) return;
    if (rows > 0) image_free(p[0]);
    free(p);
}

// Plane value to a 20-bit integer: truncated, clamped; NaN and values an int
// cannot hold become 0.
inline int32_t plane_to_int(float v) {
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;
    return clamp20((int32_t)v);
}

// Diagnostics are built in the dark image: it is still zero here, at least
// as large as the 16-bit frame, and is not needed afterwards because every
// diagnostic path ends the program.
uint16_t* debug_buffer(const frame_state* f) { return (uint16_t*)f->images.dark; }

// The frame's record over the debug buffer; the record itself is untouched.
void save_debug_image(stage_context* ctx, const char* name) {
    raw_info_record shown = ctx->frame->raw;
    shown.buffer = debug_buffer(ctx->frame);
    ctx->diagnostics->save_debug_dng(ctx->diagnostics->self, name, &shown);
}

// Plane rows into the debug buffer as 16-bit values (value / 16), columns
// x0 .. x1 - 1 of each of the h plane rows; the columns outside are zeroed so
// that an image never shows what the previous one left there.
void plane_to_debug(const frame_state* f, float** plane, int w, int h, int x0, int x1) {
    uint16_t* dbg = debug_buffer(f);
    for (int r = 0; r < h; r++)
        for (int x = 0; x < w; x++)
            dbg[(size_t)r * w + x] = x >= x0 && x < x1 ? (uint16_t)((int32_t)plane[r][x] / 16) : 0;
}

inline float clamp_plane_value(float v) {
    if (!(v < 1048575.0f)) return 1048575.0f;  // also catches NaN
    if (v <= 0.0f) return 0.0f;
    return v;
}

void edge_diagnostics(stage_context* ctx, int32_t* guide, const uint8_t* dirs, int w, int h) {
    const frame_state* f = ctx->frame;
    diagnostics_sink* diagnostics = ctx->diagnostics;
    int32_t black20 = f->raw.black_level;
    // Mark a sparse grid of bright-row pixels and the four points of their
    // direction, so the chosen directions show as lines of dots.
    int y = 4;
    for (;;) {
        while (y < h - 5 && !f->is_bright[y & 3]) y++;
        if (y >= h - 5) break;
        int s = other_row_step(f->is_bright, y);
        for (int x = 4; x < w - 4; x += 10) {
            int d = dirs[(size_t)y * w + x];
            guide[(size_t)y * w + x] = black20;
            for (int i = 0; i < 4; i++) {
                ptrdiff_t k = (ptrdiff_t)(y + s * direction_points[d][i][1]) * w + x + direction_points[d][i][0];
                guide[k] = black20;
            }
        }
        y += 10;
    }

    uint16_t* dbg = debug_buffer(f);
    for (int r = 0; r < h; r++)
        for (int x = 2; x < w - 2; x++) dbg[(size_t)r * w + x] = (uint16_t)(guide[(size_t)r * w + x] / 16);
    save_debug_image(ctx, "edges.dng");
    diagnostics->view_with_dcraw(diagnostics->self, "edges.dng");

    for (int r = 0; r < h; r++)
        for (int x = 2; x < w - 2; x++) {
            int d = dirs[(size_t)r * w + x];
            if (r & 1) d = 10 - d;
            dbg[(size_t)r * w + x] = (uint16_t)(raw_of(frame_tables(f), d * 65536) / 16);
        }
    save_debug_image(ctx, "edge-map.dng");
    diagnostics->view_with_dcraw(diagnostics->self, "edge-map.dng");
    diagnostics->debug_exit(diagnostics->self);
}

// The mean23 estimate (EV) of the other exposure at (x, y): the two
// same-colour samples two rows up and down (red, blue), or the two diagonal
// greens of the nearest other-exposure row and the green straight across on
// the far one. row(r) and col(c) say where a neighbour's row and column are
// read.
template <class Row, class Col>
inline int32_t mean23_ev(const ev_tables& tables, const int32_t* raw, int w, int x, int y, int s, int32_t t, Row row, Col col) {
    auto at = [&](int c, int r) { return ev_of(tables, raw[(size_t)row(r) * w + col(c)]); };
    if (((x ^ y) & 1) == 0) {
        int32_t a = at(x, y - 2), b = at(x, y + 2);
        return (a >= t || b >= t) ? t : (a + b) / 2;
    }
    int32_t p = at(x - 1, y + s), q = at(x + 1, y + s), r = at(x, y - 2 * s);
    int32_t m = (p + q + r) / 3;
    return (p < t && q < t && r < t) ? m : (m > t ? m : t);
}

// How far a neighbourhood reaches: rows and columns from the picture's
// edges on the picture's side and on the border's side.
struct edge_reach {
    int rows, cols, border_rows, border_cols;
};

// The samples next to the picture's edges, on both sides, estimated again
// with every neighbour taken from the sample's own side, mirrored: the masked
// border is no picture, the picture is no border, and past the frame's end
// there is nothing. Also the picture samples the interpolation loops leave to
// the border fill, and the picture rows more_rows names (optional, one flag
// per row). estimate(x, y, s, row, col, picture) gives the EV of the other
// exposure, reading row row(r) for row r and column col(c) for column c.
template <class Estimate>
void redo_area_edges(frame_state* frame, edge_reach reach, Estimate estimate, const uint8_t* more_rows = nullptr) {
    const picture_bounds pic = picture_of(frame);
    if (!pic.known) return;
    const int w = frame->raw.width, h = frame->raw.height;
    const int32_t* raw = working(frame);
    const ev_tables& tables = frame_tables(frame);
    const int row_reach = reach.rows > reach.border_rows ? reach.rows : reach.border_rows;
    const int col_reach = reach.cols > reach.border_cols ? reach.cols : reach.border_cols;
    parallel_for(0, h, row_grain, [&](int lo, int hi, int) {
        for (int y = lo; y < hi; y++) {
            int32_t *own, *other;
            row_images(frame, y, &own, &other);
            const int s = other_row_step(frame->is_bright, y);
            // Away from the picture's top and bottom only the columns near
            // its sides and the frame's can be redone.
            bool whole_row = y <= 2 || y >= h - 4 || (more_rows && more_rows[y]) || y < pic.top + row_reach ||
                             y >= pic.bottom - row_reach;
            auto redo = [&](int x) {
                bool picture = in_picture(pic, x, y);
                bool left_to_fill = y <= 2 || y >= h - 4 || x <= 1 || x >= w - 3;
                bool wanted = picture ? left_to_fill || (more_rows && more_rows[y]) ||
                                            near_picture_edge(pic, x, y, reach.rows, reach.cols)
                                      : !left_to_fill && near_picture_outside(pic, x, y, reach.border_rows,
                                                                              reach.border_cols);
                if (!wanted) return;
                const area_span a = area_of(pic, w, h, x, y);
                auto row = [&](int r) { return area_row(a, h, r); };
                auto col = [&](int c) { return area_col(a, w, c); };
                size_t i = (size_t)y * w + x;
                other[i] = raw_of(tables, estimate(x, y, s, row, col, picture));
                own[i] = raw[i];
            };
            if (whole_row) {
                for (int x = 0; x < w; x++) redo(x);
                continue;
            }
            // The frame's first two and last three columns, and the columns
            // around the picture's sides, each once.
            std::pair<int, int> ranges[4] = {{0, 2},
                                             {pic.left - col_reach, pic.left + col_reach},
                                             {pic.right - col_reach, pic.right + col_reach},
                                             {w - 3, w}};
            std::sort(ranges, ranges + 4);
            int done = 0;
            for (auto& range : ranges) {
                int from = range.first > done ? range.first : done, to = range.second < w ? range.second : w;
                for (int x = from; x < to; x++) redo(x);
                if (to > done) done = to;
            }
        }
    });
}

}  // namespace

int other_row_step(const int32_t is_bright[4], int y) { return is_bright[(y + 1) & 3] != is_bright[y & 3] ? 1 : -1; }

void interpolate_mean23(frame_state* frame) {
    report_printf("Interpolation   : mean23\n");
    const int h = frame->raw.height;
    // Each row writes only its own row of both images.
    parallel_for(2, h - 2, row_grain, [frame](int lo, int hi, int) {
    // Locals, not captures: the stores below could otherwise alias them.
    const int w = frame->raw.width;
    const int32_t* raw = working(frame);
    const ev_tables& tables = frame_tables(frame);
    for (int y = lo; y < hi; y++) {
        int32_t *own, *other;
        row_images(frame, y, &own, &other);
        const int s = other_row_step(frame->is_bright, y);
        const int32_t t = ev_of(tables, source_clip(frame, y));
        auto same = [](int i) { return i; };
        for (int x = 2; x < w - 3; x += 2)
            for (int xx = x; xx <= x + 1; xx++) {
                int32_t e = mean23_ev(tables, raw, w, xx, y, s, t, same, same);
                size_t i = (size_t)y * w + xx;
                other[i] = raw_of(tables, e);
                own[i] = raw[i];
            }
    }
    });
    fill_interpolation_borders(frame);
    const int w = frame->raw.width;
    const int32_t* raw = working(frame);
    const ev_tables& tables = frame_tables(frame);
    redo_area_edges(frame, {2, 1, 2, 1}, [&](int x, int y, int s, auto row, auto col, bool) {
        return mean23_ev(tables, raw, w, x, y, s, ev_of(tables, source_clip(frame, y)), row, col);
    });
}

void split_into_half_mosaics(const frame_state* frame, float** input, int32_t* row_map) {
    const int w = frame->raw.width, h = frame->raw.height;
    const int32_t black20 = frame->raw.black_level;
    const int32_t* raw = working(frame);
    const int32_t* is_bright = frame->is_bright;
    // The row assignment first, in order: where the halves overlap, the row
    // packed last owns the plane row. The copies then run per plane row.
    int32_t* source = (int32_t*)malloc_or_die(sizeof(int32_t) * (h > 0 ? h : 1));
    for (int r = 0; r < h; r++) source[r] = -1;
    for (int pass = 0; pass < 2; pass++) {
        const int want_bright = pass;
        int first = -1;
        for (int y = 0; y < 4 && y < h; y++)
            if (is_bright[y] == want_bright) {
                first = y;
                break;
            }
        if (first < 0) continue;
        int packed = pass == 0 ? first : (h / 4) * 2 + first;
        for (int y = 0; y < h; y++) {
            if (is_bright[y & 3] != want_bright) continue;
            if (packed >= h) break;
            row_map[y] = packed;
            source[packed] = y;
            packed++;
        }
    }
    parallel_for(0, h, row_grain, [&](int lo, int hi, int) {
        for (int r = lo; r < hi; r++) {
            const int y = source[r];
            if (y < 0) continue;
            const int32_t* src = raw + (size_t)y * w;
            float* dst = input[r];
            for (int x = 0; x < w; x++) {
                int32_t v = src[x];
                if ((x ^ y) & 1) v = (v - black20) / 2 + black20;
                dst[x] = (float)v;
            }
        }
    });
    free(source);
}

// The direction search at (x, y): ev_at(r, c) is the EV of the guide at row
// r and column c (c may lie outside the row; see the callers).
template <class EvAt>
static int search_direction(int x, int y, int s, EvAt ev_at) {
    int best = vertical;
    int32_t best_cost = 2147483647;
    for (int d = 0; d <= 10; d++) {
        int32_t cost = 0;
        for (int k = -5; k <= 5; k++) {
            int32_t e[4];
            for (int i = 0; i < 4; i++)
                e[i] = ev_at(y + s * direction_points[d][i][1], x + direction_points[d][i][0] + k);
            cost += abs(e[0] - e[1]) + abs(e[1] - e[2]) + abs(e[2] - e[3]);
        }
        cost += abs(d - vertical) * 8192;
        if (cost < best_cost) {
            best_cost = cost;
            best = d;
        }
    }
    return best;
}

int find_edge_direction(const int32_t* guide, int w, int x, int y, int s, const ev_tables* tables) {
    const int32_t* const raw2ev = (tables ? tables : default_ev_tables())->raw2ev;
    // Addressed flat: a column past a row's end continues on the next row.
    return search_direction(x, y, s, [&](int r, int c) { return raw2ev[guide[(ptrdiff_t)r * w + c]]; });
}

// Row form of the direction search. The cost of direction d at x is a sum
// over the eleven columns x - 5 .. x + 5 of one term per column: for each
// direction the row's terms are formed once, each column's cost is its
// window's sum, and the running best keeps the first least cost, as the
// search does. `best[x]` is then its direction for x in 5 .. w - 6. Sums
// wrap at 32 bits as a 32-bit cost does (whole numbers: the vector form
// gives exactly the scalar one's results). The guide is addressed flat,
// exactly as in the search above. `scratch` holds 2 * w values.
__attribute__((always_inline)) static inline void best_directions_row_body(const int32_t* guide_ev, int w, int y,
                                                                          int s, uint32_t* scratch, uint8_t* best) {
    uint32_t* const term = scratch;
    uint32_t* const best_cost = scratch + w;
    for (int x = 0; x < w; x++) {
        best_cost[x] = 2147483647u;
        best[x] = vertical;
    }
    for (int d = 0; d <= 10; d++) {
        const int32_t* p[4];
        for (int i = 0; i < 4; i++)
            p[i] = guide_ev + (ptrdiff_t)(y + s * direction_points[d][i][1]) * w + direction_points[d][i][0];
        const int32_t *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
        for (int c = 0; c < w; c++) {
            int32_t e1 = p0[c], e2 = p1[c], e3 = p2[c], e4 = p3[c];
            term[c] = (uint32_t)abs(e1 - e2) + (uint32_t)abs(e2 - e3) + (uint32_t)abs(e3 - e4);
        }
        const uint32_t penalty = (uint32_t)(abs(d - vertical) * 8192);
        const uint8_t dir = (uint8_t)d;
        for (int x = 5; x <= w - 6; x++) {
            const uint32_t* t = term + x - 5;
            uint32_t sum = t[0] + t[1] + t[2] + t[3] + t[4] + t[5] + t[6] + t[7] + t[8] + t[9] + t[10];
            int32_t cost = (int32_t)(sum + penalty);
            bool less = cost < (int32_t)best_cost[x];
            best_cost[x] = less ? (uint32_t)cost : best_cost[x];
            best[x] = less ? dir : best[x];
        }
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) static void best_directions_row_avx2(const int32_t* guide_ev, int w, int y, int s,
                                                                    uint32_t* scratch, uint8_t* best) {
    best_directions_row_body(guide_ev, w, y, s, scratch, best);
}
#endif

void best_directions_row(const int32_t* guide_ev, int w, int y, int s, uint32_t* scratch, uint8_t* best) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return best_directions_row_avx2(guide_ev, w, y, s, scratch, best);
#endif
    best_directions_row_body(guide_ev, w, y, s, scratch, best);
}

int32_t edge_interp(int d, int x, int y, float** plane, const int32_t* row_map, int s, const ev_tables* tables) {
    const int32_t* const raw2ev = (tables ? tables : default_ev_tables())->raw2ev;
    const int dx2 = direction_points[d][1][0], dy2 = direction_points[d][1][1];
    const int dx3 = direction_points[d][2][0], dy3 = direction_points[d][2][1];
    int32_t q2 = plane_to_int(plane[row_map[y + s * dy2]][x + dx2]);
    int32_t q3 = plane_to_int(plane[row_map[y + s * dy3]][x + dx3]);
    return (2 * raw2ev[q2] + raw2ev[q3]) / 3;
}

// edge_interp on planes that already hold EV values; row(r) and col(c) say
// where a neighbour's row and column are read.
template <class Row, class Col>
static inline int32_t edge_interp_ev(int d, int x, int y, float** plane, const int32_t* row_map, int s, Row row,
                                     Col col) {
    const int dx2 = direction_points[d][1][0], dy2 = direction_points[d][1][1];
    const int dx3 = direction_points[d][2][0], dy3 = direction_points[d][2][1];
    int32_t e2 = (int32_t)plane[row_map[row(y + s * dy2)]][col(x + dx2)];
    int32_t e3 = (int32_t)plane[row_map[row(y + s * dy3)]][col(x + dx3)];
    return (2 * e2 + e3) / 3;
}

// The estimate along direction d and its two neighbours, weighted 2, 1, 1.
template <class Row, class Col>
static inline int32_t edge_estimate(int d, int x, int y, float** plane, const int32_t* row_map, int s, Row row,
                                    Col col) {
    int32_t e0 = edge_interp_ev(d, x, y, plane, row_map, s, row, col);
    int32_t e1 = edge_interp_ev(d + 1 < 10 ? d + 1 : 10, x, y, plane, row_map, s, row, col);
    int32_t e2 = edge_interp_ev(d - 1 > 0 ? d - 1 : 0, x, y, plane, row_map, s, row, col);
    return (2 * e0 + e1 + e2) / 4;
}

// The direction search on the EV of the guide at one pixel, its rows and
// columns read through row(r) and col(c).
template <class Row, class Col>
static int find_edge_direction_ev(const int32_t* guide_ev, int w, int x, int y, int s, Row row, Col col) {
    return search_direction(x, y, s, [&](int r, int c) { return guide_ev[(size_t)row(r) * w + col(c)]; });
}

void interpolate_edge_directed(stage_context* ctx) {
    frame_state* frame = ctx->frame;
    const options_record& opt = *ctx->options;
    const int w = frame->raw.width, h = frame->raw.height;
    const int32_t black20 = frame->raw.black_level;
    const int32_t* raw = working(frame);
    const ev_tables& tables = frame_tables(frame);
    const double* const fullres_curve = tables.fullres_curve;
    const int pw = w + 16;

    float** input = alloc_plane(h, pw);
    float** red = alloc_plane(h, pw);
    float** green = alloc_plane(h, pw);
    float** blue = alloc_plane(h, pw);
    int32_t* row_map = (int32_t*)calloc_or_die(h > 0 ? h : 1, sizeof(int32_t));
    // The output planes and the row map, freed on every way out.
    uint8_t* packed = nullptr;
    auto release_planes = [&]() {
        free_plane(red, h);
        free_plane(green, h);
        free_plane(blue, h);
        free(row_map);
        free(packed);
    };

    // Rows the packing leaves out (the last bright rows of some patterns)
    // read plane row 0 in the loops below; the picture's edges skip them.
    for (int y = 0; y < h; y++) row_map[y] = -1;
    split_into_half_mosaics(frame, input, row_map);
    // A row owns its plane row unless it was left out or a bright row packed
    // later took the plane row over.
    packed = (uint8_t*)malloc_or_die(h > 0 ? h : 1);
    {
        int32_t* owner = (int32_t*)malloc_or_die(sizeof(int32_t) * (h > 0 ? h : 1));
        for (int r = 0; r < h; r++) owner[r] = -1;
        for (int pass = 0; pass < 2; pass++)
            for (int y = 0; y < h; y++)
                if (frame->is_bright[y & 3] == pass && row_map[y] >= 0) owner[row_map[y]] = y;
        for (int y = 0; y < h; y++) {
            packed[y] = row_map[y] >= 0 && owner[row_map[y]] == y;
            if (row_map[y] < 0) row_map[y] = 0;
        }
        free(owner);
    }
    const picture_bounds pic = picture_of(frame);
    // Where a neighbourhood of a picture sample leaves the picture: mirrored
    // into it, and never onto a row without a plane row of its own.
    auto edge_row = [&](int r) {
        r = picture_row(pic, r);
        r = r < 0 ? 0 : (r > h - 1 ? h - 1 : r);
        while (!packed[r] && r - 4 >= pic.top) r -= 4;
        return r;
    };
    auto edge_col = [&](int c) {
        c = picture_col(pic, c);
        return c < 0 ? 0 : (c > w - 1 ? w - 1 : c);
    };
    if (opt.debug_amaze) {
        plane_to_debug(frame, input, w, h, 0, w);
        save_debug_image(ctx, "amaze-input.dng");
    }

    amaze_demosaic(input, red, green, blue, 0, 0, w, h, true);
    // The mosaic is not needed any more; free it before the guide images.
    free_plane(input, h);
    input = nullptr;

    parallel_for(0, h, row_grain, [&](int lo, int hi, int) {
        for (int r = lo; r < hi; r++)
            for (int x = 0; x < w; x++) {
                green[r][x] = 2.0f * (green[r][x] - (float)black20) + (float)black20;
                red[r][x] = clamp_plane_value(red[r][x]);
                green[r][x] = clamp_plane_value(green[r][x]);
                blue[r][x] = clamp_plane_value(blue[r][x]);
            }
    });

    if (opt.debug_amaze) {
        plane_to_debug(frame, red, w, h, 2, w - 2);
        save_debug_image(ctx, "amaze-red.dng");
        plane_to_debug(frame, green, w, h, 2, w - 2);
        save_debug_image(ctx, "amaze-green.dng");
        plane_to_debug(frame, blue, w, h, 2, w - 2);
        save_debug_image(ctx, "amaze-blue.dng");
        ctx->diagnostics->debug_exit(ctx->diagnostics->self);
        // A sink whose debug exit returns: nothing more is done.
        release_planes();
        return;
    }

    report_printf("Edge-directed interpolation...\n");
    int32_t* guide = (int32_t*)image_alloc((size_t)w * h * sizeof(int32_t) + 1);
    parallel_for(0, h, row_grain, [&](int lo, int hi, int) {
        for (int y = lo; y < hi; y++) {
            int r = row_map[y];
            for (int x = 0; x < w; x++)
                guide[(size_t)y * w + x] = (int32_t)(0.5 * green[r][x] + 0.25 * red[r][x] + 0.25 * blue[r][x]);
        }
    });

    // The search compares EV values; converting the guide once saves eleven
    // table reads per sample and direction. The diagnostics need the guide
    // itself, so only then is the EV copy a separate image.
    int32_t* guide_ev = opt.debug_edge ? (int32_t*)image_alloc((size_t)w * h * sizeof(int32_t) + 1) : guide;
    parallel_for(0, h, row_grain, [&](int lo, int hi, int) {
        for (size_t i = (size_t)lo * w; i < (size_t)hi * w; i++) guide_ev[i] = tables.raw2ev[clamp20(guide[i])];
    });

    uint8_t* dirs = (uint8_t*)image_alloc((size_t)w * h + 1);
    image_fill(dirs, vertical, (size_t)w * h);

    const int32_t bright_clip = frame->levels.bright_clip;
    // Each worker finds its rows' directions in a block of its own; a row
    // fills it before reading it, so nothing carries between rows.
    // The pixel counts are whole numbers, kept per row and added afterwards.
    const int threads = parallel_threads();
    const size_t row_scratch = 3 * (size_t)w;  // two 32-bit rows and the row's directions
    uint32_t* search_scratch = (uint32_t*)malloc_or_die(row_scratch * threads * sizeof(uint32_t));
    // Per row: searched and not searched pixels.
    int64_t* row_counts = (int64_t*)calloc_or_die((size_t)(h > 0 ? h : 1) * 2, sizeof(int64_t));
    const bool search_all = opt.debug_edge;
    parallel_for(5, h - 5, row_grain, [&, frame, w, raw, guide_ev, dirs, bright_clip, search_all](int lo, int hi, int worker) {
        // Locals, not captures: the stores below could otherwise alias them.
        const int width = w;
        const int32_t* const src = raw;
        const int32_t* const ev = guide_ev;
        uint8_t* const dir = dirs;
        const int32_t clip = bright_clip;
        const bool all = search_all;
        uint32_t* own_scratch = search_scratch + row_scratch * worker;
        uint8_t* own_best = (uint8_t*)(own_scratch + 2 * (size_t)width);
        for (int y = lo; y < hi; y++) {
            const int bright_row = frame->is_bright[y & 3];
            const int s = other_row_step(frame->is_bright, y);
            int row_ready = 0;
            int64_t searched = 0, skipped = 0;
            for (int x = 5; x <= width - 6; x++) {
                int32_t v = src[(size_t)y * width + x];
                int search = all || (bright_row ? v >= clip : fullres_curve[clamp20(v)] <= 0.8);
                if (!search) {
                    skipped++;
                    continue;
                }
                searched++;
                // Near the picture's edges the search would compare the
                // picture with the masked border or with the next row.
                if (pic.known && near_picture_edge(pic, x, y, 3, 11)) {
                    dir[(size_t)y * width + x] = (uint8_t)find_edge_direction_ev(ev, width, x, y, s, edge_row, edge_col);
                    continue;
                }
                if (!row_ready) {
                    best_directions_row(ev, width, y, s, own_scratch, own_best);
                    row_ready = 1;
                }
                dir[(size_t)y * width + x] = own_best[x];
            }
            row_counts[2 * (size_t)y] = searched;
            row_counts[2 * (size_t)y + 1] = skipped;
        }
    });
    int64_t semi_count = 0, not_semi_count = 0, deep_count = 0, not_deep_count = 0;
    for (int y = 5; y <= h - 6; y++) {
        if (frame->is_bright[y & 3]) {
            semi_count += row_counts[2 * (size_t)y];
            not_semi_count += row_counts[2 * (size_t)y + 1];
        } else {
            deep_count += row_counts[2 * (size_t)y];
            not_deep_count += row_counts[2 * (size_t)y + 1];
        }
    }
    free(row_counts);
    const double semi = (double)semi_count, not_semi = (double)not_semi_count;
    const double deep = (double)deep_count, not_deep = (double)not_deep_count;

    if (opt.debug_edge) edge_diagnostics(ctx, guide, dirs, w, h);
    free(search_scratch);
    if (guide_ev != guide) image_free(guide_ev);
    if (opt.debug_edge) {
        // A sink whose debug exit returns: nothing more is done.
        release_planes();
        image_free(guide);
        image_free(dirs);
        return;
    }
    // The directions are known; the guide is not read again.
    image_free(guide);
    guide = nullptr;

    // Frames too small for the search area have no counted pixels.
    report_printf("Semi-overexposed: %.02f%%\n", semi + not_semi > 0 ? 100.0 * semi / (semi + not_semi) : 0.0);
    report_printf("Deep shadows    : %.02f%%\n", deep + not_deep > 0 ? 100.0 * deep / (deep + not_deep) : 0.0);

    // From here on the planes are only read through their EV: each value is
    // converted once (EV values are whole numbers well inside a float's exact
    // range) instead of at every one of its uses.
    float** planes[3] = {red, green, blue};
    parallel_for(0, h, row_grain, [&](int lo, int hi, int) {
        for (float** plane : planes)
            for (int r = lo; r < hi; r++)
                for (int c = 0; c < pw; c++) plane[r][c] = (float)tables.raw2ev[plane_to_int(plane[r][c])];
    });

    // Each row writes only its own row of both images.
    auto interpolate_rows = [frame, red, green, blue, dirs, row_map](int lo, int hi, int) {
    // Locals, not captures: the stores below could otherwise alias them.
    const int w = frame->raw.width;
    const int32_t* raw = working(frame);
    float** const red_ev = red;
    float** const green_ev = green;
    float** const blue_ev = blue;
    const uint8_t* const dir = dirs;
    const int32_t* const rows = row_map;
    const ev_tables& tables = frame_tables(frame);
    // A stretch of a row's estimates first, then their table reads in a
    // loop of their own: the reads miss the cache, and a short loop keeps
    // many of them in flight at once. The stretch lives on the stack.
    const int last = w - 3 >= 2 ? 2 + ((w - 3 - 2) / 2) * 2 + 1 : 1;  // last column the pairs reach
    for (int y = lo; y < hi; y++) {
        int32_t *own, *other;
        row_images(frame, y, &own, &other);
        const int s = other_row_step(frame->is_bright, y);
        int32_t* const other_row = other + (size_t)y * w;
        int32_t* const own_row = own + (size_t)y * w;
        const int32_t* const raw_row = raw + (size_t)y * w;
        for (int x0 = 2; x0 <= last; x0 += table_read_stretch) {
            const int x1 = x0 + table_read_stretch - 1 < last ? x0 + table_read_stretch - 1 : last;
            int32_t estimate[table_read_stretch];
            for (int xx = x0; xx <= x1; xx++) {
                size_t i = (size_t)y * w + xx;
                float** plane = ((xx ^ y) & 1) ? green_ev : ((y & 1) ? blue_ev : red_ev);
                auto same = [](int k) { return k; };
                estimate[xx - x0] = edge_estimate(dir[i], xx, y, plane, rows, s, same, same);
            }
            for (int xx = x0; xx <= x1; xx++) {
                other_row[xx] = raw_of(tables, estimate[xx - x0]);
                own_row[xx] = raw_row[xx];
            }
        }
    }
    };
    // The demosaic saw the masked border (or the other half) next to the
    // picture's first and last rows, and rows without a plane row of their
    // own; there the estimate comes from the same-colour neighbours, mirrored.
    uint8_t* plain_rows = (uint8_t*)malloc_or_die(h > 0 ? h : 1);
    for (int y = 0; y < h; y++) {
        bool plain = (y >= pic.top && y < pic.top + demosaic_edge_rows) ||
                     (y < pic.bottom && y >= pic.bottom - demosaic_edge_rows);
        for (int r = y - demosaic_edge_rows; r <= y + demosaic_edge_rows && !plain; r++)
            plain = r >= pic.top && r < pic.bottom && !packed[r];
        plain_rows[y] = plain;
    }

    // Row y of the loop reads the plane rows of image rows y - 2 .. y + 2
    // only; the edge pass after it reads whole plane rows near the rows it
    // redoes whole, and elsewhere only columns near the picture's and the
    // frame's sides. So the rows run in bands, and after each band the middle
    // of every plane row nothing reads again goes back to the system: the
    // planes shrink as dark and bright fill.
    uint8_t* keep_whole = (uint8_t*)calloc_or_die(h > 0 ? h : 1, 1);
    {
        const int margin = 8;
        int last_whole = -1000000;
        std::vector<int> next_whole(h > 0 ? h : 1, 1000000);
        auto whole = [&](int y) {
            return y <= 2 || y >= h - 4 || plain_rows[y] || y < pic.top + demosaic_edge_rows ||
                   y >= pic.bottom - demosaic_edge_rows;
        };
        for (int y = h - 1, next = 1000000; y >= 0; y--) {
            if (whole(y)) next = y;
            next_whole[y] = next;
        }
        for (int y = 0; y < h; y++) {
            if (whole(y)) last_whole = y;
            if (y - last_whole <= margin || next_whole[y] - y <= margin) keep_whole[row_map[y]] = 1;
        }
    }
    int32_t* last_use = (int32_t*)malloc_or_die(sizeof(int32_t) * (h > 0 ? h : 1));
    for (int r = 0; r < h; r++) last_use[r] = -1;
    for (int y = 0; y < h; y++) last_use[row_map[y]] = y;
    const int side = 32;  // columns kept beside the picture's and the frame's sides
    const int c0 = (pic.left > 0 ? pic.left : 0) + side;
    const int c1 = (pic.right < w ? pic.right : w) - side;
    // Each row given back is a system call felt by every worker's processor:
    // worth it only where a row's middle spans several pages.
    // Where nothing is given back (a batch's later frames), one call keeps
    // every worker busy instead of waiting for the slowest at each band's end.
    const bool give_back = image_release_gives_back() &&
                           (size_t)(c1 - c0) * sizeof(float) >= 3 * (size_t)sysconf(_SC_PAGESIZE) && c1 > c0;
    const int band = give_back ? 2 * row_grain * threads : h;
    int released_to = -1;  // plane rows used only by image rows up to here are released
    for (int y0 = 2; y0 < h - 2; y0 += band) {
        const int y1 = y0 + band < h - 2 ? y0 + band : h - 2;
        parallel_for(y0, y1, row_grain, interpolate_rows);
        if (y1 >= h - 2 || c1 <= c0) continue;
        for (int r = 0; r < h; r++)
            if (last_use[r] > released_to && last_use[r] < y1 - 2 && !keep_whole[r])
                for (float** plane : planes) image_release_range(plane[r] + c0, (size_t)(c1 - c0) * sizeof(float));
        released_to = y1 - 3;
    }
    free(last_use);
    free(keep_whole);

    fill_interpolation_borders(frame);
    // The border beside the picture too: its demosaic saw the picture.
    const edge_reach reach = {demosaic_edge_rows, 5, demosaic_edge_rows, demosaic_edge_cols};
    redo_area_edges(frame, reach, [&](int x, int y, int s, auto row, auto col, bool picture) {
        // Beside a masked border the demosaic mixed the border in as well.
        bool plain_col = (pic.left > 0 && x < pic.left + demosaic_edge_rows) ||
                         (pic.right < w && x >= pic.right - demosaic_edge_rows);
        if (!picture || plain_rows[y] || plain_col)
            return mean23_ev(tables, raw, w, x, y, s, ev_of(tables, source_clip(frame, y)), row, col);
        float** plane = ((x ^ y) & 1) ? green : ((y & 1) ? blue : red);
        return edge_estimate(dirs[(size_t)y * w + x], x, y, plane, row_map, s, edge_row, edge_col);
    }, plain_rows);
    free(plain_rows);
    release_planes();
    image_free(dirs);
}

void fill_interpolation_borders(frame_state* frame) {
    const int w = frame->raw.width, h = frame->raw.height;
    const int32_t* raw = working(frame);
    // Source rows and columns are clamped into the image only so that a
    // frame of fewer than 6 rows or 5 columns cannot read outside it; for
    // every larger frame the clamps change nothing.
    auto at = [&](int x, int y) {
        if (y < 0) y = 0;
        if (y > h - 1) y = h - 1;
        if (x < 0) x = 0;
        return raw[(size_t)y * w + x];
    };
    // Picture samples are the interpolations' own (they are estimated again
    // with mirrored neighbours); the fill serves the masked border.
    const picture_bounds pic = picture_of(frame);
    auto fill = [&](int x, int y, int sx, int sy, int ox, int oy) {
        if (pic.known && in_picture(pic, x, y)) return;
        int32_t *own, *other;
        row_images(frame, y, &own, &other);
        other[(size_t)y * w + x] = at(sx, sy);
        own[(size_t)y * w + x] = at(ox, oy);
    };
    for (int r = 0; r <= 2 && r < h; r++)
        for (int x = 0; x < w; x++) fill(x, r, x, r + 2, x, r);
    for (int r = h - 4 > 0 ? h - 4 : 0; r < h; r++)
        for (int x = 0; x < w; x++) fill(x, r, x, r - 2, x, r);
    for (int y = 2; y < h; y++) {
        for (int x = 0; x < 2 && x < w; x++) fill(x, y, x, y - 2, x, y);
        for (int x = w - 3 > 0 ? w - 3 : 0; x < w; x++) fill(x, y, x - 2, y - 2, x - 2, y);
    }
}
