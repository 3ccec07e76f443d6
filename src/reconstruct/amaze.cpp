// Bayer demosaic in overlapping 160 x 160 tiles: green from adaptive ratios
// and colour differences weighted by gradients and by the variance of the
// differences (with an area-based vote in Nyquist-frequency texture), red and
// blue through diagonal colour differences and a final chroma refinement.
//
// All tile arithmetic is single precision on samples divided by 65535, so
// that 1.0 is the clip level and 0.8 the near-clip level.
#include "reconstruct/amaze.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/parallel.h"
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
    float* green_est;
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

inline float sqr(float x) { return x * x; }

// Clamps x into the closed interval between a and b (in either order).
inline float bound(float x, float a, float b) {
    float lo = a < b ? a : b, hi_ = a < b ? b : a;
    return x < lo ? lo : (x > hi_ ? hi_ : x);
}

inline int is_green(int r, int c) { return (r + c) & 1; }
// First non-green column at or after c0 in tile row r.
inline int first_ng(int r, int c0) { return c0 + ((c0 ^ r) & 1); }

inline int clamp_int(int v, int lo, int hi_) { return v < lo ? lo : (v > hi_ ? hi_ : v); }

size_t aligned_size(size_t bytes) { return (bytes + 63) / 64 * 64 + 64; }

void carve(uint8_t* base, tile_arrays* a) {
    const size_t full = aligned_size(sizeof(float) * ts * ts);
    const size_t half = aligned_size(sizeof(float) * ts * hts);
    uint8_t* p = base;
    float** fulls[] = {&a->mosaic, &a->green_est, &a->wv,       &a->wh,       &a->grad_sq, &a->vdiff,
                       &a->hdiff,  &a->vdiff_ha,  &a->hdiff_ha, &a->vdis,     &a->hdis,    &a->cdiff_sq};
    for (float** f : fulls) {
        *f = (float*)p;
        p += full;
    }
    float** halves[] = {&a->hv_wt, &a->chroma_r, &a->chroma_b, &a->dgp,  &a->dgm,  &a->dsq_p, &a->dsq_m,
                        &a->curv_h, &a->curv_v,  &a->rb_p,     &a->rb_m, &a->pm_wt, &a->rb_int};
    for (float** f : halves) {
        *f = (float*)p;
        p += half;
    }
    a->nyq = p;
}

