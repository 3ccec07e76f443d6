// Bayer demosaic in overlapping 160 x 160 tiles: green from adaptive ratios
// and colour differences weighted by gradients and by the variance of the
// differences (with an area-based vote in Nyquist-frequency texture), red and
// blue through diagonal colour differences and a final chroma refinement.
//
// All tile arithmetic is single precision on samples divided by 65535, so
// that 1.0 is the clip level and 0.8 the near-clip level. The inner loops run
// several sites at once (see "Lanes" below) with the same bits as one site
// at a time.
#include "reconstruct/amaze.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/image_memory.h"
#include "core/parallel.h"
#include "core/report.h"
#include "raw/raw.h"

namespace {

enum {
    ts = 160,        // tile size
    hts = ts / 2,    // entries per row of the half-size arrays
    tile_step = 128, // tiles overlap by 32 pixels
    border = 16,     // tile margin that is never written to the outputs
};

const float eps = 1e-5f;
const float eps2 = 1e-10f;
const float ratio_threshold = 0.75f;
const float near_clip = 0.8f;
const float clip_level = 1.0f;
const float nyquist_threshold = 0.5f;

// Odd-quincunx Gaussian (centre, ring 1, ring 2, ring 3).
const float gquinc[4] = {0.14659728f, 0.10359272f, 0.07320362f, 0.03655436f};
// Gradient Gaussian (6 rings).
const float gaussgrad[6] = {0.07384412f, 0.06207512f, 0.05218182f, 0.03687419f, 0.03099732f, 0.01841319f};
// Even-quincunx Gaussian (2 rings).
const float gausseven[2] = {0.13719495f, 0.05640253f};
// Quincunx Gaussian for the curvature (4 rings).
const float gquinc_curv[4] = {0.169917f, 0.108947f, 0.069855f, 0.0287182f};

// One zero-filled block for the whole call, carved into the tile arrays.
struct tile_arrays {
    float* mosaic;
    float* wv;
    float* wh;
    float* grad_sq;
    float* vdiff;
    float* hdiff;
    float* vdiff_ha;
    float* hdiff_ha;
    float* vdis;
    float* hdis;
    float* cdiff_sq;
    // Half size: one entry per column pair, addressed by (row, column / 2).
    float* hv_wt;
    float* chroma_r;
    float* chroma_b;
    float* dgp;
    float* dgm;
    float* dsq_p;
    float* dsq_m;
    float* curv_h;
    float* curv_v;
    float* rb_p;
    float* rb_m;
    float* pm_wt;
    float* rb_int;
    // Green at the non-green sites (at the green sites it is the mosaic).
    float* green_ng;
    // The mosaic at the non-green sites: the steps that work on those sites
    // alone read four consecutive ones side by side here.
    float* m_ng;
    // The terms of the area weights (step 8) at each non-green site, and 1
    // for its count, all zero where the site is not Nyquist texture.
    float* area_sh;
    float* area_sv;
    float* area_qh;
    float* area_qv;
    float* area_n;
    uint8_t* nyq;
};

// Test setting: fill every tile's arrays with a value before the tile.
struct poison_setting {
    bool on;
    float value;
};
poison_setting scratch_poison = {false, 0.0f};

inline int fi(int r, int c) { return r * ts + c; }
inline int hi(int r, int c) { return r * hts + (c >> 1); }

// Lanes. The inner loops are written once, as templates over the value type:
// `float` for one site at a time and, where GCC's vector extensions exist, a
// vector of four floats (eight on x86-64 processors with AVX2) for as many
// sites at once: adjacent columns, or same-colour sites two columns apart.
// Every lane goes through the very operations the scalar form does, in the
// same order and in single precision, and a branch becomes a select between
// both of its values, so all forms give the same bits. A row's leftover
// sites take the scalar form.
inline float ld1(const float* p) { return *p; }
inline void st1(float* p, float v) { *p = v; }
inline float vabs(float x) { return fabsf(x); }
inline float sel(bool c, float a, float b) { return c ? a : b; }

#if defined(__GNUC__) && !defined(__clang__)
#define AMAZE_VECTORS 1
typedef float vf4 __attribute__((vector_size(16)));
typedef int32_t vi4 __attribute__((vector_size(16)));

inline vf4 ld4(const float* p) {
    vf4 v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void st4(float* p, vf4 v) { memcpy(p, &v, sizeof v); }
// p[0], p[2], p[4], p[6]: four same-colour sites of a full-size row.
inline vf4 ld4_even(const float* p) { return __builtin_shuffle(ld4(p), ld4(p + 4), vi4{0, 2, 4, 6}); }
inline vf4 vabs(vf4 x) { return (vf4)((vi4)x & 0x7fffffff); }
// c is a comparison result, all ones or all zeros in each lane; the vector
// ?: would test it against zero first.
inline vf4 sel(vi4 c, vf4 a, vf4 b) { return (vf4)(((vi4)a & c) | ((vi4)b & ~c)); }

#if defined(__x86_64__)
// Eight lanes, compiled for AVX2 only inside the tile routine that uses them
// (never with FMA: a fused multiply-add rounds once where the scalar form
// rounds twice).
#define AMAZE_EIGHT_LANES 1
typedef float vf8 __attribute__((vector_size(32)));
typedef int32_t vi8 __attribute__((vector_size(32)));
inline vf8 ld8(const float* p) {
    vf8 v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void st8(float* p, vf8 v) { memcpy(p, &v, sizeof v); }
inline vf8 ld8_even(const float* p) { return __builtin_shuffle(ld8(p), ld8(p + 8), vi8{0, 2, 4, 6, 8, 10, 12, 14}); }
inline vf8 vabs(vf8 x) { return (vf8)((vi8)x & 0x7fffffff); }
inline vf8 sel(vi8 c, vf8 a, vf8 b) { return (vf8)(((vi8)a & c) | ((vi8)b & ~c)); }
#endif
#endif

// Loads and stores for the value type V: contiguous, or every other float.
template <class V> struct lane;
template <> struct lane<float> {
    enum { n = 1 };
    static float ld(const float* p) { return ld1(p); }
    static float ld2(const float* p) { return ld1(p); }
    static void st(float* p, float v) { st1(p, v); }
    static float splat(float v) { return v; }
    static bool flags(const uint8_t* q) { return q[0] != 0; }
    static bool all(bool c) { return c; }
    static bool any(bool c) { return c; }
    static void set_flags(uint8_t* q, bool on) {
        if (on) q[0] = 1;
    }
    // +1 at red and blue sites, -1 at green ones; for vectors, lane k is
    // the site k columns on from (r, c).
    static float sign(int r, int c) { return ((r + c) & 1) ? -1.0f : 1.0f; }
};
#ifdef AMAZE_VECTORS
template <> struct lane<vf4> {
    enum { n = 4 };
    static vf4 ld(const float* p) { return ld4(p); }
    static vf4 ld2(const float* p) { return ld4_even(p); }
    static void st(float* p, vf4 v) { st4(p, v); }
    static vf4 splat(float v) { return vf4{v, v, v, v}; }
    static vi4 flags(const uint8_t* q) { return vi4{q[0], q[1], q[2], q[3]} != 0; }
    static bool all(vi4 c) { return (c[0] & c[1] & c[2] & c[3]) != 0; }
    static bool any(vi4 c) { return (c[0] | c[1] | c[2] | c[3]) != 0; }
    static void set_flags(uint8_t* q, vi4 on) {
        for (int k = 0; k < 4; k++)
            if (on[k]) q[k] = 1;
    }
    static vf4 sign(int r, int c) {
        return ((r + c) & 1) ? vf4{-1.0f, 1.0f, -1.0f, 1.0f} : vf4{1.0f, -1.0f, 1.0f, -1.0f};
    }
};
#endif
#ifdef AMAZE_EIGHT_LANES
template <> struct lane<vf8> {
    enum { n = 8 };
    static vf8 ld(const float* p) { return ld8(p); }
    static vf8 ld2(const float* p) { return ld8_even(p); }
    static void st(float* p, vf8 v) { st8(p, v); }
    static vf8 splat(float v) { return vf8{v, v, v, v, v, v, v, v}; }
    static vi8 flags(const uint8_t* q) { return vi8{q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7]} != 0; }
    static bool all(vi8 c) { return (c[0] & c[1] & c[2] & c[3] & c[4] & c[5] & c[6] & c[7]) != 0; }
    static bool any(vi8 c) { return (c[0] | c[1] | c[2] | c[3] | c[4] | c[5] | c[6] | c[7]) != 0; }
    static void set_flags(uint8_t* q, vi8 on) {
        for (int k = 0; k < 8; k++)
            if (on[k]) q[k] = 1;
    }
    static vf8 sign(int r, int c) {
        return ((r + c) & 1) ? vf8{-1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f}
                             : vf8{1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f};
    }
};
#endif

template <class V> inline V sqr_v(V x) { return x * x; }
template <class V> inline V min_v(V a, V b) { return sel(a < b, a, b); }
// Clamps x into the closed interval between a and b (in either order).
template <class V> inline V bound_v(V x, V a, V b) {
    auto a_lt_b = a < b;
    V lo = sel(a_lt_b, a, b), hi_ = sel(a_lt_b, b, a);
    return sel(x < lo, lo, sel(x > hi_, hi_, x));
}

// Test setting: the lanes of the inner loops (1, 4 or 8), 0 for the widest
// form this build and processor have.
int lanes_setting = 0;

inline int is_green(int r, int c) { return (r + c) & 1; }
// First non-green column at or after c0 in tile row r.
inline int first_ng(int r, int c0) { return c0 + ((c0 ^ r) & 1); }

inline int clamp_int(int v, int lo, int hi_) { return v < lo ? lo : (v > hi_ ? hi_ : v); }

size_t aligned_size(size_t bytes) { return (bytes + 63) / 64 * 64 + 64; }

void carve(uint8_t* base, tile_arrays* a) {
    const size_t full = aligned_size(sizeof(float) * ts * ts);
    const size_t half = aligned_size(sizeof(float) * ts * hts);
    uint8_t* p = base;
    float** fulls[] = {&a->mosaic,   &a->wv,       &a->wh,   &a->grad_sq, &a->vdiff,   &a->hdiff,
                       &a->vdiff_ha, &a->hdiff_ha, &a->vdis, &a->hdis,    &a->cdiff_sq};
    for (float** f : fulls) {
        *f = (float*)p;
        p += full;
    }
    float** halves[] = {&a->hv_wt,  &a->chroma_r, &a->chroma_b, &a->dgp,    &a->dgm,    &a->dsq_p, &a->dsq_m,
                        &a->curv_h, &a->curv_v,   &a->rb_p,     &a->rb_m,   &a->pm_wt,  &a->rb_int, &a->green_ng,
                        &a->m_ng,   &a->area_sh,  &a->area_sv,  &a->area_qh, &a->area_qv, &a->area_n};
    for (float** f : halves) {
        *f = (float*)p;
        p += half;
    }
    a->nyq = p;
}

size_t block_size() {
    return 11 * aligned_size(sizeof(float) * ts * ts) + 20 * aligned_size(sizeof(float) * ts * hts) +
           aligned_size(ts * hts) + 64;
}

struct tile_geometry {
    int top, left, rr1, cc1;
    int rrmin, rrmax, ccmin, ccmax;
};

// Tile (i, j) of the window: the i-th row of tiles, the j-th from the left.
tile_geometry tile_at(int i, int j, int winx, int winy, int winw, int winh) {
    tile_geometry g;
    g.top = winy - border + i * tile_step;
    g.left = winx - border + j * tile_step;
    int bottom = g.top + ts < winy + winh + border ? g.top + ts : winy + winh + border;
    int right = g.left + ts < winx + winw + border ? g.left + ts : winx + winw + border;
    g.rr1 = bottom - g.top;
    g.cc1 = right - g.left;
    g.rrmin = g.top < winy ? border : 0;
    g.rrmax = bottom > winy + winh ? winy + winh - g.top : g.rr1;
    g.ccmin = g.left < winx ? border : 0;
    g.ccmax = right > winx + winw ? winx + winw - g.left : g.cc1;
    return g;
}

// Zeroes the tile's cells of a full-size array outside rows r0..r1 and
// columns c0..c1.
void clear_outside(float* f, const tile_geometry& g, int r0, int r1, int c0, int c1) {
    for (int rr = 0; rr < g.rr1; rr++) {
        float* row = f + fi(rr, 0);
        if (rr < r0 || rr > r1) {
            for (int cc = 0; cc < g.cc1; cc++) row[cc] = 0.0f;
            continue;
        }
        for (int cc = 0; cc < c0 && cc < g.cc1; cc++) row[cc] = 0.0f;
        for (int cc = c1 + 1 > 0 ? c1 + 1 : 0; cc < g.cc1; cc++) row[cc] = 0.0f;
    }
}

// The same for a half-size array, whose entry (rr, p) is the non-green site
// 2 p + (rr & 1) of row rr.
void clear_outside_half(float* f, const tile_geometry& g, int r0, int r1, int c0, int c1) {
    const int pairs = (g.cc1 + 1) / 2;
    for (int rr = 0; rr < g.rr1; rr++) {
        float* row = f + hi(rr, 0);
        if (rr < r0 || rr > r1) {
            for (int p = 0; p < pairs; p++) row[p] = 0.0f;
            continue;
        }
        // First and last entry whose site lies in c0..c1 (shifts round down).
        int p_lo = (c0 - (rr & 1) + 1) >> 1, p_hi = (c1 - (rr & 1)) >> 1;
        for (int p = 0; p < p_lo && p < pairs; p++) row[p] = 0.0f;
        for (int p = p_hi + 1 > 0 ? p_hi + 1 : 0; p < pairs; p++) row[p] = 0.0f;
    }
}

// Before a tile: `nyq` and `rb_int` are cleared whole, and of the other
// arrays every cell that a pass reads but this tile does not write is zeroed:
// step 4 reads hdiff/vdiff (and their _ha twins) two cells beyond step 3's
// region and step 5 three beyond it; step 10 reads the curvatures two beyond
// step 9's region and step 15 chroma_b two beyond step 14's (those two only
// feed cells that nothing reads later, but are cleared all the same). A
// tile's output is thus a function of its own samples alone, whatever tile
// the arrays held before, and the tiles may run in any order on any thread.
// The top and left cells are never written by any tile, and the bottom and
// right ones only by a larger tile, so all but the smaller tiles of the last
// row and column saw zeros there in tile order as well.
void clear_tile_arrays(const tile_geometry& g, tile_arrays& a) {
    for (int k = 0; k < ts * hts; k++) {
        a.nyq[k] = 0;
        a.rb_int[k] = 0.0f;
    }
    const int rr1 = g.rr1, cc1 = g.cc1;
    float* diffs[] = {a.hdiff, a.vdiff, a.hdiff_ha, a.vdiff_ha};
    for (float* f : diffs) clear_outside(f, g, 4, rr1 - 5, 4, cc1 - 5);
    clear_outside_half(a.curv_h, g, 8, rr1 - 9, 8, cc1 - 9);
    clear_outside_half(a.curv_v, g, 8, rr1 - 9, 8, cc1 - 9);
    clear_outside_half(a.chroma_b, g, 13, rr1 - 13, 13, cc1 - 13);
}

template <class V> struct lane_type {
    typedef V type;
};

// fn(lane_type<T>{}, cc) for cc = c0, c0 + step, ... up to c1: with T = V
// for as many whole groups of lanes as fit, then with T = float for the rest.
template <class V, class F> inline void row_sites(int c0, int c1, int step, F&& fn) {
    int cc = c0;
    if (lane<V>::n > 1)
        for (; cc + (lane<V>::n - 1) * step <= c1; cc += lane<V>::n * step) fn(lane_type<V>{}, cc);
    for (; cc <= c1; cc += step) fn(lane_type<float>{}, cc);
}

// Step 0: tile samples from the image, reflected across the window edges.
template <class V>
void fill_tile(const tile_geometry& g, float** raw, int winx, int winy, int winw, int winh, tile_arrays& a) {
    for (int rr = 0; rr < g.rr1; rr++) {
        const int row_out = rr < g.rrmin || rr >= g.rrmax;
        // Only windows below 33 x 33 reach past the window here; keep their
        // reads inside it.
        auto source_row = [&](int col_out) {
            int row;
            if (rr < g.rrmin)
                row = (col_out ? winy + 32 : winy + 16) - rr;
            else if (rr >= g.rrmax)
                row = winy + winh - 2 - (rr - g.rrmax);
            else
                row = g.top + rr;
            return clamp_int(row, winy, winy + winh - 1);
        };
        float* out = a.mosaic + fi(rr, 0);
        // Columns inside the window: one image row, side by side.
        const float* in = raw[source_row(0)];
        for (int cc = g.ccmin; cc < g.ccmax; cc++) out[cc] = in[g.left + cc] / 65535.0f;
        // Reflected columns.
        const float* in_out = raw[source_row(1)];
        for (int cc = 0; cc < g.ccmin; cc++)
            out[cc] = in_out[clamp_int((row_out ? winx + 32 : winx + 16) - cc, winx, winx + winw - 1)] / 65535.0f;
        for (int cc = g.ccmax; cc < g.cc1; cc++)
            out[cc] = in_out[clamp_int(winx + winw - 2 - (cc - g.ccmax), winx, winx + winw - 1)] / 65535.0f;
        row_sites<V>(first_ng(rr, 0), g.cc1 - 1, 2, [&](auto z, int cc) {
            typedef lane<typename decltype(z)::type> L;
            L::st(a.m_ng + hi(rr, cc), L::ld2(out + cc));
        });
    }
}

// Step 4 for one direction at the sites from i on: the colour difference d
// (or its twin d_ha from the plain estimates, where that one varies less over
// (-2o, 0, +2o)), bounded by the neighbours at -o and +o. d_before is d at
// i - 2o, as the caller has it.
template <class T>
inline T bounded_diff(const float* m, const float* d, const float* d_ha, int i, int o, T s, T d_before) {
    typedef lane<T> L;
    auto spread = [](T x, T y, T z) { return 3.0f * (x * x + y * y + z * z) - sqr_v(x + y + z); };
    const T mc = L::ld(m + i);
    const T ha = L::ld(d_ha + i);
    T v = L::ld(d + i);
    v = sel(spread(L::ld(d_ha + i - 2 * o), ha, L::ld(d_ha + i + 2 * o)) < spread(d_before, v, L::ld(d + i + 2 * o)),
            ha, v);
    T gx = mc + s * v;
    T b = s * (bound_v(gx, L::ld(m + i - o), L::ld(m + i + o)) - mc);
    T w = 1.0f + 3.0f * s * v / (eps + gx + mc);
    T blend = w * v + (1.0f - w) * b;
    return sel(gx > clip_level, b, sel(s * v < 0.0f, sel(3.0f * s * v < -(gx + mc), b, blend), v));
}

// The step bodies are lambdas over the lane type; GCC leaves the larger ones
// out of line unless told to inline everything here.
#ifdef AMAZE_VECTORS
#define AMAZE_FLATTEN __attribute__((flatten))
#else
#define AMAZE_FLATTEN
#endif

template <class V> AMAZE_FLATTEN void process_tile(const tile_geometry& g, tile_arrays& a) {
    const int rr1 = g.rr1, cc1 = g.cc1;
    const float* m = a.mosaic;

    // Step 1: gradients.
    for (int rr = 2; rr <= rr1 - 3; rr++)
        for (int cc = 2; cc <= cc1 - 3; cc++) {
            int i = fi(rr, cc);
            float dh = fabsf(m[i + 1] - m[i - 1]);
            float dv = fabsf(m[i + ts] - m[i - ts]);
            a.wv[i] = eps + fabsf(m[i + 2 * ts] - m[i]) + fabsf(m[i] - m[i - 2 * ts]) + dv;
            a.wh[i] = eps + fabsf(m[i + 2] - m[i]) + fabsf(m[i] - m[i - 2]) + dh;
            a.grad_sq[i] = dh * dh + dv * dv;
        }

    // Step 2: diagonal statistics, one entry per column pair.
    for (int rr = 6; rr <= rr1 - 7; rr++)
        row_sites<V>(6, cc1 - 7, 2, [&](auto z, int cc) {
            typedef lane<typename decltype(z)::type> L;
            // The non-green and the green site of the pair.
            const int n = fi(rr, cc) + (rr & 1), gs = fi(rr, cc) + 1 - (rr & 1);
            const int h = hi(rr, cc);
            auto M = [&](int k) { return L::ld2(m + k); };
            L::st(a.dgp + h, vabs(M(n - ts + 1) - M(n + ts - 1)));
            L::st(a.dgm + h, vabs(M(n + ts + 1) - M(n - ts - 1)));
            L::st(a.dsq_p + h, sqr_v(M(gs) - M(gs - ts + 1)) + sqr_v(M(gs) - M(gs + ts - 1)));
            L::st(a.dsq_m + h, sqr_v(M(gs) - M(gs - ts - 1)) + sqr_v(M(gs) - M(gs + ts + 1)));
        });

    // Step 3: directional green estimates.
    for (int rr = 4; rr <= rr1 - 5; rr++)
        row_sites<V>(4, cc1 - 5, 1, [&](auto z, int cc) {
            typedef typename decltype(z)::type T;
            typedef lane<T> L;
            const int i = fi(rr, cc);
            const float* wv = a.wv;
            const float* wh = a.wh;
            const T s = L::sign(rr, cc);
            const T mc = L::ld(m + i);
            const T m_u = L::ld(m + i - ts), m_d = L::ld(m + i + ts), m_l = L::ld(m + i - 1), m_r = L::ld(m + i + 1);
            const T m_u2 = L::ld(m + i - 2 * ts), m_d2 = L::ld(m + i + 2 * ts);
            const T m_l2 = L::ld(m + i - 2), m_r2 = L::ld(m + i + 2);
            const T wv_c = L::ld(wv + i), wv_u2 = L::ld(wv + i - 2 * ts), wv_d2 = L::ld(wv + i + 2 * ts);
            const T wh_c = L::ld(wh + i), wh_l2 = L::ld(wh + i - 2), wh_r2 = L::ld(wh + i + 2);
            T qu = m_u * (wv_u2 + wv_c) / (wv_u2 * (eps + mc) + wv_c * (eps + m_u2));
            T qd = m_d * (wv_d2 + wv_c) / (wv_d2 * (eps + mc) + wv_c * (eps + m_d2));
            T ql = m_l * (wh_l2 + wh_c) / (wh_l2 * (eps + mc) + wh_c * (eps + m_l2));
            T qr = m_r * (wh_r2 + wh_c) / (wh_r2 * (eps + mc) + wh_c * (eps + m_r2));
            T pu = m_u + 0.5f * (mc - m_u2);
            T pd = m_d + 0.5f * (mc - m_d2);
            T pl = m_l + 0.5f * (mc - m_l2);
            T pr = m_r + 0.5f * (mc - m_r2);
            T au = sel(vabs(1.0f - qu) < ratio_threshold, mc * qu, pu);
            T ad = sel(vabs(1.0f - qd) < ratio_threshold, mc * qd, pd);
            T al = sel(vabs(1.0f - ql) < ratio_threshold, mc * ql, pl);
            T ar = sel(vabs(1.0f - qr) < ratio_threshold, mc * qr, pr);
            const T wh_l = L::ld(wh + i - 1), wh_r = L::ld(wh + i + 1);
            const T wv_u = L::ld(wv + i - ts), wv_d = L::ld(wv + i + ts);
            T hw = wh_l / (wh_l + wh_r);
            T vw = wv_u / (wv_u + wv_d);
            T gh0 = hw * pr + (1.0f - hw) * pl;
            T gv0 = vw * pd + (1.0f - vw) * pu;
            T hd_ha = s * (gh0 - mc);
            T vd_ha = s * (gv0 - mc);
            L::st(a.hdiff_ha + i, hd_ha);
            L::st(a.vdiff_ha + i, vd_ha);
            // Near clipping the ratios are not trusted.
            auto near = (mc > near_clip) | (gv0 > near_clip) | (gh0 > near_clip);
            au = sel(near, pu, au);
            ad = sel(near, pd, ad);
            al = sel(near, pl, al);
            ar = sel(near, pr, ar);
            L::st(a.vdiff + i, sel(near, vd_ha, s * (vw * ad + (1.0f - vw) * au - mc)));
            L::st(a.hdiff + i, sel(near, hd_ha, s * (hw * ar + (1.0f - hw) * al - mc)));
            L::st(a.vdis + i, min_v(sqr_v(pu - pd), sqr_v(au - ad)));
            L::st(a.hdis + i, min_v(sqr_v(pl - pr), sqr_v(al - ar)));
        });

    // Step 4: choice and bounding of the differences, in place; the four
    // columns of a group see the values as they stood before the group, as
    // the four lanes of one vector do. A row reads no value that the row
    // above or below it updates here (only those two rows away), so two rows
    // go side by side: each row's groups form one long chain through hdiff,
    // and two chains keep the processor busier than one.
    for (int r0 = 4; r0 <= rr1 - 5; r0 += 2) {
        const int rows = r0 + 1 <= rr1 - 5 ? 2 : 1;
#ifdef AMAZE_VECTORS
        // Per row: hdiff of the previous group, as the group left it, kept
        // in a register; reloading it from the store just made would stall
        // on that store.
        vf4 h_done[2] = {vf4{}, vf4{}};
#endif
        for (int c0 = 4; c0 <= cc1 - 5; c0 += 4)
            for (int k = 0; k < rows; k++) {
                const int rr = r0 + k;
                const int i0 = fi(rr, c0);
                const int n = cc1 - 5 - c0 + 1 < 4 ? cc1 - 5 - c0 + 1 : 4;
#ifdef AMAZE_VECTORS
                if (lane<V>::n >= 4 && n == 4) {
                    typedef lane<vf4> L;
                    const vf4 s = L::sign(rr, c0);
                    const vf4 h_now = L::ld(a.hdiff + i0);
                    const vf4 h_before =
                        c0 == 4 ? L::ld(a.hdiff + i0 - 2) : __builtin_shuffle(h_done[k], h_now, vi4{2, 3, 4, 5});
                    vf4 hd = bounded_diff<vf4>(m, a.hdiff, a.hdiff_ha, i0, 1, s, h_before);
                    vf4 vd = bounded_diff<vf4>(m, a.vdiff, a.vdiff_ha, i0, ts, s, L::ld(a.vdiff + i0 - 2 * ts));
                    L::st(a.hdiff + i0, hd);
                    L::st(a.vdiff + i0, vd);
                    L::st(a.cdiff_sq + i0, sqr_v(vd - hd));
                    h_done[k] = hd;
                    continue;
                }
#endif
                float new_h[4], new_v[4];
                for (int j = 0; j < n; j++) {
                    const int i = i0 + j;
                    float s = lane<float>::sign(rr, c0 + j);
                    new_h[j] = bounded_diff<float>(m, a.hdiff, a.hdiff_ha, i, 1, s, a.hdiff[i - 2]);
                    new_v[j] = bounded_diff<float>(m, a.vdiff, a.vdiff_ha, i, ts, s, a.vdiff[i - 2 * ts]);
                }
                for (int j = 0; j < n; j++) {
                    a.hdiff[i0 + j] = new_h[j];
                    a.vdiff[i0 + j] = new_v[j];
                    a.cdiff_sq[i0 + j] = sqr_v(new_v[j] - new_h[j]);
                }
            }
    }

    // Step 5: variance weights at the non-green sites.
    for (int rr = 6; rr <= rr1 - 7; rr++)
        row_sites<V>(first_ng(rr, 6), cc1 - 7, 2, [&](auto z, int cc) {
            typedef typename decltype(z)::type T;
            typedef lane<T> L;
            const int i = fi(rr, cc);
            const float* vd = a.vdiff;
            const float* hd = a.hdiff;
            T vd_c = L::ld2(vd + i), hd_c = L::ld2(hd + i);
            T vd_u[3], vd_d[3], hd_l[3], hd_r[3];
            for (int k = 0; k < 3; k++) {
                vd_u[k] = L::ld2(vd + i - (k + 1) * ts);
                vd_d[k] = L::ld2(vd + i + (k + 1) * ts);
                hd_l[k] = L::ld2(hd + i - (k + 1));
                hd_r[k] = L::ld2(hd + i + (k + 1));
            }
            T tu = vd_c + vd_u[0] + vd_u[1] + vd_u[2];
            T td = vd_c + vd_d[0] + vd_d[1] + vd_d[2];
            T tl = hd_c + hd_l[0] + hd_l[1] + hd_l[2];
            T tr = hd_c + hd_r[0] + hd_r[1] + hd_r[2];
            T su = L::splat(0.0f), sd = L::splat(0.0f), sl = L::splat(0.0f), sr = L::splat(0.0f);
            su += sqr_v(vd_c - tu);
            sd += sqr_v(vd_c - td);
            sl += sqr_v(hd_c - tl);
            sr += sqr_v(hd_c - tr);
            for (int k = 0; k < 3; k++) {
                su += sqr_v(vd_u[k] - tu);
                sd += sqr_v(vd_d[k] - td);
                sl += sqr_v(hd_l[k] - tl);
                sr += sqr_v(hd_r[k] - tr);
            }
            const T wh_l = L::ld2(a.wh + i - 1), wh_r = L::ld2(a.wh + i + 1);
            const T wv_u = L::ld2(a.wv + i - ts), wv_d = L::ld2(a.wv + i + ts);
            T hw = wh_l / (wh_l + wh_r);
            T vw = wv_u / (wv_u + wv_d);
            T vcv = eps2 + vw * sd + (1.0f - vw) * su;
            T hcv = eps2 + hw * sr + (1.0f - hw) * sl;
            const float* vs = a.vdis;
            const float* hs = a.hdis;
            const T vs_c = L::ld2(vs + i), hs_c = L::ld2(hs + i);
            T ku = vs_c + L::ld2(vs + i - ts) + L::ld2(vs + i - 2 * ts);
            T kd = vs_c + L::ld2(vs + i + ts) + L::ld2(vs + i + 2 * ts);
            T kl = hs_c + L::ld2(hs + i - 1) + L::ld2(hs + i - 2);
            T kr = hs_c + L::ld2(hs + i + 1) + L::ld2(hs + i + 2);
            T vcv1 = eps2 + vw * kd + (1.0f - vw) * ku;
            T hcv1 = eps2 + hw * kr + (1.0f - hw) * kl;
            T varwt = hcv / (vcv + hcv);
            T diffwt = hcv1 / (vcv1 + hcv1);
            auto use_var = ((0.5f - varwt) * (0.5f - diffwt) > 0.0f) & (vabs(0.5f - diffwt) < vabs(0.5f - varwt));
            L::st(a.hv_wt + hi(rr, cc), sel(use_var, varwt, diffwt));
        });

    // Step 6: Nyquist test.
    for (int rr = 6; rr <= rr1 - 7; rr++)
        row_sites<V>(first_ng(rr, 6), cc1 - 7, 2, [&](auto z, int cc) {
            typedef typename decltype(z)::type T;
            typedef lane<T> L;
            const int i = fi(rr, cc);
            auto c = [&](int o) { return L::ld2(a.cdiff_sq + i + o); };
            auto gq = [&](int o) { return L::ld2(a.grad_sq + i + o); };
            T t = gquinc[0] * c(0) + gquinc[1] * (c(-ts - 1) + c(-ts + 1) + c(ts - 1) + c(ts + 1)) +
                  gquinc[2] * (c(-2 * ts) + c(2 * ts) + c(-2) + c(2)) +
                  gquinc[3] * (c(-2 * ts - 2) + c(-2 * ts + 2) + c(2 * ts - 2) + c(2 * ts + 2)) -
                  nyquist_threshold *
                      (gaussgrad[0] * gq(0) + gaussgrad[1] * (gq(-ts) + gq(ts) + gq(-1) + gq(1)) +
                       gaussgrad[2] * (gq(-ts - 1) + gq(-ts + 1) + gq(ts - 1) + gq(ts + 1)) +
                       gaussgrad[3] * (gq(-2 * ts) + gq(2 * ts) + gq(-2) + gq(2)) +
                       gaussgrad[4] * (gq(-2 * ts - 1) + gq(-2 * ts + 1) + gq(2 * ts - 1) + gq(2 * ts + 1) +
                                       gq(-ts - 2) + gq(-ts + 2) + gq(ts - 2) + gq(ts + 2)) +
                       gaussgrad[5] * (gq(-2 * ts - 2) + gq(-2 * ts + 2) + gq(2 * ts - 2) + gq(2 * ts + 2)));
            L::set_flags(a.nyq + hi(rr, cc), t > 0.0f);
        });

    // Step 7: area vote, in place. Of the nine flags a site counts, only
    // its left neighbour's is one this row has already updated: the other
    // eight are summed for the whole row first, then the row is run through
    // in order.
    for (int rr = 8; rr <= rr1 - 9; rr++) {
        uint8_t* q = a.nyq;
        const int h0 = hi(rr, first_ng(rr, 8));
        const int h1 = hi(rr, (cc1 - 9) - (((cc1 - 9) ^ rr) & 1));
        // Offsets of (rr -1, cc -1) and (rr - 1, cc + 1) from (rr, cc), and
        // the same below.
        const int ul = hi(rr - 1, first_ng(rr, 8) - 1) - h0, ur = hi(rr - 1, first_ng(rr, 8) + 1) - h0;
        const int dl = hi(rr + 1, first_ng(rr, 8) - 1) - h0, dr = hi(rr + 1, first_ng(rr, 8) + 1) - h0;
        uint8_t others[hts];
        for (int h = h0; h <= h1; h++)
            others[h - h0] = (uint8_t)(q[h] + q[h - 2 * hts] + q[h + 2 * hts] + q[h + 1] + q[h + ul] + q[h + ur] +
                                       q[h + dl] + q[h + dr]);
        for (int h = h0; h <= h1; h++) {
            int n = others[h - h0] + q[h - 1];
            if (n > 4)
                q[h] = 1;
            else if (n < 4)
                q[h] = 0;
        }
    }

    // Step 8: area-based weights in Nyquist texture. The four terms of every
    // site go first into half-size arrays, zero where the site is not
    // Nyquist texture: adding a zero leaves each sum as skipping the site
    // would (a sum that starts at +0 is never -0), so the 49 sums need no
    // test per site and run four or eight sites at once, each in the order
    // of the scalar form.
    for (int rr = 2; rr <= rr1 - 3; rr++)
        row_sites<V>(first_ng(rr, 2), cc1 - 3, 2, [&](auto z, int cc) {
            typedef typename decltype(z)::type T;
            typedef lane<T> L;
            const int j = fi(rr, cc), h = hi(rr, cc);
            auto on = L::flags(a.nyq + h);
            const T zero = L::splat(0.0f);
            const T mc = L::ld2(m + j), m_l = L::ld2(m + j - 1), m_r = L::ld2(m + j + 1);
            const T m_u = L::ld2(m + j - ts), m_d = L::ld2(m + j + ts);
            L::st(a.area_sh + h, sel(on, mc - 0.5f * (m_l + m_r), zero));
            L::st(a.area_sv + h, sel(on, mc - 0.5f * (m_u + m_d), zero));
            L::st(a.area_qh + h, sel(on, 0.5f * (sqr_v(mc - m_l) + sqr_v(mc - m_r)), zero));
            L::st(a.area_qv + h, sel(on, 0.5f * (sqr_v(mc - m_u) + sqr_v(mc - m_d)), zero));
            L::st(a.area_n + h, sel(on, L::splat(1.0f), zero));
        });
    for (int rr = 8; rr <= rr1 - 9; rr++)
        row_sites<V>(first_ng(rr, 8), cc1 - 9, 2, [&](auto z, int cc) {
            typedef typename decltype(z)::type T;
            typedef lane<T> L;
            const int h = hi(rr, cc);
            auto on = L::flags(a.nyq + h);
            if (!L::any(on)) return;
            T sh = L::splat(0.0f), sv = sh, qh = sh, qv = sh, cnt = sh;
            for (int dy = -6; dy <= 6; dy += 2)
                for (int dx = -6; dx <= 6; dx += 2) {
                    const int o = hi(rr + dy, cc + dx);
                    sh += L::ld(a.area_sh + o);
                    sv += L::ld(a.area_sv + o);
                    qh += L::ld(a.area_qh + o);
                    qv += L::ld(a.area_qv + o);
                    cnt += L::ld(a.area_n + o);
                }
            T hcv = eps2 + vabs(cnt * qh - sh * sh);
            T vcv = eps2 + vabs(cnt * qv - sv * sv);
            L::st(a.hv_wt + h, sel(on, hcv / (vcv + hcv), L::ld(a.hv_wt + h)));
        });

    // Step 9: green at red and blue sites, in place (a row reads the
    // weights of the rows above and below only).
    for (int rr = 8; rr <= rr1 - 9; rr++)
        row_sites<V>(first_ng(rr, 8), cc1 - 9, 2, [&](auto z, int cc) {
            typedef typename decltype(z)::type T;
            typedef lane<T> L;
            const int i = fi(rr, cc), h = hi(rr, cc);
            float* w = a.hv_wt;
            auto at = [&](const float* f, int dy, int dx) { return L::ld(f + hi(rr + dy, cc + dx)); };
            T alt = 0.25f * (at(w, -1, -1) + at(w, -1, 1) + at(w, 1, -1) + at(w, 1, 1));
            T wc = L::ld(w + h);
            wc = sel(vabs(0.5f - wc) < vabs(0.5f - alt), alt, wc);
            L::st(w + h, wc);
            T cr = L::ld2(a.hdiff + i) * (1.0f - wc) + L::ld2(a.vdiff + i) * wc;
            L::st(a.chroma_r + h, cr);
            T gc = L::ld(a.m_ng + h) + cr;
            L::st(a.green_ng + h, gc);
            // The neighbours are green sites, whose green is the mosaic.
            auto nq = L::flags(a.nyq + h);
            L::st(a.curv_h + h, sel(nq, sqr_v(gc - 0.5f * (L::ld2(m + i - 1) + L::ld2(m + i + 1))), L::splat(0.0f)));
            L::st(a.curv_v + h, sel(nq, sqr_v(gc - 0.5f * (L::ld2(m + i - ts) + L::ld2(m + i + ts))), L::splat(0.0f)));
        });

    // Step 10: Nyquist refinement.
    for (int rr = 8; rr <= rr1 - 9; rr++)
        row_sites<V>(first_ng(rr, 8), cc1 - 9, 2, [&](auto z, int cc) {
            typedef typename decltype(z)::type T;
            typedef lane<T> L;
            const int h = hi(rr, cc);
            auto on = L::flags(a.nyq + h);
            if (!L::any(on)) return;
            auto ring = [&](const float* c) {
                auto C = [&](int dy, int dx) { return L::ld(c + hi(rr + dy, cc + dx)); };
                return eps2 + gquinc_curv[0] * L::ld(c + h) +
                       gquinc_curv[1] * (C(-1, -1) + C(-1, 1) + C(1, -1) + C(1, 1)) +
                       gquinc_curv[2] * (C(-2, 0) + C(2, 0) + C(0, -2) + C(0, 2)) +
                       gquinc_curv[3] * (C(-2, -2) + C(-2, 2) + C(2, -2) + C(2, 2));
            };
            T gh = ring(a.curv_h);
            T gv = ring(a.curv_v);
            const int i = fi(rr, cc);
            T cr = (L::ld2(a.hdiff + i) * gv + L::ld2(a.vdiff + i) * gh) / (gv + gh);
            L::st(a.chroma_r + h, sel(on, cr, L::ld(a.chroma_r + h)));
            L::st(a.green_ng + h, sel(on, L::ld(a.m_ng + h) + cr, L::ld(a.green_ng + h)));
        });

    // Step 11: diagonal red/blue estimates. Every sample read here is at a
    // non-green site, so the half-size copy of the mosaic serves them, four
    // consecutive sites of a row lying side by side in it.
    for (int rr = 8; rr <= rr1 - 9; rr++)
        row_sites<V>(first_ng(rr, 8), cc1 - 9, 2, [&](auto z, int cc) {
            typedef typename decltype(z)::type T;
            typedef lane<T> L;
            const int h = hi(rr, cc);
            // The half-size entry of the site (dy, dx) away.
            auto at = [&](const float* f, int dy, int dx) { return L::ld(f + hi(rr + dy, cc + dx)); };
            auto even_ring = [&](const float* d) {
                return eps2 + gausseven[0] * (at(d, -1, 0) + at(d, 0, -1) + at(d, 0, 1) + at(d, 1, 0)) +
                       gausseven[1] * (at(d, -2, -1) + at(d, -2, 1) + at(d, -1, -2) + at(d, -1, 2) + at(d, 1, -2) +
                                       at(d, 1, 2) + at(d, 2, -1) + at(d, 2, 1));
            };
            T varp = even_ring(a.dsq_p);
            T varm = even_ring(a.dsq_m);
            L::st(a.pm_wt + h, varm / (varp + varm));

            const float* mn = a.m_ng;
            const T mc = L::ld(mn + h);
            auto estimate = [&](int dy, int dx) {
                T m1 = at(mn, dy, dx), m2 = at(mn, 2 * dy, 2 * dx);
                T c = 2.0f * m1 / (eps + mc + m2);
                return sel(vabs(1.0f - c) < ratio_threshold, mc * c, m1 + 0.5f * (mc - m2));
            };
            T e_se = estimate(1, 1);
            T e_nw = estimate(-1, -1);
            T e_ne = estimate(-1, 1);
            T e_sw = estimate(1, -1);

            const float* dgm = a.dgm;
            const float* dgp = a.dgp;
            const T dgm_c = L::ld(dgm + h), dgp_c = L::ld(dgp + h);
            T w_se = eps + dgm_c + at(dgm, 1, 1) + at(dgm, 2, 2);
            T w_nw = eps + dgm_c + at(dgm, -1, -1) + at(dgm, -2, -2);
            T w_ne = eps + dgp_c + at(dgp, -1, 1) + at(dgp, -2, 2);
            T w_sw = eps + dgp_c + at(dgp, 1, -1) + at(dgp, 2, -2);

            T rbm = (w_se * e_nw + w_nw * e_se) / (w_se + w_nw);
            T rbp = (w_ne * e_sw + w_sw * e_ne) / (w_ne + w_sw);

            auto bound_diag = [&](T v, T na, T nb) {
                T b = bound_v(v, na, nb);
                T w = 2.0f * (mc - v) / (eps + v + mc);
                v = sel(v < mc, sel(2.0f * v < mc, b, w * v + (1.0f - w) * b), v);
                return sel(v > clip_level, bound_v(v, na, nb), v);
            };
            L::st(a.rb_p + h, bound_diag(rbp, at(mn, -1, 1), at(mn, 1, -1)));
            L::st(a.rb_m + h, bound_diag(rbm, at(mn, -1, -1), at(mn, 1, 1)));
        });

    // Step 12: average of the two non-green colours, in place (a row reads
    // the weights of the rows above and below only).
    for (int rr = 10; rr <= rr1 - 11; rr++)
        row_sites<V>(first_ng(rr, 10), cc1 - 11, 2, [&](auto z, int cc) {
            typedef typename decltype(z)::type T;
            typedef lane<T> L;
            const int h = hi(rr, cc);
            float* w = a.pm_wt;
            auto at = [&](const float* f, int dy, int dx) { return L::ld(f + hi(rr + dy, cc + dx)); };
            T alt = 0.25f * (at(w, -1, -1) + at(w, -1, 1) + at(w, 1, -1) + at(w, 1, 1));
            T wc = L::ld(w + h);
            wc = sel(vabs(0.5f - wc) < vabs(0.5f - alt), alt, wc);
            L::st(w + h, wc);
            L::st(a.rb_int + h, 0.5f * (L::ld(a.m_ng + h) + L::ld(a.rb_m + h) * (1.0f - wc) + L::ld(a.rb_p + h) * wc));
        });

    // Step 13: green from the diagonal estimates where those are the more
    // decided ones.
    for (int rr = 12; rr <= rr1 - 13; rr++)
        row_sites<V>(first_ng(rr, 12), cc1 - 13, 2, [&](auto z, int cc) {
            typedef typename decltype(z)::type T;
            typedef lane<T> L;
            const int i = fi(rr, cc), h = hi(rr, cc);
            const T hv = L::ld(a.hv_wt + h);
            auto keep = vabs(0.5f - L::ld(a.pm_wt + h)) < vabs(0.5f - hv);
            if (L::all(keep)) return;
            const float* ri = a.rb_int;
            const T r = L::ld(ri + h);
            auto est = [&](T g, T r2) {
                T k = 2.0f * g / (eps + r + r2);
                return sel(vabs(1.0f - k) < ratio_threshold, r * k, g + 0.5f * (r - r2));
            };
            const T m_u = L::ld2(m + i - ts), m_d = L::ld2(m + i + ts);
            const T m_l = L::ld2(m + i - 1), m_r = L::ld2(m + i + 1);
            T gu = est(m_u, L::ld(ri + hi(rr - 2, cc)));
            T gd = est(m_d, L::ld(ri + hi(rr + 2, cc)));
            T gl = est(m_l, L::ld(ri + hi(rr, cc - 2)));
            T gr = est(m_r, L::ld(ri + hi(rr, cc + 2)));
            const T wv_u = L::ld2(a.wv + i - ts), wv_d = L::ld2(a.wv + i + ts);
            const T wh_l = L::ld2(a.wh + i - 1), wh_r = L::ld2(a.wh + i + 1);
            T gv = (wv_u * gd + wv_d * gu) / (wv_u + wv_d);
            T gh = (wh_l * gr + wh_r * gl) / (wh_l + wh_r);
            auto bound_lo = [&](T v, T na, T nb) {
                T b = bound_v(v, na, nb);
                T w = 2.0f * (r - v) / (eps + v + r);
                return sel(v < r, sel(2.0f * v < r, b, w * v + (1.0f - w) * b), v);
            };
            gv = bound_lo(gv, m_u, m_d);
            gh = bound_lo(gh, m_l, m_r);
            gh = sel(gh > clip_level, bound_v(gh, m_l, m_r), gh);
            gv = sel(gv > clip_level, bound_v(gv, m_u, m_d), gv);
            T gn = gh * (1.0f - hv) + gv * hv;
            L::st(a.green_ng + h, sel(keep, L::ld(a.green_ng + h), gn));
            L::st(a.chroma_r + h, sel(keep, L::ld(a.chroma_r + h), gn - L::ld(a.m_ng + h)));
        });

    // Step 14: blue sites move their colour difference to chroma_b.
    for (int rr = 13; rr <= rr1 - 13; rr += 2)
        for (int cc = 13; cc <= cc1 - 13; cc += 2) {
            int h = hi(rr, cc);
            a.chroma_b[h] = a.chroma_r[h];
            a.chroma_r[h] = 0.0f;
        }

    // Step 15: the opposite colour difference at each non-green site, in
    // place (a row reads the rows one and three above and below only).
    for (int rr = 14; rr <= rr1 - 15; rr++)
        row_sites<V>(first_ng(rr, 14), cc1 - 15, 2, [&](auto z, int cc) {
            typedef typename decltype(z)::type T;
            typedef lane<T> L;
            float* d = (rr & 1) ? a.chroma_r : a.chroma_b;
            auto D = [&](int dy, int dx) { return L::ld(d + hi(rr + dy, cc + dx)); };
            const T d_nw = D(-1, -1), d_ne = D(-1, 1), d_sw = D(1, -1), d_se = D(1, 1);
            const T d_nw3 = D(-3, -3), d_ne3 = D(-3, 3), d_sw3 = D(3, -3), d_se3 = D(3, 3);
            T w_nw = 1.0f / (eps + vabs(d_nw - d_se) + vabs(d_nw - d_nw3) + vabs(d_se - d_nw3));
            T w_ne = 1.0f / (eps + vabs(d_ne - d_sw) + vabs(d_ne - d_ne3) + vabs(d_sw - d_ne3));
            T w_sw = 1.0f / (eps + vabs(d_sw - d_ne) + vabs(d_sw - d_se3) + vabs(d_ne - d_sw3));
            T w_se = 1.0f / (eps + vabs(d_se - d_nw) + vabs(d_se - d_sw3) + vabs(d_nw - d_se3));
            T v = (w_nw * (1.325f * d_nw - 0.175f * d_nw3 - 0.075f * D(-1, -3) - 0.075f * D(-3, -1)) +
                   w_ne * (1.325f * d_ne - 0.175f * d_ne3 - 0.075f * D(-1, 3) - 0.075f * d_se) +
                   w_sw * (1.325f * d_sw - 0.175f * d_sw3 - 0.075f * D(1, -3) - 0.075f * d_nw) +
                   w_se * (1.325f * d_se - 0.175f * d_se3 - 0.075f * D(1, 3) - 0.075f * D(3, 1))) /
                  (w_nw + w_ne + w_sw + w_se);
            L::st(d + hi(rr, cc), v);
        });
}

// Step 16: the tile's inner region into the output planes.
template <class T> struct rgb_lanes {
    T r, g, b;
};

// At the non-green sites from (rr, cc) on.
template <class T> inline rgb_lanes<T> output_non_green(const tile_arrays& a, int rr, int cc) {
    typedef lane<T> L;
    const int h = hi(rr, cc);
    T gv = L::ld(a.green_ng + h);
    return {65535.0f * (gv - L::ld(a.chroma_r + h)), 65535.0f * gv, 65535.0f * (gv - L::ld(a.chroma_b + h))};
}

// At the green sites from (rr, cc) on: red and blue from the colour
// differences of the four non-green neighbours.
template <class T> inline rgb_lanes<T> output_green(const tile_arrays& a, int rr, int cc) {
    typedef lane<T> L;
    T gv = L::ld2(a.mosaic + fi(rr, cc));
    const int hu = hi(rr - 1, cc), hd = hi(rr + 1, cc), hl = hi(rr, cc - 1), hr = hi(rr, cc + 1);
    T wu = L::ld(a.hv_wt + hu), wd = L::ld(a.hv_wt + hd);
    T wl = 1.0f - L::ld(a.hv_wt + hl), wr = 1.0f - L::ld(a.hv_wt + hr);
    T t = 1.0f / (wu + wr + wl + wd);
    auto diff = [&](const float* c) {
        return wu * L::ld(c + hu) + wr * L::ld(c + hr) + wl * L::ld(c + hl) + wd * L::ld(c + hd);
    };
    return {65535.0f * (gv - t * diff(a.chroma_r)), 65535.0f * gv, 65535.0f * (gv - t * diff(a.chroma_b))};
}

template <class V>
void write_tile(const tile_geometry& g, const tile_arrays& a, float** red, float** green, float** blue) {
    for (int rr = border; rr <= g.rr1 - border - 1; rr++) {
        const int row = g.top + rr;
        int cc = border;
#ifdef AMAZE_VECTORS
        // Eight columns at a time: four sites of each kind, interleaved.
        if (lane<V>::n >= 4)
            for (; cc + 7 <= g.cc1 - border - 1; cc += 8) {
                rgb_lanes<vf4> even, odd;
                if (is_green(rr, cc)) {
                    even = output_green<vf4>(a, rr, cc);
                    odd = output_non_green<vf4>(a, rr, cc + 1);
                } else {
                    even = output_non_green<vf4>(a, rr, cc);
                    odd = output_green<vf4>(a, rr, cc + 1);
                }
                auto put = [&](float** plane, vf4 e, vf4 o) {
                    float* p = &plane[row][g.left + cc];
                    st4(p, __builtin_shuffle(e, o, vi4{0, 4, 1, 5}));
                    st4(p + 4, __builtin_shuffle(e, o, vi4{2, 6, 3, 7}));
                };
                put(red, even.r, odd.r);
                put(green, even.g, odd.g);
                put(blue, even.b, odd.b);
            }
#endif
        for (; cc <= g.cc1 - border - 1; cc++) {
            rgb_lanes<float> v = is_green(rr, cc) ? output_green<float>(a, rr, cc) : output_non_green<float>(a, rr, cc);
            const int col = g.left + cc;
            red[row][col] = v.r;
            green[row][col] = v.g;
            blue[row][col] = v.b;
        }
    }
}

// One tile: samples in, all steps, inner region out.
template <class V>
void run_tile(const tile_geometry& g, float** raw, int winx, int winy, int winw, int winh, tile_arrays& a,
              float** red, float** green, float** blue) {
    fill_tile<V>(g, raw, winx, winy, winw, winh, a);
    process_tile<V>(g, a);
    write_tile<V>(g, a, red, green, blue);
}

#ifdef AMAZE_EIGHT_LANES
__attribute__((target("avx2"), flatten)) void run_tile_8(const tile_geometry& g, float** raw, int winx, int winy,
                                                          int winw, int winh, tile_arrays& a, float** red,
                                                          float** green, float** blue) {
    run_tile<vf8>(g, raw, winx, winy, winw, winh, a, red, green, blue);
}
#endif

bool lanes_available(int lanes) {
    switch (lanes) {
    case 1:
        return true;
#ifdef AMAZE_VECTORS
    case 4:
        return true;
#endif
#ifdef AMAZE_EIGHT_LANES
    case 8:
        return __builtin_cpu_supports("avx2");
#endif
    default:
        return false;
    }
}

int widest_lanes() { return lanes_available(8) ? 8 : (lanes_available(4) ? 4 : 1); }

}  // namespace

void amaze_set_scratch_poison(bool on, float value) {
    scratch_poison.on = on;
    scratch_poison.value = value;
}

bool amaze_set_lanes_for_tests(int lanes) {
    if (lanes != 0 && !lanes_available(lanes)) return false;
    lanes_setting = lanes;
    return true;
}

// The mosaic rows the tiles below a tile row still read: from the top of
// the next tile row, or from the rows a tile past the window's bottom
// reflects (fill_tile), whichever is higher up. Rows above it go back to
// the system as soon as every tile row above is done, which lowers a single
// frame's peak at the end of the demosaic by most of the mosaic.
struct mosaic_release {
    bool on = false;
    float* first = nullptr;  // row winy
    ptrdiff_t stride = 0;    // floats from one row to the next
    int winy = 0, winh = 0, tile_rows = 0, tile_cols = 0;
    std::mutex m;
    std::vector<int> left;  // tiles of each tile row not yet done
    int done_rows = 0;      // tile rows 0 .. done_rows - 1 are done
    int released = 0;       // rows winy .. winy + released - 1 are given back

