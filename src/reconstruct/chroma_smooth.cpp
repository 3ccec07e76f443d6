// Chroma smoothing on 2x2 Bayer blocks: greens kept, red and blue rebuilt
// from the block's green level plus the median colour difference of the
// neighbouring blocks, all in EV.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/image_memory.h"
#include "core/parallel.h"
#include "core/report.h"
#include "raw/raw.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/reconstruct.h"

// Median selection networks, derived at compile time from Batcher's
// odd-even merge sort for the next power of two: comparators that touch a
// position beyond n only ever meet +infinity there and are dropped, then
// every comparator that cannot influence the middle position is pruned.
struct median_network {
    int count;
    uint8_t a[256];
    uint8_t b[256];
};

static constexpr median_network make_median_network(int n) {
    median_network all{};
    int size = 1;
    while (size < n) size *= 2;
    for (int p = 1; p < size; p *= 2)
        for (int k = p; k >= 1; k /= 2)
            for (int j = k % p; j + k < size; j += 2 * k)
                for (int i = 0; i < k && i + j + k < size; i++)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < n) {
                        all.a[all.count] = (uint8_t)(i + j);
                        all.b[all.count] = (uint8_t)(i + j + k);
                        all.count++;
                    }
    bool needed[32] = {};
    bool keep[256] = {};
    needed[n / 2] = true;
    for (int c = all.count - 1; c >= 0; c--) {
        if (!needed[all.a[c]] && !needed[all.b[c]]) continue;
        keep[c] = true;
        needed[all.a[c]] = needed[all.b[c]] = true;
    }
    median_network net{};
    for (int c = 0; c < all.count; c++) {
        if (!keep[c]) continue;
        net.a[net.count] = all.a[c];
        net.b[net.count] = all.b[c];
        net.count++;
    }
    return net;
}

static constexpr median_network network5 = make_median_network(5);
static constexpr median_network network9 = make_median_network(9);
static constexpr median_network network25 = make_median_network(25);

static inline int32_t run_network(const median_network& net, int32_t* p, int n) {
    for (int c = 0; c < net.count; c++) {
        int32_t u = p[net.a[c]], v = p[net.b[c]];
        p[net.a[c]] = u < v ? u : v;
        p[net.b[c]] = u < v ? v : u;
    }
    return p[n / 2];
}

int32_t opt_med5(int32_t* p) { return run_network(network5, p, 5); }
int32_t opt_med9(int32_t* p) { return run_network(network9, p, 9); }
int32_t opt_med25(int32_t* p) { return run_network(network25, p, 25); }

static inline int32_t ev_of(const int32_t* raw2ev, const int32_t* image, size_t i) { return raw2ev[image[i] & 0xFFFFF]; }

// Row bodies of the loops below. They take their inputs as plain arguments:
// a value reached through a lambda's captured reference would be reloaded
// after every store into the image, which slows the one-thread run.
static void block_levels_rows(const int32_t* raw2ev, const int32_t* input, int w, int bw, int by0, int by1, int32_t* block_g,
                              int32_t* block_r, int32_t* block_b) {
    for (int by = by0; by < by1; by++)
        for (int bx = 0; bx < bw; bx++) {
            size_t j = (size_t)(2 * by) * w + 2 * bx;
            size_t k = (size_t)by * bw + bx;
            int32_t gk = (ev_of(raw2ev, input, j + 1) + ev_of(raw2ev, input, j + w)) / 2;
            block_g[k] = gk;
            block_r[k] = ev_of(raw2ev, input, j) - gk;
            block_b[k] = ev_of(raw2ev, input, j + w + 1) - gk;
        }
}

struct block_neighbourhood {
    int32_t (*median)(int32_t*);
    int count;
    const ptrdiff_t* offsets;
    const int32_t *g, *r, *b;
    int bw, reach;
    const picture_bounds* edge;  // null: no block is left to the edge pass
    int span;                    // pixels the neighbourhood reaches beyond the block
    const int32_t *raw2ev, *ev2raw;
};