size_t block_size() {
    return 12 * aligned_size(sizeof(float) * ts * ts) + 13 * aligned_size(sizeof(float) * ts * hts) +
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

// Step 0: tile samples from the image, reflected across the window edges.
void fill_tile(const tile_geometry& g, float** raw, int winx, int winy, int winw, int winh, tile_arrays& a) {
    for (int rr = 0; rr < g.rr1; rr++) {
        int row_out = rr < g.rrmin || rr >= g.rrmax;
        for (int cc = 0; cc < g.cc1; cc++) {
            int col_out = cc < g.ccmin || cc >= g.ccmax;
            int row, col;
            if (rr < g.rrmin)
                row = (col_out ? winy + 32 : winy + 16) - rr;
            else if (rr >= g.rrmax)
                row = winy + winh - 2 - (rr - g.rrmax);
            else
                row = g.top + rr;
            if (cc < g.ccmin)
                col = (row_out ? winx + 32 : winx + 16) - cc;
            else if (cc >= g.ccmax)
                col = winx + winw - 2 - (cc - g.ccmax);
            else
                col = g.left + cc;
            // Only windows below 33 x 33 reach past the window here; keep
            // their reads inside it.
            row = clamp_int(row, winy, winy + winh - 1);
            col = clamp_int(col, winx, winx + winw - 1);
            float v = raw[row][col] / 65535.0f;
            a.mosaic[fi(rr, cc)] = v;
            if (is_green(rr, cc)) a.green_est[fi(rr, cc)] = v;
        }
    }
}

void process_tile(const tile_geometry& g, tile_arrays& a) {
    const int rr1 = g.rr1, cc1 = g.cc1;
    const float* m = a.mosaic;
    float* cfa_g = a.green_est;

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
        for (int cc = 6; cc <= cc1 - 7; cc += 2) {
            int n, gs;
            if ((rr & 1) == 0) {
                n = fi(rr, cc);
                gs = n + 1;
            } else {
                gs = fi(rr, cc);
                n = gs + 1;
            }
            int h = hi(rr, cc);
            a.dgp[h] = fabsf(m[n - ts + 1] - m[n + ts - 1]);
            a.dgm[h] = fabsf(m[n + ts + 1] - m[n - ts - 1]);
            a.dsq_p[h] = sqr(m[gs] - m[gs - ts + 1]) + sqr(m[gs] - m[gs + ts - 1]);
            a.dsq_m[h] = sqr(m[gs] - m[gs - ts - 1]) + sqr(m[gs] - m[gs + ts + 1]);
        }

    // Step 3: directional green estimates.
    for (int rr = 4; rr <= rr1 - 5; rr++)
        for (int cc = 4; cc <= cc1 - 5; cc++) {
            int i = fi(rr, cc);
            float s = is_green(rr, cc) ? -1.0f : 1.0f;
            const float* wv = a.wv;
            const float* wh = a.wh;
            float mc = m[i];
            float qu = m[i - ts] * (wv[i - 2 * ts] + wv[i]) / (wv[i - 2 * ts] * (eps + mc) + wv[i] * (eps + m[i - 2 * ts]));
            float qd = m[i + ts] * (wv[i + 2 * ts] + wv[i]) / (wv[i + 2 * ts] * (eps + mc) + wv[i] * (eps + m[i + 2 * ts]));
            float ql = m[i - 1] * (wh[i - 2] + wh[i]) / (wh[i - 2] * (eps + mc) + wh[i] * (eps + m[i - 2]));
            float qr = m[i + 1] * (wh[i + 2] + wh[i]) / (wh[i + 2] * (eps + mc) + wh[i] * (eps + m[i + 2]));
            float pu = m[i - ts] + 0.5f * (mc - m[i - 2 * ts]);
            float pd = m[i + ts] + 0.5f * (mc - m[i + 2 * ts]);
            float pl = m[i - 1] + 0.5f * (mc - m[i - 2]);
            float pr = m[i + 1] + 0.5f * (mc - m[i + 2]);
            float au = fabsf(1.0f - qu) < ratio_threshold ? mc * qu : pu;
            float ad = fabsf(1.0f - qd) < ratio_threshold ? mc * qd : pd;
            float al = fabsf(1.0f - ql) < ratio_threshold ? mc * ql : pl;
            float ar = fabsf(1.0f - qr) < ratio_threshold ? mc * qr : pr;
            float hw = wh[i - 1] / (wh[i - 1] + wh[i + 1]);
            float vw = wv[i - ts] / (wv[i - ts] + wv[i + ts]);
            float gh0 = hw * pr + (1.0f - hw) * pl;
            float gv0 = vw * pd + (1.0f - vw) * pu;
            a.hdiff_ha[i] = s * (gh0 - mc);
            a.vdiff_ha[i] = s * (gv0 - mc);
            if (mc > near_clip || gv0 > near_clip || gh0 > near_clip) {
                au = pu;
                ad = pd;
                al = pl;
                ar = pr;
                a.vdiff[i] = a.vdiff_ha[i];
                a.hdiff[i] = a.hdiff_ha[i];
            } else {
                a.vdiff[i] = s * (vw * ad + (1.0f - vw) * au - mc);
                a.hdiff[i] = s * (hw * ar + (1.0f - hw) * al - mc);
            }
            float pv = sqr(pu - pd), av = sqr(au - ad);
            float ph = sqr(pl - pr), ah = sqr(al - ar);
            a.vdis[i] = pv < av ? pv : av;
            a.hdis[i] = ph < ah ? ph : ah;
        }

    // Step 4: choice and bounding of the differences, in place; the four
    // columns of a group see the values as they stood before the group.
    auto spread = [](float x, float y, float z) { return 3.0f * (x * x + y * y + z * z) - sqr(x + y + z); };
    for (int rr = 4; rr <= rr1 - 5; rr++)
        for (int c0 = 4; c0 <= cc1 - 5; c0 += 4) {
            int n = cc1 - 5 - c0 + 1;
            if (n > 4) n = 4;
            float new_h[4], new_v[4];
            for (int k = 0; k < n; k++) {
                int cc = c0 + k;
                int i = fi(rr, cc);
                float s = is_green(rr, cc) ? -1.0f : 1.0f;
                float mc = m[i];
                float hd = a.hdiff[i];
                float vd = a.vdiff[i];
                if (spread(a.hdiff_ha[i - 2], a.hdiff_ha[i], a.hdiff_ha[i + 2]) <
                    spread(a.hdiff[i - 2], a.hdiff[i], a.hdiff[i + 2]))
                    hd = a.hdiff_ha[i];
                if (spread(a.vdiff_ha[i - 2 * ts], a.vdiff_ha[i], a.vdiff_ha[i + 2 * ts]) <
                    spread(a.vdiff[i - 2 * ts], a.vdiff[i], a.vdiff[i + 2 * ts]))
                    vd = a.vdiff_ha[i];

                float gh = mc + s * hd;
                float bh = s * (bound(gh, m[i - 1], m[i + 1]) - mc);
                if (gh > clip_level) {
                    hd = bh;
                } else if (s * hd < 0.0f) {
                    if (3.0f * s * hd < -(gh + mc)) {
                        hd = bh;
                    } else {
                        float w = 1.0f + 3.0f * s * hd / (eps + gh + mc);
                        hd = w * hd + (1.0f - w) * bh;
                    }
                }

                float gv = mc + s * vd;
                float bv = s * (bound(gv, m[i - ts], m[i + ts]) - mc);
                if (gv > clip_level) {
                    vd = bv;
                } else if (s * vd < 0.0f) {
                    if (3.0f * s * vd < -(gv + mc)) {
                        vd = bv;
                    } else {
                        float w = 1.0f + 3.0f * s * vd / (eps + gv + mc);
                        vd = w * vd + (1.0f - w) * bv;
                    }
                }
                new_h[k] = hd;
                new_v[k] = vd;
            }
            for (int k = 0; k < n; k++) {
                int i = fi(rr, c0 + k);
                a.hdiff[i] = new_h[k];
                a.vdiff[i] = new_v[k];
                a.cdiff_sq[i] = sqr(new_v[k] - new_h[k]);
            }
        }

    // Step 5: variance weights at the non-green sites.
    for (int rr = 6; rr <= rr1 - 7; rr++)
        for (int cc = first_ng(rr, 6); cc <= cc1 - 7; cc += 2) {
            int i = fi(rr, cc);
            const float* vd = a.vdiff;
            const float* hd = a.hdiff;
            float tu = vd[i] + vd[i - ts] + vd[i - 2 * ts] + vd[i - 3 * ts];
            float td = vd[i] + vd[i + ts] + vd[i + 2 * ts] + vd[i + 3 * ts];
            float tl = hd[i] + hd[i - 1] + hd[i - 2] + hd[i - 3];
            float tr = hd[i] + hd[i + 1] + hd[i + 2] + hd[i + 3];
            float su = 0, sd = 0, sl = 0, sr = 0;
            for (int k = 0; k <= 3; k++) {
                su += sqr(vd[i - k * ts] - tu);
                sd += sqr(vd[i + k * ts] - td);
                sl += sqr(hd[i - k] - tl);
                sr += sqr(hd[i + k] - tr);
            }
            float hw = a.wh[i - 1] / (a.wh[i - 1] + a.wh[i + 1]);
            float vw = a.wv[i - ts] / (a.wv[i - ts] + a.wv[i + ts]);
            float vcv = eps2 + vw * sd + (1.0f - vw) * su;
            float hcv = eps2 + hw * sr + (1.0f - hw) * sl;
            const float* vs = a.vdis;
            const float* hs = a.hdis;
            float ku = vs[i] + vs[i - ts] + vs[i - 2 * ts];
            float kd = vs[i] + vs[i + ts] + vs[i + 2 * ts];
            float kl = hs[i] + hs[i - 1] + hs[i - 2];
            float kr = hs[i] + hs[i + 1] + hs[i + 2];
            float vcv1 = eps2 + vw * kd + (1.0f - vw) * ku;
            float hcv1 = eps2 + hw * kr + (1.0f - hw) * kl;
            float varwt = hcv / (vcv + hcv);
            float diffwt = hcv1 / (vcv1 + hcv1);
            if ((0.5f - varwt) * (0.5f - diffwt) > 0.0f && fabsf(0.5f - diffwt) < fabsf(0.5f - varwt))
                a.hv_wt[hi(rr, cc)] = varwt;
            else
                a.hv_wt[hi(rr, cc)] = diffwt;
        }

    // Step 6: Nyquist test.
    for (int rr = 6; rr <= rr1 - 7; rr++)
        for (int cc = first_ng(rr, 6); cc <= cc1 - 7; cc += 2) {
            int i = fi(rr, cc);
            const float* c = a.cdiff_sq;
            const float* gq = a.grad_sq;
            float t = gquinc[0] * c[i] +
                      gquinc[1] * (c[i - ts - 1] + c[i - ts + 1] + c[i + ts - 1] + c[i + ts + 1]) +
                      gquinc[2] * (c[i - 2 * ts] + c[i + 2 * ts] + c[i - 2] + c[i + 2]) +
                      gquinc[3] * (c[i - 2 * ts - 2] + c[i - 2 * ts + 2] + c[i + 2 * ts - 2] + c[i + 2 * ts + 2]) -
                      nyquist_threshold *
                          (gaussgrad[0] * gq[i] + gaussgrad[1] * (gq[i - ts] + gq[i + ts] + gq[i - 1] + gq[i + 1]) +
                           gaussgrad[2] * (gq[i - ts - 1] + gq[i - ts + 1] + gq[i + ts - 1] + gq[i + ts + 1]) +
                           gaussgrad[3] * (gq[i - 2 * ts] + gq[i + 2 * ts] + gq[i - 2] + gq[i + 2]) +
                           gaussgrad[4] * (gq[i - 2 * ts - 1] + gq[i - 2 * ts + 1] + gq[i + 2 * ts - 1] +
                                           gq[i + 2 * ts + 1] + gq[i - ts - 2] + gq[i - ts + 2] + gq[i + ts - 2] +
                                           gq[i + ts + 2]) +
                           gaussgrad[5] *
                               (gq[i - 2 * ts - 2] + gq[i - 2 * ts + 2] + gq[i + 2 * ts - 2] + gq[i + 2 * ts + 2]));
            if (t > 0.0f) a.nyq[hi(rr, cc)] = 1;
        }

    // Step 7: area vote, in place.
    for (int rr = 8; rr <= rr1 - 9; rr++)
        for (int cc = first_ng(rr, 8); cc <= cc1 - 9; cc += 2) {
            const uint8_t* q = a.nyq;
            int n = q[hi(rr, cc)] + q[hi(rr - 2, cc)] + q[hi(rr + 2, cc)] + q[hi(rr, cc - 2)] + q[hi(rr, cc + 2)] +
                    q[hi(rr - 1, cc - 1)] + q[hi(rr - 1, cc + 1)] + q[hi(rr + 1, cc - 1)] + q[hi(rr + 1, cc + 1)];
            if (n > 4)
                a.nyq[hi(rr, cc)] = 1;
            else if (n < 4)
                a.nyq[hi(rr, cc)] = 0;
        }

    // Step 8: area-based weights in Nyquist texture.
    for (int rr = 8; rr <= rr1 - 9; rr++)
        for (int cc = first_ng(rr, 8); cc <= cc1 - 9; cc += 2) {
            if (!a.nyq[hi(rr, cc)]) continue;
            float sh = 0, sv = 0, qh = 0, qv = 0, cnt = 0;
            for (int dy = -6; dy <= 6; dy += 2)
                for (int dx = -6; dx <= 6; dx += 2) {
                    if (!a.nyq[hi(rr + dy, cc + dx)]) continue;
                    int j = fi(rr + dy, cc + dx);
                    sh += m[j] - 0.5f * (m[j - 1] + m[j + 1]);
                    sv += m[j] - 0.5f * (m[j - ts] + m[j + ts]);
                    qh += 0.5f * (sqr(m[j] - m[j - 1]) + sqr(m[j] - m[j + 1]));
                    qv += 0.5f * (sqr(m[j] - m[j - ts]) + sqr(m[j] - m[j + ts]));
                    cnt += 1.0f;
                }
            float hcv = eps2 + fabsf(cnt * qh - sh * sh);
            float vcv = eps2 + fabsf(cnt * qv - sv * sv);
            a.hv_wt[hi(rr, cc)] = hcv / (vcv + hcv);
        }

    // Step 9: green at red and blue sites, in place.
    for (int rr = 8; rr <= rr1 - 9; rr++)
        for (int cc = first_ng(rr, 8); cc <= cc1 - 9; cc += 2) {
            int i = fi(rr, cc), h = hi(rr, cc);
            float* w = a.hv_wt;
            float alt = 0.25f * (w[hi(rr - 1, cc - 1)] + w[hi(rr - 1, cc + 1)] + w[hi(rr + 1, cc - 1)] +
                                 w[hi(rr + 1, cc + 1)]);
            if (fabsf(0.5f - w[h]) < fabsf(0.5f - alt)) w[h] = alt;
            a.chroma_r[h] = a.hdiff[i] * (1.0f - w[h]) + a.vdiff[i] * w[h];
            cfa_g[i] = m[i] + a.chroma_r[h];
            if (a.nyq[h]) {
                a.curv_h[h] = sqr(cfa_g[i] - 0.5f * (cfa_g[i - 1] + cfa_g[i + 1]));
                a.curv_v[h] = sqr(cfa_g[i] - 0.5f * (cfa_g[i - ts] + cfa_g[i + ts]));
            } else {
                a.curv_h[h] = 0.0f;
                a.curv_v[h] = 0.0f;
            }
        }

    // Step 10: Nyquist refinement.
    for (int rr = 8; rr <= rr1 - 9; rr++)
        for (int cc = first_ng(rr, 8); cc <= cc1 - 9; cc += 2) {
            int h = hi(rr, cc);
            if (!a.nyq[h]) continue;
            auto ring = [&](const float* c) {
                return eps2 + gquinc_curv[0] * c[h] +
                       gquinc_curv[1] * (c[hi(rr - 1, cc - 1)] + c[hi(rr - 1, cc + 1)] + c[hi(rr + 1, cc - 1)] +
                                         c[hi(rr + 1, cc + 1)]) +
                       gquinc_curv[2] * (c[hi(rr - 2, cc)] + c[hi(rr + 2, cc)] + c[hi(rr, cc - 2)] + c[hi(rr, cc + 2)]) +
                       gquinc_curv[3] * (c[hi(rr - 2, cc - 2)] + c[hi(rr - 2, cc + 2)] + c[hi(rr + 2, cc - 2)] +
                                         c[hi(rr + 2, cc + 2)]);
            };
            float gh = ring(a.curv_h);
            float gv = ring(a.curv_v);
            int i = fi(rr, cc);
            a.chroma_r[h] = (a.hdiff[i] * gv + a.vdiff[i] * gh) / (gv + gh);
            cfa_g[i] = m[i] + a.chroma_r[h];
        }

    // Step 11: diagonal red/blue estimates.
    for (int rr = 8; rr <= rr1 - 9; rr++)
        for (int cc = first_ng(rr, 8); cc <= cc1 - 9; cc += 2) {
            int i = fi(rr, cc), h = hi(rr, cc);
            auto even_ring = [&](const float* d) {
                return eps2 + gausseven[0] * (d[hi(rr - 1, cc)] + d[hi(rr, cc - 1)] + d[hi(rr, cc + 1)] + d[hi(rr + 1, cc)]) +
                       gausseven[1] * (d[hi(rr - 2, cc - 1)] + d[hi(rr - 2, cc + 1)] + d[hi(rr - 1, cc - 2)] +
                                       d[hi(rr - 1, cc + 2)] + d[hi(rr + 1, cc - 2)] + d[hi(rr + 1, cc + 2)] +
                                       d[hi(rr + 2, cc - 1)] + d[hi(rr + 2, cc + 1)]);
            };
            float varp = even_ring(a.dsq_p);
            float varm = even_ring(a.dsq_m);
            a.pm_wt[h] = varm / (varp + varm);

            float mc = m[i];
            auto estimate = [&](int o1, int o2) {
                float c = 2.0f * m[i + o1] / (eps + mc + m[i + o2]);
                return fabsf(1.0f - c) < ratio_threshold ? mc * c : m[i + o1] + 0.5f * (mc - m[i + o2]);
            };
            float e_se = estimate(ts + 1, 2 * ts + 2);
            float e_nw = estimate(-ts - 1, -2 * ts - 2);
            float e_ne = estimate(-ts + 1, -2 * ts + 2);
            float e_sw = estimate(ts - 1, 2 * ts - 2);

            const float* dgm = a.dgm;
            const float* dgp = a.dgp;
            float w_se = eps + dgm[h] + dgm[hi(rr + 1, cc + 1)] + dgm[hi(rr + 2, cc + 2)];
            float w_nw = eps + dgm[h] + dgm[hi(rr - 1, cc - 1)] + dgm[hi(rr - 2, cc - 2)];
            float w_ne = eps + dgp[h] + dgp[hi(rr - 1, cc + 1)] + dgp[hi(rr - 2, cc + 2)];
            float w_sw = eps + dgp[h] + dgp[hi(rr + 1, cc - 1)] + dgp[hi(rr + 2, cc - 2)];

            float rbm = (w_se * e_nw + w_nw * e_se) / (w_se + w_nw);
            float rbp = (w_ne * e_sw + w_sw * e_ne) / (w_ne + w_sw);

            auto bound_diag = [&](float v, float na, float nb) {
                if (v < mc) {
                    if (2.0f * v < mc) {
                        v = bound(v, na, nb);
                    } else {
                        float w = 2.0f * (mc - v) / (eps + v + mc);
                        v = w * v + (1.0f - w) * bound(v, na, nb);
                    }
                }
                if (v > clip_level) v = bound(v, na, nb);
                return v;
            };
            a.rb_p[h] = bound_diag(rbp, m[i - ts + 1], m[i + ts - 1]);
            a.rb_m[h] = bound_diag(rbm, m[i - ts - 1], m[i + ts + 1]);
        }

    // Step 12: average of the two non-green colours, in place.
    for (int rr = 10; rr <= rr1 - 11; rr++)
        for (int cc = first_ng(rr, 10); cc <= cc1 - 11; cc += 2) {
            int i = fi(rr, cc), h = hi(rr, cc);
            float* w = a.pm_wt;
            float alt = 0.25f * (w[hi(rr - 1, cc - 1)] + w[hi(rr - 1, cc + 1)] + w[hi(rr + 1, cc - 1)] +
                                 w[hi(rr + 1, cc + 1)]);
            if (fabsf(0.5f - w[h]) < fabsf(0.5f - alt)) w[h] = alt;
            a.rb_int[h] = 0.5f * (m[i] + a.rb_m[h] * (1.0f - w[h]) + a.rb_p[h] * w[h]);
        }

    // Step 13: green from the diagonal estimates where those are the more
    // decided ones.
    for (int rr = 12; rr <= rr1 - 13; rr++)
        for (int cc = first_ng(rr, 12); cc <= cc1 - 13; cc += 2) {
            int i = fi(rr, cc), h = hi(rr, cc);
            if (fabsf(0.5f - a.pm_wt[h]) < fabsf(0.5f - a.hv_wt[h])) continue;
            const float* ri = a.rb_int;
            float r = ri[h];
            float r_u = ri[hi(rr - 2, cc)], r_d = ri[hi(rr + 2, cc)];
            float r_l = ri[hi(rr, cc - 2)], r_r = ri[hi(rr, cc + 2)];
            auto est = [&](float g, float r2) {
                float k = 2.0f * g / (eps + r + r2);
                return fabsf(1.0f - k) < ratio_threshold ? r * k : g + 0.5f * (r - r2);
            };
            float gu = est(m[i - ts], r_u);
            float gd = est(m[i + ts], r_d);
            float gl = est(m[i - 1], r_l);
            float gr = est(m[i + 1], r_r);
            float gv = (a.wv[i - ts] * gd + a.wv[i + ts] * gu) / (a.wv[i - ts] + a.wv[i + ts]);
            float gh = (a.wh[i - 1] * gr + a.wh[i + 1] * gl) / (a.wh[i - 1] + a.wh[i + 1]);
            auto bound_lo = [&](float v, float na, float nb) {
                if (v < r) {
                    if (2.0f * v < r) {
                        v = bound(v, na, nb);
                    } else {
                        float w = 2.0f * (r - v) / (eps + v + r);
                        v = w * v + (1.0f - w) * bound(v, na, nb);
                    }
                }
                return v;
            };
            gv = bound_lo(gv, m[i - ts], m[i + ts]);
            gh = bound_lo(gh, m[i - 1], m[i + 1]);
            if (gh > clip_level) gh = bound(gh, m[i - 1], m[i + 1]);
            if (gv > clip_level) gv = bound(gv, m[i - ts], m[i + ts]);
            cfa_g[i] = gh * (1.0f - a.hv_wt[h]) + gv * a.hv_wt[h];
            a.chroma_r[h] = cfa_g[i] - m[i];
        }

    // Step 14: blue sites move their colour difference to chroma_b.
    for (int rr = 13; rr <= rr1 - 13; rr += 2)
        for (int cc = 13; cc <= cc1 - 13; cc += 2) {
            int h = hi(rr, cc);
            a.chroma_b[h] = a.chroma_r[h];
            a.chroma_r[h] = 0.0f;
        }

    // Step 15: the opposite colour difference at each non-green site.
    for (int rr = 14; rr <= rr1 - 15; rr++)
        for (int cc = first_ng(rr, 14); cc <= cc1 - 15; cc += 2) {
            float* d = (rr & 1) ? a.chroma_r : a.chroma_b;
            auto D = [&](int dy, int dx) { return d[hi(rr + dy, cc + dx)]; };
            float w_nw = 1.0f / (eps + fabsf(D(-1, -1) - D(1, 1)) + fabsf(D(-1, -1) - D(-3, -3)) + fabsf(D(1, 1) - D(-3, -3)));
            float w_ne = 1.0f / (eps + fabsf(D(-1, 1) - D(1, -1)) + fabsf(D(-1, 1) - D(-3, 3)) + fabsf(D(1, -1) - D(-3, 3)));
            float w_sw = 1.0f / (eps + fabsf(D(1, -1) - D(-1, 1)) + fabsf(D(1, -1) - D(3, 3)) + fabsf(D(-1, 1) - D(3, -3)));
            float w_se = 1.0f / (eps + fabsf(D(1, 1) - D(-1, -1)) + fabsf(D(1, 1) - D(3, -3)) + fabsf(D(-1, -1) - D(3, 3)));
            float v = (w_nw * (1.325f * D(-1, -1) - 0.175f * D(-3, -3) - 0.075f * D(-1, -3) - 0.075f * D(-3, -1)) +
                       w_ne * (1.325f * D(-1, 1) - 0.175f * D(-3, 3) - 0.075f * D(-1, 3) - 0.075f * D(1, 1)) +
                       w_sw * (1.325f * D(1, -1) - 0.175f * D(3, -3) - 0.075f * D(1, -3) - 0.075f * D(-1, -1)) +
                       w_se * (1.325f * D(1, 1) - 0.175f * D(3, 3) - 0.075f * D(1, 3) - 0.075f * D(3, 1))) /
                      (w_nw + w_ne + w_sw + w_se);
            d[hi(rr, cc)] = v;
        }
}

// Step 16: the tile's inner region into the output planes.
void write_tile(const tile_geometry& g, const tile_arrays& a, float** red, float** green, float** blue) {
    for (int rr = border; rr <= g.rr1 - border - 1; rr++) {
        int row = g.top + rr;
        for (int cc = border; cc <= g.cc1 - border - 1; cc++) {
            int col = g.left + cc;
            int i = fi(rr, cc);
            float gv = a.green_est[i];
            green[row][col] = 65535.0f * gv;
            if (!is_green(rr, cc)) {
                int h = hi(rr, cc);
                red[row][col] = 65535.0f * (gv - a.chroma_r[h]);
                blue[row][col] = 65535.0f * (gv - a.chroma_b[h]);
            } else {
                int hu = hi(rr - 1, cc), hd = hi(rr + 1, cc), hl = hi(rr, cc - 1), hr = hi(rr, cc + 1);
                float wu = a.hv_wt[hu], wd = a.hv_wt[hd];
                float wl = 1.0f - a.hv_wt[hl], wr = 1.0f - a.hv_wt[hr];
                float t = 1.0f / (wu + wr + wl + wd);
                red[row][col] = 65535.0f * (gv - t * (wu * a.chroma_r[hu] + wr * a.chroma_r[hr] +
                                                      wl * a.chroma_r[hl] + wd * a.chroma_r[hd]));
                blue[row][col] = 65535.0f * (gv - t * (wu * a.chroma_b[hu] + wr * a.chroma_b[hr] +
                                                       wl * a.chroma_b[hl] + wd * a.chroma_b[hd]));
            }
        }
    }
}

}  // namespace