    void start(float** raw, int winy_, int winh_, int tile_rows_, int tile_cols_) {
        // Only rows that lie one after another in one block.
        if (winh_ < 2 || tile_rows_ < 2) return;
        first = raw[winy_];
        stride = raw[winy_ + 1] - raw[winy_];
        if (stride <= 0) return;
        for (int r = 0; r < winh_; r++)
            if (raw[winy_ + r] != first + r * stride) return;
        winy = winy_;
        winh = winh_;
        tile_rows = tile_rows_;
        tile_cols = tile_cols_;
        left.assign(tile_rows, tile_cols);
        on = true;
    }

    void tile_done(int tile_row) {
        if (!on) return;
        std::lock_guard<std::mutex> lock(m);
        if (--left[tile_row] > 0) return;
        while (done_rows < tile_rows && left[done_rows] == 0) done_rows++;
        if (done_rows >= tile_rows) return;  // the caller frees the mosaic now
        // Window rows (from winy) that tile row done_rows and later read.
        int next_top = -border + done_rows * tile_step;
        int bound = next_top < winh - 18 ? next_top : winh - 18;
        if (bound <= released) return;
        image_release_range(first + (ptrdiff_t)released * stride, (size_t)(bound - released) * stride * sizeof(float));
        released = bound;
    }
};

void amaze_demosaic(float** raw, float** red, float** green, float** blue, int winx, int winy, int winw,
                    int winh, bool mosaic_done) {
    report_printf("AMaZE interpolation ...\n");
    fflush(stdout);
    clock_t start = clock();

    const int tile_rows = winh > 0 ? (winh + border + tile_step - 1) / tile_step : 0;
    const int tile_cols = winw > 0 ? (winw + border + tile_step - 1) / tile_step : 0;
    const int tiles = tile_rows * tile_cols;
    int threads = parallel_threads();
    int nblocks = threads < tiles ? threads : (tiles > 0 ? tiles : 1);
    const poison_setting poison = scratch_poison;
    const int lanes = lanes_setting ? lanes_setting : widest_lanes();

    // One working block per worker, each carved into the tile arrays.
    const size_t bytes = block_size();
    uint8_t** blocks = (uint8_t**)calloc_or_die(nblocks, sizeof(uint8_t*));
    tile_arrays* arrays = (tile_arrays*)calloc_or_die(nblocks, sizeof(tile_arrays));
    for (int k = 0; k < nblocks; k++) {
        blocks[k] = (uint8_t*)calloc_or_die(1, bytes);
        carve((uint8_t*)(((uintptr_t)blocks[k] + 63) & ~(uintptr_t)63), &arrays[k]);
    }

    mosaic_release release;
    if (mosaic_done && image_release_gives_back()) release.start(raw, winy, winh, tile_rows, tile_cols);

    parallel_for_threads(threads, 0, tiles, 1, [&](int lo, int hi_, int worker) {
        // A call from inside another loop's chunk runs all its tiles on
        // that one thread, under the outer loop's worker index. The array
        // pointers are copied into a local: byte stores into `nyq` could
        // otherwise alias them and force reloads in every inner loop.
        tile_arrays a = arrays[worker < nblocks ? worker : 0];
        for (int t = lo; t < hi_; t++) {
            tile_geometry g = tile_at(t / tile_cols, t % tile_cols, winx, winy, winw, winh);
            if (poison.on) {
                float* f = (float*)(void*)a.mosaic;
                size_t n = (size_t)((uint8_t*)a.nyq - (uint8_t*)a.mosaic) / sizeof(float);
                for (size_t k = 0; k < n; k++) f[k] = poison.value;
                memset(a.nyq, 0xff, ts * hts);
            }
            clear_tile_arrays(g, a);
            switch (lanes) {
#ifdef AMAZE_EIGHT_LANES
            case 8:
                run_tile_8(g, raw, winx, winy, winw, winh, a, red, green, blue);
                break;
#endif
#ifdef AMAZE_VECTORS
            case 4:
                run_tile<vf4>(g, raw, winx, winy, winw, winh, a, red, green, blue);
                break;
#endif
            default:
                run_tile<float>(g, raw, winx, winy, winw, winh, a, red, green, blue);
            }
            release.tile_done(t / tile_cols);
        }
    });

    for (int k = 0; k < nblocks; k++) free(blocks[k]);
    free(arrays);
    free(blocks);
    report_printf("Amaze took %.2f s\n", (double)(clock() - start) / CLOCKS_PER_SEC);
}