// A block whose neighbourhood holds samples of the picture and of the masked
// border.
static inline bool picture_edge_block(const picture_bounds& p, int span, int x, int y) {
    int x0 = x - span, x1 = x + 1 + span, y0 = y - span, y1 = y + 1 + span;
    bool meets = x1 >= p.left && x0 < p.right && y1 >= p.top && y0 < p.bottom;
    bool inside = x0 >= p.left && x1 < p.right && y0 >= p.top && y1 < p.bottom;
    return meets && !inside;
}

// Block rows at even y0 <= y < y1: each reads only the block arrays and
// writes its own two rows.
// A stretch of a block row's smoothed EV values first, then their table
// reads in a loop of their own: the reads miss the cache, and a short loop
// keeps many of them in flight at once. The median is a template argument
// so that it is inlined.
template <int32_t (*median)(int32_t*)>
static void smooth_block_rows_with(const block_neighbourhood& nb, int32_t* output, int w, int y0, int y1) {
    const int count = nb.count, bw = nb.bw, reach = nb.reach;
    const ptrdiff_t* block_offsets = nb.offsets;
    const int32_t* block_g = nb.g;
    const int32_t* block_r = nb.r;
    const int32_t* block_b = nb.b;
    const int32_t* const ev2raw = nb.ev2raw;
    // Per written block of a stretch of the row, on the stack: its column,
    // and its red and blue EV.
    const int stretch = 256;
    int32_t held_x[stretch], held_r[stretch], held_b[stretch];
    for (int y = y0; y < y1; y += 2) {
        int32_t rd[25], bd[25];
        int32_t* const row = output + (size_t)y * w;
        int n = 0;
        auto store = [&]() {
            for (int k = 0; k < n; k++) {
                row[held_x[k]] = ev2raw[held_r[k]];
                row[held_x[k] + w + 1] = ev2raw[held_b[k]];
            }
            n = 0;
        };
        for (int x = 4; x < w - 4 && x + reach < w; x += 2) {
            if (nb.edge && picture_edge_block(*nb.edge, nb.span, x, y)) continue;
            size_t c = (size_t)(y / 2) * bw + x / 2;
            int32_t g = block_g[c];
            if (g <= 131071) continue;
            for (int k = 0; k < count; k++) {
                rd[k] = block_r[c + block_offsets[k]];
                bd[k] = block_b[c + block_offsets[k]];
            }
            int32_t r = median(rd) + g;
            int32_t b = median(bd) + g;
            if (r > 65536 && b > 65536) {
                if (r > 917503) r = 917503;
                if (b > 917503) b = 917503;
                held_x[n] = x;
                held_r[n] = r;
                held_b[n] = b;
                if (++n == stretch) store();
            }
        }
        store();
    }
}

static void smooth_block_rows(const block_neighbourhood& nb, int32_t* output, int w, int y0, int y1) {
    if (nb.median == opt_med5) return smooth_block_rows_with<opt_med5>(nb, output, w, y0, y1);
    if (nb.median == opt_med9) return smooth_block_rows_with<opt_med9>(nb, output, w, y0, y1);
    smooth_block_rows_with<opt_med25>(nb, output, w, y0, y1);
}