void amaze_set_scratch_poison(bool on, float value) {
    scratch_poison.on = on;
    scratch_poison.value = value;
}

void amaze_demosaic(float** raw, float** red, float** green, float** blue, int winx, int winy, int winw,
                    int winh) {
    printf("AMaZE interpolation ...\n");
    fflush(stdout);
    clock_t start = clock();

    const int tile_rows = winh > 0 ? (winh + border + tile_step - 1) / tile_step : 0;
    const int tile_cols = winw > 0 ? (winw + border + tile_step - 1) / tile_step : 0;
    const int tiles = tile_rows * tile_cols;
    int threads = parallel_threads();
    int nblocks = threads < tiles ? threads : (tiles > 0 ? tiles : 1);
    const poison_setting poison = scratch_poison;

    // One working block per worker, each carved into the tile arrays.
    const size_t bytes = block_size();
    uint8_t** blocks = (uint8_t**)calloc_or_die(nblocks, sizeof(uint8_t*));
    tile_arrays* arrays = (tile_arrays*)calloc_or_die(nblocks, sizeof(tile_arrays));
    for (int k = 0; k < nblocks; k++) {
        blocks[k] = (uint8_t*)calloc_or_die(1, bytes);
        carve((uint8_t*)(((uintptr_t)blocks[k] + 63) & ~(uintptr_t)63), &arrays[k]);
    }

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
            fill_tile(g, raw, winx, winy, winw, winh, a);
            process_tile(g, a);
            write_tile(g, a, red, green, blue);
        }
    });

    for (int k = 0; k < nblocks; k++) free(blocks[k]);
    free(arrays);
    free(blocks);
    printf("Amaze took %.2f s\n", (double)(clock() - start) / CLOCKS_PER_SEC);
}