// The blocks smooth_block_rows leaves to the edge: the same rule, each
// sample of the neighbourhood read from the side of the picture's edge its
// output sample lies on, mirrored; a block split by the edge is worked out
// once for each side.
// With `held`, the new samples are kept there as (index, value) pairs instead
// of being stored: smoothing in place must not let one block's result reach
// another's reads.
static void smooth_edge_block_rows(const block_neighbourhood& nb, const int (*offsets)[2], const int32_t* input,
                                   int32_t* output, int w, int h, int y0, int y1,
                                   std::vector<std::pair<size_t, int32_t>>* held = nullptr) {
    auto store = [&](size_t i, int32_t v) {
        if (held)
            held->emplace_back(i, v);
        else
            output[i] = v;
    };
    const picture_bounds& p = *nb.edge;
    const int32_t* const raw2ev = nb.raw2ev;
    const int32_t* const ev2raw = nb.ev2raw;
    // In a block row whose neighbourhoods lie within the picture's height,
    // the edge blocks are the ones near its sides: the blocks from skip_lo
    // up to skip_hi are passed over rather than tested one by one.
    const int skip_lo = p.left + nb.span, skip_hi = (p.right - nb.span) & ~1;
    for (int y = y0; y < y1; y += 2) {
        if (y + 1 + nb.span < p.top || y - nb.span >= p.bottom) continue;  // no block meets the picture
        const bool rows_inside = y - nb.span >= p.top && y + 1 + nb.span < p.bottom;
        int32_t rd[25], bd[25];
        for (int x = 4; x < w - 4 && x + nb.reach < w; x += 2) {
            if (rows_inside && x >= skip_lo && x < skip_hi) {
                x = skip_hi - 2;
                continue;
            }
            if (!picture_edge_block(p, nb.span, x, y)) continue;
            const bool red_inside = in_picture(p, x, y), blue_inside = in_picture(p, x + 1, y + 1);
            for (int side = 0; side < 2; side++) {
                // side 0: the red sample's side; side 1: the blue sample's,
                // when it is the other one.
                if (side == 1 && red_inside == blue_inside) break;
                const area_span a = side == 0 ? area_of(p, w, h, x, y) : area_of(p, w, h, x + 1, y + 1);
                auto ev = [&](int sx, int sy) {
                    return ev_of(raw2ev, input, (size_t)area_row(a, h, sy) * w + area_col(a, w, sx));
                };
                int32_t g = (ev(x + 1, y) + ev(x, y + 1)) / 2;
                if (g <= 131071) continue;
                for (int k = 0; k < nb.count; k++) {
                    int cx = x + offsets[k][0], cy = y + offsets[k][1];
                    int32_t gk = (ev(cx + 1, cy) + ev(cx, cy + 1)) / 2;
                    rd[k] = ev(cx, cy) - gk;
                    bd[k] = ev(cx + 1, cy + 1) - gk;
                }
                int32_t r = nb.median(rd) + g;
                int32_t b = nb.median(bd) + g;
                if (r > 65536 && b > 65536) {
                    if (r > 917503) r = 917503;
                    if (b > 917503) b = 917503;
                    const bool inside = side == 0 ? red_inside : blue_inside;
                    if (red_inside == inside) store((size_t)y * w + x, ev2raw[r]);
                    if (blue_inside == inside) store((size_t)(y + 1) * w + x + 1, ev2raw[b]);
                }
            }
        }
    }
}

void chroma_smooth(int method, const int32_t* input, int32_t* output, int w, int h, const picture_bounds* pic,
                   const ev_tables* tables) {
    const ev_tables& t = tables ? *tables : *default_ev_tables();
    int32_t (*median)(int32_t*);
    int radius;  // neighbourhood half-width, in blocks
    switch (method) {
        case 2: median = opt_med5; radius = 1; break;
        case 3: median = opt_med9; radius = 1; break;
        case 5: median = opt_med25; radius = 2; break;
        default: return;
    }
    int offsets[25][2];
    int count = 0;
    for (int dy = -radius; dy <= radius; dy++)
        for (int dx = -radius; dx <= radius; dx++) {
            // The 2x2 method takes the plus-shaped neighbourhood only.
            if (method == 2 && dx != 0 && dy != 0) continue;
            offsets[count][0] = 2 * dx;
            offsets[count][1] = 2 * dy;
            count++;
        }
    // A block reads up to 2 * radius + 1 columns to the right of its left
    // column; with an odd width the last block would otherwise read past the
    // row (and, on the last row, past the image).
    int reach = 2 * radius + 1;

    // Every block is a neighbour of several others: its green EV and its two
    // colour differences are worked out once per block (2x2 cell at even
    // x, y) instead of once per use.
    int bw = w / 2, bh = h / 2;
    size_t blocks = (size_t)(bw > 0 ? bw : 1) * (bh > 0 ? bh : 1);
    // One block for the three. With glibc's own moving thresholds (where the
    // program has not fixed them), three blocks of a third of an image each
    // came from its heap on the second call and left tens of megabytes free
    // there for later images to be carved from.
    int32_t* block_g = (int32_t*)image_alloc(3 * blocks * sizeof(int32_t));
    int32_t* block_r = block_g + blocks;
    int32_t* block_b = block_r + blocks;
    parallel_for(0, bh, 16, [&](int lo, int hi, int) {
        block_levels_rows(t.raw2ev, input, w, bw, lo, hi, block_g, block_r, block_b);
    });
    ptrdiff_t block_offsets[25];
    for (int k = 0; k < count; k++) block_offsets[k] = (ptrdiff_t)(offsets[k][1] / 2) * bw + offsets[k][0] / 2;

    // A block row reads only the block arrays and writes its own two rows.
    int block_rows = h > 9 ? (h - 10) / 2 + 1 : 0;  // y = 4, 6, .. < h - 5
    const picture_bounds* edge = pic && pic->known ? pic : nullptr;
    block_neighbourhood nb = {median, count, block_offsets, block_g, block_r, block_b, bw, reach, edge, 2 * radius, t.raw2ev, t.ev2raw};
    // The edge blocks read the input itself. In place, their results are
    // worked out first, from the untouched image, and stored last.
    const bool in_place = input == output;
    std::vector<std::vector<std::pair<size_t, int32_t>>> held(in_place && edge ? parallel_threads() : 0);
    if (edge && in_place)
        parallel_for(0, block_rows, 8, [&](int lo, int hi, int worker) {
            smooth_edge_block_rows(nb, offsets, input, output, w, h, 4 + 2 * lo, 4 + 2 * hi, &held[worker]);
        });
    parallel_for(0, block_rows, 8, [&](int lo, int hi, int) { smooth_block_rows(nb, output, w, 4 + 2 * lo, 4 + 2 * hi); });
    if (edge && !in_place)
        parallel_for(0, block_rows, 8, [&](int lo, int hi, int) {
            smooth_edge_block_rows(nb, offsets, input, output, w, h, 4 + 2 * lo, 4 + 2 * hi);
        });
    // Each sample is written by one block and one side only, so the order
    // of these stores does not matter.
    for (const auto& list : held)
        for (const auto& [i, v] : list) output[i] = v;
    image_free(block_g);
}

// With in_place, the images are smoothed where they are: the block levels
// are taken from the whole image before any block is rewritten, so that
// reads what a copy would hold.
static void smooth_blends(stage_context* ctx, bool in_place) {
    const options_record& opt = *ctx->options;
    stage_images& m = ctx->frame->images;
    int w = ctx->frame->raw.width, h = ctx->frame->raw.height;
    m.fullres_smooth = m.fullres;
    m.halfres_smooth = m.halfres;
    if (opt.chroma_smooth_method == 0) return;
    report_printf("Chroma smoothing...\n");
    size_t bytes = (size_t)w * h * sizeof(int32_t);
    if (!in_place) {
        if (opt.use_fullres) m.fullres_smooth = (int32_t*)image_dup(m.fullres, bytes);
        m.halfres_smooth = (int32_t*)image_dup(m.halfres, bytes);
    }
    const picture_bounds pic = picture_of(ctx->frame);
    const ev_tables* tables = &frame_tables(ctx->frame);
    if (opt.use_fullres) chroma_smooth(opt.chroma_smooth_method, m.fullres, m.fullres_smooth, w, h, &pic, tables);
    chroma_smooth(opt.chroma_smooth_method, m.halfres, m.halfres_smooth, w, h, &pic, tables);
    // Its unsmoothed samples now follow from dark and bright alone.
    if (in_place && opt.use_fullres) m.fullres = nullptr;
}

void chroma_smooth_stage(stage_context* ctx) { smooth_blends(ctx, false); }

void chroma_smooth_in_place(stage_context* ctx) { smooth_blends(ctx, true); }
