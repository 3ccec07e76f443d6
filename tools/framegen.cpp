// Synthetic interlaced-ISO frames: scene layout, sensor model, truth.
#include "framegen.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dng/dng.h"

namespace {

// Zero mean over the even and over the odd columns, so that the pattern does
// not move the black level a border measurement sees (over whole periods).
const double column_shape[8] = {1.0, -0.5, -0.25, 0.75, -0.5, 0.25, -0.25, -0.5};

// Raw R, G, B multipliers of the colour patches (before scaling), a spread of
// saturated and pale colours as a camera would record them.
const double color_table[24][3] = {
    {0.20, 0.22, 0.12}, {0.55, 0.62, 0.40}, {0.14, 0.35, 0.42}, {0.12, 0.30, 0.12},
    {0.30, 0.40, 0.55}, {0.25, 0.75, 0.55}, {0.85, 0.50, 0.10}, {0.10, 0.25, 0.60},
    {0.70, 0.30, 0.25}, {0.15, 0.12, 0.25}, {0.45, 0.80, 0.15}, {0.95, 0.75, 0.12},
    {0.04, 0.12, 0.45}, {0.10, 0.45, 0.10}, {0.60, 0.12, 0.08}, {1.00, 1.00, 0.18},
    {0.65, 0.30, 0.55}, {0.05, 0.40, 0.60}, {1.00, 1.90, 1.30}, {0.60, 1.15, 0.80},
    {0.33, 0.62, 0.43}, {0.16, 0.30, 0.21}, {0.07, 0.14, 0.10}, {0.03, 0.06, 0.04},
};

struct rect {
    int x, y, w, h;  // full-frame coordinates
};

// region_value treats region_patches and region_colors alike, as a lookup in the patch list. They
// differ in how build_layout fills that list. The quadrants scene also uses region_patches.
enum region_kind {
    region_none,
    region_patches,
    region_colors,
    region_edges,
    region_gradient,
    region_flat,
    region_natural
};

// A part of the active area with one kind of content. Its patches form one contiguous run in
// layout.patches, so a region's patches must all be added before those of the next region.
struct region {
    region_kind kind;
    rect r;
    int first_patch, patch_count;  // into layout.patches
};

// The scene in a form that can be evaluated per sample. build_layout fills it from the parameters
// and clears it with memset, so it must stay plain data. Levels are in raw units above black as a
// dark row records them; bright rows multiply them later.
struct layout {
    // Kept at 1 or more. With the defaults it is 15800 - 2048 = 13752.
    double dark_range;  // clip_dark - black_dark, the designed full scale
    double scale;
    double neutral[3];
    // Already multiplied by scene_scale, and given in raw units rather than as a fraction of
    // dark_range.
    double flat_level;
    int region_count;
    region regions[4];
    int patch_count;
    framegen_patch patches[framegen_max_patches];
    double background;  // level between patches (green)
    uint64_t scene_seed;  // picks the natural scene's texture and objects
    int object_count;
    struct object {
        double cx, cy, rx, ry;  // ellipse (round) or rectangle half-sizes
        int round;
        // Added to the level of the surroundings, except that natural_value takes a value above 5
        // as a mark for a fixed level.
        double ev;              // level offset in EV
        double chroma[3];       // R, G, B multipliers
    } objects[16];
};

// Advances the state by a constant and returns a scrambled copy of it. The output depends on the
// state alone, so it serves both as a generator and, on a throwaway state, as the hash in lattice.
uint64_t splitmix64(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Noise source for one frame row. Box-Muller yields normals in pairs, and the second waits in
// spare until the next call.
struct row_rng {
    uint64_t state;
    int have_spare;
    double spare;
};

// Derives the state from seed and row alone, so a row's noise does not depend on which rows were
// drawn before it. Using row + 1 lets row 0 alter the seed too.
void rng_init(row_rng* g, uint64_t seed, int row) {
    g->state = seed ^ (0xD1B54A32D192ED03ull * (uint64_t)(row + 1));
    splitmix64(&g->state);
    g->have_spare = 0;
    g->spare = 0;
}

// The top 53 bits of a draw as a double in [0, 1).
double unit_interval(uint64_t bits) {
    // Dropping 11 bits leaves 53, which a double holds exactly. The divisor is 2^53, so the
    // largest result is 1 - 2^-53 and 1 is not reached.
    return (bits >> 11) * (1.0 / 9007199254740992.0);
}

// Uniform in (0, 1], never 0, so the logarithm below stays finite.
double rng_uniform(row_rng* g) {
    return ((splitmix64(&g->state) >> 11) + 1) * (1.0 / 9007199254740992.0);
}

// Standard normal deviate by the Box-Muller transform: two uniforms give a radius and an angle,
// whose cosine part is returned now and whose sine part on the next call.
double rng_gauss(row_rng* g) {
    if (g->have_spare) {
        g->have_spare = 0;
        return g->spare;
    }
    // The declarators are evaluated in order, so u1 takes the first draw and u2 the second.
    // Merging both calls into one expression could leave that order to the compiler and change the
    // noise of a given seed.
    double u1 = rng_uniform(g), u2 = rng_uniform(g);
    double m = sqrt(-2.0 * log(u1));
    g->spare = m * sin(2 * M_PI * u2);
    g->have_spare = 1;
    return m * cos(2 * M_PI * u2);
}

// Cuts text that does not fit and still terminates it, for a size above 0. The text goes through
// "%s", so percent signs in it are harmless.
void copy_text(char* dst, int size, const char* src) {
    snprintf(dst, size, "%s", src);
}

// Accepts a null message, which lets the functions below call framegen_check_params(p, nullptr, 0)
// for the verdict alone.
void set_message(char* message, int size, const char* text) {
    if (message && size > 0) copy_text(message, size, text);
}

// The word "none" is itself four letters long, so a length test cannot tell it from a pattern such
// as "BBdd". Test for it before looking at single letters.
int is_none_pattern(const char* pattern) {
    return strcmp(pattern, "none") == 0;
}

// Line phase flags of the aligned buffer from the pattern text.
void pattern_flags(const char* pattern, int flags[4]) {
    // Reads four characters, so the pattern must have passed framegen_check_params. "BBdd" gives
    // 1, 1, 0, 0 and "none" gives four zeros.
    for (int i = 0; i < 4; i++) flags[i] = is_none_pattern(pattern) ? 0 : pattern[i] == 'B';
}

// Colour code (0 red, 1 green, 2 blue) of frame site (x, y).
int site_color(const framegen_params* p, int x, int y) {
    // GBRG is RGGB moved by one row: frame row 0 is looked up as row 1 and gives green, blue;
    // frame row 1 then gives red, green.
    int ya = p->gbrg ? y + 1 : y;
    static const int rggb[4] = {0, 1, 1, 2};
    return rggb[(ya & 1) * 2 + (x & 1)];
}

// Divides the region into equal cells and appends one patch per cell in reading order. Grey
// patches start at top_ev relative to the dark full scale and fall by step_ev from one to the
// next; with colored set both values are ignored and color_table is used. dark_range, scale and
// neutral must be set beforehand.
void add_patch_grid(layout* L, region* reg, int cols, int rows, double top_ev, double step_ev,
                    int colored) {
    const rect& r = reg->r;
    reg->first_patch = L->patch_count;
    reg->patch_count = 0;
    // The division rounds down, so leftover columns and rows at the right and bottom belong to no
    // cell and show the background.
    int cw = r.w / cols, ch = r.h / rows;
    // The margin is an eighth of the shorter cell side, at least 2. In the default mixed scene the
    // grey region is 564 x 388, the cells are 141 x 97 and the margin is 12, so the first patch
    // spans columns 84 to 200 and rows 36 to 108.
    int m = (cw < ch ? cw : ch) / 8;
    if (m < 2) m = 2;
    for (int j = 0; j < rows; j++) {
        for (int i = 0; i < cols; i++) {
            if (L->patch_count >= framegen_max_patches) return;
            framegen_patch* pt = &L->patches[L->patch_count];
            pt->x0 = r.x + i * cw + m;
            pt->x1 = r.x + (i + 1) * cw - m;
            pt->y0 = r.y + j * ch + m;
            pt->y1 = r.y + (j + 1) * ch - m;
            // All cells share one size, so this drops none or all of them. In the latter case the
            // region shows nothing but background.
            if (pt->x1 <= pt->x0 || pt->y1 <= pt->y0) continue;
            int k = j * cols + i;
            if (colored) {
                const double* c = color_table[k % 24];
                // A sixteenth of full scale is 4 EV below the dark clip. The table holds raw
                // camera values, so the neutral multipliers are not applied.
                double level = L->dark_range * L->scale / 16;
                for (int c3 = 0; c3 < 3; c3++) pt->rgb[c3] = c[c3] * level;
            } else {
                // With the defaults and top_ev 0.5, step_ev 1, patch 0 has a green level of about
                // 19448, above the dark full scale of 13752, and patch 1 about 9724.
                double level = L->dark_range * L->scale * pow(2.0, top_ev - step_ev * k);
                for (int c3 = 0; c3 < 3; c3++) pt->rgb[c3] = L->neutral[c3] * level;
            }
            L->patch_count++;
            reg->patch_count++;
        }
    }
}

// Four quadrants meeting on even rows and columns, so that each holds whole
// Bayer cells; bright where the row and column halves agree.
void add_quadrants(layout* L, region* reg) {
    const rect& r = reg->r;
    // The halves are rounded down to even and the right and lower parts take the rest: a width of
    // 1130 gives 564 and 566.
    int hw = r.w / 2 & ~1, hh = r.h / 2 & ~1;
    reg->first_patch = L->patch_count;
    reg->patch_count = 4;
    // Bit 0 of k selects right, bit 1 lower. Patches 0 and 3 lie 1 EV below full scale, patches 1
    // and 2 lie 5 EV below it. They touch without margins, so no background shows between them.
    for (int k = 0; k < 4; k++) {
        framegen_patch* pt = &L->patches[L->patch_count++];
        int right = k & 1, lower = k >> 1;
        pt->x0 = right ? r.x + hw : r.x;
        pt->x1 = right ? r.x + r.w : r.x + hw;
        pt->y0 = lower ? r.y + hh : r.y;
        pt->y1 = lower ? r.y + r.h : r.y + hh;
        double level = L->dark_range * L->scale / (right == lower ? 2 : 32);
        for (int c = 0; c < 3; c++) pt->rgb[c] = L->neutral[c] * level;
    }
}

void add_natural_objects(const framegen_params* p, layout* L);

// Turns checked parameters into regions, patches and objects. The common levels are set first
// because the patch builders read them. The mixed and shadow scenes return from inside the switch;
// the others fall through to the tail, which makes one region of the whole active area.
void build_layout(const framegen_params* p, layout* L) {
    // The counts must start at zero, as add_patch_grid appends at patch_count.
    memset(L, 0, sizeof(*L));
    L->dark_range = p->clip_dark - p->black_dark;
    // The parameter check accepts a clip level at or below the black level; the floor keeps the
    // scene levels from turning zero or negative in that case.
    if (L->dark_range < 1) L->dark_range = 1;
    L->scale = p->scene_scale;
    for (int c = 0; c < 3; c++) L->neutral[c] = p->neutral[c];
    L->flat_level = p->flat_level * p->scene_scale;
    // 6 EV below the dark full scale, about 215 with the defaults.
    L->background = L->dark_range * L->scale / 64;
    rect active = {p->left, p->top, p->width - p->left, p->height - p->top};
    region_kind kind = region_none;
    switch (p->scene) {
    case framegen_scene_mixed: {
        // Even halves keep the quarters aligned to whole Bayer cells relative to the active area's
        // origin. The right and lower quarters take what rounding leaves.
        int hw = active.w / 2 & ~1, hh = active.h / 2 & ~1;
        rect q[4] = {{active.x, active.y, hw, hh},
                     {active.x + hw, active.y, active.w - hw, hh},
                     {active.x, active.y + hh, hw, active.h - hh},
                     {active.x + hw, active.y + hh, active.w - hw, active.h - hh}};
        region_kind kinds[4] = {region_patches, region_colors, region_edges, region_gradient};
        for (int i = 0; i < 4; i++) {
            L->regions[i].kind = kinds[i];
            L->regions[i].r = q[i];
        }
        L->region_count = 4;
        // 16 grey patches 1 EV apart: 0.5 EV above the dark clip down to 14.5 below.
        add_patch_grid(L, &L->regions[0], 4, 4, 0.5, 1.0, 0);
        // Appended after the greys, so with all 16 of them present the colours start at patch
        // index 16.
        add_patch_grid(L, &L->regions[1], 6, 4, 0, 0, 1);
        return;
    }
    case framegen_scene_patches: kind = region_patches; break;
    case framegen_scene_edges: kind = region_edges; break;
    case framegen_scene_colors: kind = region_colors; break;
    case framegen_scene_gradient: kind = region_gradient; break;
    case framegen_scene_flat: kind = region_flat; break;
    case framegen_scene_black: kind = region_none; break;
    case framegen_scene_quadrants: kind = region_patches; break;
    case framegen_scene_natural:
        kind = region_natural;
        add_natural_objects(p, L);
        break;
    case framegen_scene_shadow: {
        // The fit goes through the medians of the two exposures, which lie
        // on the background above as long as the flat level covers less
        // than half of the picture.
        int upper = (active.h * 2 / 3) & ~3;
        // The upper part is rounded down to a multiple of 4, a whole number of line pattern
        // periods. An active height of 776 gives 516 rows of patches and 260 flat rows.
        L->regions[0].kind = region_patches;
        L->regions[0].r = {active.x, active.y, active.w, upper};
        L->regions[1].kind = region_flat;
        L->regions[1].r = {active.x, active.y + upper, active.w, active.h - upper};
        L->region_count = 2;
        add_patch_grid(L, &L->regions[0], 8, 2, 0.5, 1.0, 0);
        if (L->patch_count < framegen_max_patches) {
            // Listed as a patch so that the truth reports the flat area with its level. Rendering
            // does not use this entry: region_flat takes flat_level directly, and the region's own
            // patch_count stays 0.
            framegen_patch* pt = &L->patches[L->patch_count++];
            const rect& r = L->regions[1].r;
            *pt = {r.x, r.y, r.x + r.w, r.y + r.h, {0, 0, 0}};
            for (int c = 0; c < 3; c++) pt->rgb[c] = L->neutral[c] * L->flat_level;
        }
        return;
    }
    }
    L->region_count = 1;
    L->regions[0].kind = kind;
    L->regions[0].r = active;
    // 32 grey patches 0.5 EV apart: from 0.5 EV above the dark clip to 15 EV below it.
    if (p->scene == framegen_scene_quadrants) {
        // This scene shares region_patches with the grey grid, so it must return before the grid
        // would be added on top of the quadrants.
        add_quadrants(L, &L->regions[0]);
        return;
    }
    if (kind == region_patches) add_patch_grid(L, &L->regions[0], 8, 4, 0.5, 0.5, 0);
    if (kind == region_colors) add_patch_grid(L, &L->regions[0], 6, 4, 0, 0, 1);
}

// Scales a grey level to one colour. With the default neutral, level 1000 gives 500 red, 1000
// green and 670 blue.
double neutral_at(const layout* L, double level, int c) {
    return L->neutral[c] * level;
}

// Test chart in three bands: vertical bars, horizontal bars, slanted edges. Each sample is fully
// bright or fully dark with no blending at the edges, and the two levels are 5 EV apart.
double edges_value(const layout* L, const rect& r, int x, int y, int c) {
    double lo = L->dark_range * L->scale / 128, hi = L->dark_range * L->scale / 4;
    int ax = x - r.x, ay = y - r.y;
    // Bar periods in pixels (one bright and one dark bar each), finest first.
    static const int periods[8] = {2, 3, 4, 5, 6, 8, 12, 16};
    // Eight side-by-side bands, one per period. In a region 564 wide, column 100 gives 800 / 564 =
    // 1 and so period 3.
    int band = ax * 8 / r.w;
    if (band > 7) band = 7;
    int third = r.h / 3;
    int on;
    if (ay < third) {
        // Odd periods give the extra pixel to the bright bar: period 3 is two bright and one dark,
        // period 5 three and two. Phase counts from the region's edge, so a band can begin in the
        // middle of a bar.
        on = ax % periods[band] < (periods[band] + 1) / 2;  // vertical bars
    } else if (ay < 2 * third) {
        int py = ay - third;
        on = py % periods[band] < (periods[band] + 1) / 2;  // horizontal bars
    } else {
        // Slanted edges, about 5 degrees off vertical (left half) and off
        // horizontal (right half).
        double py = ay - 2 * third;
        // The last band also holds the rows lost by rounding r.h / 3, so its height is computed
        // instead of reusing third.
        double hh = r.h - 2 * third;
        if (ax < r.w / 2)
            on = ax - r.w / 4.0 > (py - hh / 2) * 0.0875;
        else
            on = py - hh / 2 > (ax - r.w * 0.75) * 0.0875;
    }
    return neutral_at(L, on ? hi : lo, c);
}

// The upper half is logarithmic, from 1 EV above full scale at the left to 16 EV below it at the
// right. The lower half is linear from 0 to 1.2 times full scale, crossing it at u = 0.833. The
// 0.5 samples pixel centres.
double gradient_value(const layout* L, const rect& r, int x, int y, int c) {
    double u = (x - r.x + 0.5) / r.w;
    if (y - r.y < r.h / 2) return neutral_at(L, L->dark_range * L->scale * pow(2.0, 1 - 17 * u), c);
    return neutral_at(L, L->dark_range * L->scale * 1.2 * u, c);
}

// Signal of one region at a full-frame position, for colour code c. The point must lie inside the
// region, since edges_value and gradient_value work from its offsets.
double region_value(const layout* L, const region* reg, int x, int y, int c) {
    switch (reg->kind) {
    case region_none: return 0;
    case region_flat: return neutral_at(L, L->flat_level, c);
    case region_natural: return 0;  // needs the frame: layout_value
    case region_edges: return edges_value(L, reg->r, x, y, c);
    case region_gradient: return gradient_value(L, reg->r, x, y, c);
    case region_patches:
    case region_colors:
        // Searches this region's own run of patches. The end coordinates are exclusive, so
        // touching patches do not overlap.
        for (int i = reg->first_patch; i < reg->first_patch + reg->patch_count; i++) {
            const framegen_patch* pt = &L->patches[i];
            if (x >= pt->x0 && x < pt->x1 && y >= pt->y0 && y < pt->y1) return pt->rgb[c];
        }
        return neutral_at(L, L->background, c);
    }
    return 0;
}

// Value noise: a hash of the lattice point, -1 .. 1.
double lattice(uint64_t seed, int octave, int ix, int iy) {
    // The coordinates go through uint32_t so that a negative iy cannot spread its sign bits over
    // ix. The state is a local copy, so the same point gives the same value on each call.
    uint64_t st = seed ^ (0x9E3779B97F4A7C15ull * (uint64_t)(octave + 1)) ^
                  ((uint64_t)(uint32_t)ix << 32 | (uint32_t)iy) * 0xC2B2AE3D27D4EB4Full;
    return 2 * unit_interval(splitmix64(&st)) - 1;
}

// Interpolates between the four lattice points around (x, y). The result is a weighted mean of the
// corners, so it stays within their range.
double smooth_noise(uint64_t seed, int octave, double x, double y) {
    // floor, unlike a plain cast, keeps the fraction in 0 to 1 for negative positions: -0.25 lies
    // in cell -1 at 0.75.
    double fx = floor(x), fy = floor(y);
    int ix = (int)fx, iy = (int)fy;
    double u = x - fx, v = y - fy;
    // The smoothstep curve has zero slope at both ends, so neighbouring cells join without a
    // crease. For example 0.25 becomes 0.15625.
    u = u * u * (3 - 2 * u);
    v = v * v * (3 - 2 * v);
    double a = lattice(seed, octave, ix, iy), b = lattice(seed, octave, ix + 1, iy);
    double c = lattice(seed, octave, ix, iy + 1), d = lattice(seed, octave, ix + 1, iy + 1);
    return (a + (b - a) * u) * (1 - v) + (c + (d - c) * u) * v;
}

// Fractal sum of five octaves from a cell of `cell` pixels down to a
// sixteenth of it; about -1 .. 1.
double fractal(uint64_t seed, double x, double y, double cell) {
    // The amplitudes add up to 0.55 * 1.9375 = 1.066, the bound of the result on either side.
    double sum = 0, amp = 0.55;
    for (int k = 0; k < 5; k++) {
        sum += amp * smooth_noise(seed, k, x / cell, y / cell);
        cell /= 2;
        amp *= 0.5;
    }
    return sum;
}

// A landscape-like scene over the whole active area: a textured ground whose
// level wanders over about 10 EV, a sky far above the high-ISO clip along
// the top edge, a bright sun-lit object cut by the right edge, a deep shadow
// cut by the bottom edge, and hard-edged objects (some crossing the left and
// right edges) 4 EV above or below their surroundings, each with its own
// colour. Every level and colour is a smooth or piecewise smooth function
// of the position, so the truth of each sample is exact.
void add_natural_objects(const framegen_params* p, layout* L) {
    // All random choices of the scene come from this one state, in the order of the calls. Adding,
    // removing or moving a draw changes everything drawn after it for the same seed.
    uint64_t st = p->seed * 0x2545F4914F6CDD1Dull + 0x51ED;
    auto uni = [&](double lo, double hi) {
        return lo + (hi - lo) * unit_interval(splitmix64(&st));
    };
    // natural_value adds small offsets to this seed to get separate noise fields for level, red,
    // blue, horizon, sky and the sun-lit object.
    L->scene_seed = splitmix64(&st);
    double x0 = p->left, y0 = p->top, w = p->width - p->left, h = p->height - p->top;
    int n = 0;
    // The sun-lit object on the right edge, the shadow on the bottom edge.
    L->objects[n++] = {x0 + w, y0 + h * uni(0.3, 0.6), w * 0.12, h * 0.15, 1, 6.5, {1.1, 1, 0.8}};
    L->objects[n++] = {x0 + w * uni(0.3, 0.7), y0 + h, w * 0.2, h * 0.12, 0, -4, {0.8, 1, 1.3}};
    // Ten random objects follow the two fixed ones; the array has room for 16.
    while (n < 12) {
        double cx = uni(x0 - w * 0.05, x0 + w * 1.05), cy = uni(y0 + h * 0.25, y0 + h * 1.05);
        // The half-height is 3 to 10 percent of the shorter side, 23 to 78 pixels for an active
        // area 776 high. The half-width is 0.6 to 1.6 times that.
        double r = uni(0.03, 0.1) * (w < h ? w : h);
        L->objects[n++] = {cx, cy, r * uni(0.6, 1.6), r, (int)(splitmix64(&st) & 1), uni(0, 1) < 0.5 ? -4.0 : 4.0,
                           {uni(0.4, 1.8), 1, uni(0.4, 1.8)}};
    }
    L->object_count = n;
}

// Works out a level in EV relative to full scale and a colour: first sky or ground, then the
// objects in list order, then a cap, and last the conversion to raw units. Where objects overlap,
// their level offsets add up while the later one decides the colour.
double natural_value(const framegen_params* p, const layout* L, int x, int y, int c) {
    const double top = p->top, h = p->height - p->top;
    double fx = x + 0.5, fy = y + 0.5;
    double cell = h / 3;
    double chroma[3] = {pow(2.0, 0.6 * fractal(L->scene_seed + 1, fx, fy, cell * 2)), 1,
                        pow(2.0, 0.6 * fractal(L->scene_seed + 2, fx, fy, cell * 2))};
    double ev;
    // Sky: the upper fifth, with a horizon that wanders.
    double horizon = top + h * (0.2 + 0.05 * fractal(L->scene_seed + 3, fx, 0, cell));
    if (fy < horizon) {
        // Green 2 to 3.3 EV above the high-ISO clip at 3 EV.
        ev = -1.3 + 0.4 * fractal(L->scene_seed + 4, fx, fy, cell);
        chroma[0] = 0.75;
        chroma[2] = 1.35;
    } else {
        // The noise bound of 1.066 puts the ground between about -12.8 and -2.2 EV.
        ev = -7.5 + 5 * fractal(L->scene_seed, fx, fy, cell);
    }
    for (int i = 0; i < L->object_count; i++) {
        const layout::object& o = L->objects[i];
        // Offsets in units of the half-sizes, so the limit is 1 for both shapes: distance for an
        // ellipse, the larger axis offset for a rectangle.
        double dx = (fx - o.cx) / o.rx, dy = (fy - o.cy) / o.ry;
        bool in = o.round ? dx * dx + dy * dy < 1 : fabs(dx) < 1 && fabs(dy) < 1;
        if (!in) continue;
        // The sun-lit object carries 6.5, which is not used as an offset but selects a level of
        // its own, whatever lies beneath. An object later in the list can still shift that level
        // by 4 EV.
        if (o.ev > 5) {
            ev = -0.8 + 0.3 * fractal(L->scene_seed + 5, fx, fy, cell / 2);  // near the dark rows' clip
        } else {
            ev += o.ev;
        }
        for (int k = 0; k < 3; k++) chroma[k] = o.chroma[k];
    }
    // Bounds stacked offsets: sky at -1.3 EV under a +4 object would reach 2.7 EV and is held at
    // 0.3, about 1.23 times full scale.
    if (ev > 0.3) ev = 0.3;
    return L->neutral[c] * chroma[c] * L->dark_range * L->scale * pow(2.0, ev);
}

// Noise-free signal above black at a frame site, before the gain of bright rows. The left and top
// borders receive no light, so it is 0 there and outside the frame.
double layout_value(const framegen_params* p, const layout* L, int x, int y) {
    if (x < p->left || y < p->top || x >= p->width || y >= p->height) return 0;
    int c = site_color(p, x, y);
    for (int i = 0; i < L->region_count; i++) {
        const rect& r = L->regions[i].r;
        if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h)
            return L->regions[i].kind == region_natural ? natural_value(p, L, x, y, c)
                                                        : region_value(L, &L->regions[i], x, y, c);
    }
    return 0;
}

// A period of 0 or less switches the drift off, which also avoids dividing by zero. With the
// defaults row 100 gets +3 and row 300 gets -3.
double drift_at(const framegen_params* p, int y) {
    if (p->black_drift_period <= 0) return 0;
    return p->black_drift * sin(2 * M_PI * y / p->black_drift_period);
}

// Per frame-row exposure: is the row bright?
int frame_row_bright(const framegen_params* p, const int aligned[4], int y) {
    if (is_none_pattern(p->pattern)) return 0;
    // The aligned buffer begins on a red row, which is frame row 1 for GBRG. Adding 3 instead of
    // subtracting 1 keeps row 0 non-negative: it maps to phase 3, so "BBdd" lands on frame rows 0
    // to 3 as d, B, B, d.
    int phase = p->gbrg ? (y + 3) & 3 : y & 3;
    return aligned[phase];
}

// Black level of a row without the column pattern. With the defaults a bright row 100 has 2048 + 6
// + 3 = 2057.
double row_black(const framegen_params* p, int bright, int y) {
    return p->black_dark + (bright ? p->black_offset : 0) + drift_at(p, y);
}

}  // namespace

// The pattern is a pointer to a string literal, so it needs no freeing; a caller who sets another
// must keep that text alive while the parameters are in use.
framegen_params framegen_default_params() {
    framegen_params p;
    memset(&p, 0, sizeof(p));
    p.width = 1200;
    p.height = 800;
    p.left = 72;
    p.top = 24;
    p.pattern = "BBdd";
    p.gbrg = 0;
    p.ev = 3;
    p.black_dark = 2048;
    p.black_offset = 6;
    p.black_drift = 3;
    p.black_drift_period = 400;
    p.column_pattern = 4;
    p.read_noise_dark = 6;
    p.read_noise_bright = 9;
    p.photon_gain = 4;
    p.clip_dark = 15800;
    p.clip_bright = 15000;
    p.scene = framegen_scene_mixed;
    p.scene_scale = 1;
    p.flat_level = 1000;
    p.neutral[0] = 0.5;
    p.neutral[1] = 1.0;
    p.neutral[2] = 0.67;
    p.seed = 1;
    return p;
}

// The order must match the values of framegen_scene, because names and enum values are converted
// by index. The length of this table is also the range that framegen_check_params accepts.
static const char* const scene_names[] = {"mixed", "patches", "edges", "colors", "gradient", "black", "flat",
                                          "quadrants", "shadow", "natural"};
static const int scene_count = sizeof scene_names / sizeof scene_names[0];

// The match is exact and case-sensitive. On failure out is left as it was.
int framegen_parse_scene(const char* name, framegen_scene* out) {
    for (int i = 0; i < scene_count; i++) {
        if (strcmp(name, scene_names[i]) == 0) {
            *out = (framegen_scene)i;
            return 1;
        }
    }
    return 0;
}

const char* framegen_scene_name(framegen_scene scene) {
    int i = (int)scene;
    return i >= 0 && i < scene_count ? scene_names[i] : "unknown";
}

// Returns 1 for usable parameters, otherwise 0 with the message of the first rule broken. The
// helpers above do not check again, so the public rendering and truth functions call this first.
int framegen_check_params(const framegen_params* p, char* message, int message_size) {
    if (p->width < 4 || p->height < 4 || p->width > 20000 || p->height > 20000) {
        set_message(message, message_size, "frame size must be 4 to 20000");
        return 0;
    }
    if ((p->width & 1) || (p->height & 1)) {
        set_message(message, message_size, "frame width and height must be even");
        return 0;
    }
    if (p->left < 0 || p->top < 0 || p->left >= p->width || p->top >= p->height) {
        set_message(message, message_size, "borders must be smaller than the frame");
        return 0;
    }
    // The null test must come first, as the comparisons after it read the text.
    if (!p->pattern || (!is_none_pattern(p->pattern) && strlen(p->pattern) != 4)) {
        set_message(message, message_size, "pattern must be 4 letters B/d or none");
        return 0;
    }
    if (!is_none_pattern(p->pattern))
        for (int i = 0; i < 4; i++)
            if (p->pattern[i] != 'B' && p->pattern[i] != 'd') {
                set_message(message, message_size, "pattern must be 4 letters B/d or none");
                return 0;
            }
    // Written as a negated range so that a NaN, for which every comparison is false, is refused
    // too.
    if (!(p->ev >= 0 && p->ev <= 12)) {
        set_message(message, message_size, "ev must be 0 to 12");
        return 0;
    }
    if (p->clip_dark < 1 || p->clip_dark > 16383 || p->clip_bright < 1 || p->clip_bright > 16383) {
        set_message(message, message_size, "clip levels must be 1 to 16383");
        return 0;
    }
    if (!(p->black_dark >= 0 && p->black_dark < 16383)) {
        set_message(message, message_size, "black level must be 0 to 16383");
        return 0;
    }
    // The offset, the drift and the column pattern may be negative and need only be finite. A
    // photon gain of 0 or less is accepted and turns photon noise off in framegen_render.
    if (!(p->read_noise_dark >= 0) || !(p->read_noise_bright >= 0) || !std::isfinite(p->photon_gain) ||
        !(p->scene_scale >= 0) || !(p->flat_level >= 0) || !std::isfinite(p->black_offset) ||
        !std::isfinite(p->black_drift) || !std::isfinite(p->black_drift_period) ||
        !std::isfinite(p->column_pattern)) {
        set_message(message, message_size, "noise, scale and level values must be finite and not negative");
        return 0;
    }
    if ((int)p->scene < 0 || (int)p->scene >= scene_count) {
        set_message(message, message_size, "unknown scene");
        return 0;
    }
    return 1;
}

// Computes the answers an analysis should find, using the same helpers as framegen_render so that
// both agree. Nothing is measured from noisy samples. With bad parameters it returns 0 and leaves
// t untouched.
int framegen_compute_truth(const framegen_params* p, framegen_truth* t) {
    if (!framegen_check_params(p, nullptr, 0)) return 0;
    memset(t, 0, sizeof(*t));
    t->width = p->width;
    t->height = p->height;
    t->left = p->left;
    t->top = p->top;
    t->gbrg = p->gbrg ? 1 : 0;
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) t->cfa_at_origin[i * 2 + j] = (uint8_t)site_color(p, p->left + j, p->top + i);

    int aligned[4];
    pattern_flags(p->pattern, aligned);
    t->interlaced = !is_none_pattern(p->pattern);
    copy_text(t->pattern, sizeof(t->pattern), p->pattern);
    // is_bright counts from the aligned buffer, frame_is_bright from frame row 0. They differ for
    // GBRG: "BBdd" gives 1 1 0 0 and 0 1 1 0.
    for (int i = 0; i < 4; i++) {
        t->is_bright[i] = aligned[i];
        t->frame_is_bright[i] = frame_row_bright(p, aligned, i);
    }
    // Without interlacing the ratio becomes 1, and the bright-row fields below repeat the dark-row
    // values.
    t->ev = t->interlaced ? p->ev : 0;
    t->ratio = pow(2.0, t->ev);

    t->black_dark = p->black_dark;
    t->black_bright = t->interlaced ? p->black_dark + p->black_offset : p->black_dark;
    t->black_drift = p->black_drift;
    t->black_drift_period = p->black_drift_period;
    for (int j = 0; j < 8; j++) t->column_offsets[j] = p->column_pattern * column_shape[j];

    // The black-level stage reads rows from (top - 11) rounded down to a
    // multiple of 4, and the even and odd left-border columns 2 .. left - 9.
    int r0 = (p->top - 11) & ~3;
    // A top border under 11 rows makes the start negative; the default of 24 gives 13, rounded
    // down to 12.
    if (r0 < 0) r0 = 0;
    t->analysed_row0 = r0;
    double col_even = 0, col_odd = 0;
    int n_even = 0, n_odd = 0;
    // Even and odd columns are averaged separately and then together, so unequal counts do not
    // shift the mean. With left = 72 the range is 2 to 63, not whole periods, so the pattern
    // leaves a mean of about -0.032.
    for (int x = 2; x < p->left - 8; x++) {
        if (x & 1) {
            col_odd += t->column_offsets[x & 7];
            n_odd++;
        } else {
            col_even += t->column_offsets[x & 7];
            n_even++;
        }
    }
    // With a left border of 10 or less no column qualifies, and the guards make the term 0.
    double col_mean = ((n_even ? col_even / n_even : 0) + (n_odd ? col_odd / n_odd : 0)) / 2;
    double sum = 0;
    for (int y = r0; y < p->height; y++) sum += row_black(p, frame_row_bright(p, aligned, y), y);
    t->black_mean = sum / (p->height - r0) + col_mean;

    t->clip_dark = p->clip_dark;
    t->clip_bright = t->interlaced ? p->clip_bright : p->clip_dark;
    // Clip points in scene units, comparable between the two exposures: with the defaults 13752
    // for dark rows and (15000 - 2054) / 8 = 1618.25 for bright ones.
    t->dark_clip_scene = p->clip_dark - t->black_dark;
    t->bright_clip_scene = (t->clip_bright - t->black_bright) / t->ratio;
    t->read_noise_dark = p->read_noise_dark;
    t->read_noise_bright = t->interlaced ? p->read_noise_bright : p->read_noise_dark;
    t->photon_gain = p->photon_gain;

    t->scene = p->scene;
    copy_text(t->scene_name, sizeof(t->scene_name), framegen_scene_name(p->scene));
    for (int c = 0; c < 3; c++) t->neutral[c] = p->neutral[c];
    layout L;
    build_layout(p, &L);
    t->patch_count = L.patch_count;
    for (int i = 0; i < L.patch_count; i++) t->patches[i] = L.patches[i];
    t->seed = p->seed;
    return 1;
}

// Builds the whole layout for a single sample. Loops over a frame should use
// framegen_render_scene, which builds it once.
double framegen_scene_value(const framegen_params* p, int x, int y) {
    if (!framegen_check_params(p, nullptr, 0)) return 0;
    layout L;
    build_layout(p, &L);
    return layout_value(p, &L, x, y);
}

// Writes width * height floats in row order to out, or to a new buffer when out is null, which
// then belongs to the caller. Returns null for bad parameters.
float* framegen_render_scene(const framegen_params* p, float* out) {
    if (!framegen_check_params(p, nullptr, 0)) return nullptr;
    if (!out) out = (float*)malloc_or_die((size_t)p->width * p->height * sizeof(float));
    layout L;
    build_layout(p, &L);
    for (int y = 0; y < p->height; y++)
        for (int x = 0; x < p->width; x++) out[(size_t)y * p->width + x] = (float)layout_value(p, &L, x, y);
    return out;
}

// Mean raw value before noise, rounding and clipping, so it can lie above the clip level. With the
// defaults site (0, 0) is a bright border sample: 2048 + 6 + 4 = 2058.
double framegen_expected_value(const framegen_params* p, int x, int y) {
    if (!framegen_check_params(p, nullptr, 0)) return 0;
    int aligned[4];
    pattern_flags(p->pattern, aligned);
    int bright = frame_row_bright(p, aligned, y);
    double gain = bright ? pow(2.0, p->ev) : 1;
    return row_black(p, bright, y) + p->column_pattern * column_shape[x & 7] + framegen_scene_value(p, x, y) * gain;
}

// Simulates the sensor row by row: scene times gain, plus black level, column pattern and noise,
// then rounding and clipping. A null buffer is replaced by a new one that the caller owns; truth
// may be null. The same parameters give the same noise.
uint16_t* framegen_render(const framegen_params* p, uint16_t* buffer, framegen_truth* truth) {
    if (!framegen_check_params(p, nullptr, 0)) return nullptr;
    if (truth) framegen_compute_truth(p, truth);
    if (!buffer) buffer = (uint16_t*)malloc_or_die((size_t)p->width * p->height * sizeof(uint16_t));
    layout L;
    build_layout(p, &L);
    int aligned[4];
    pattern_flags(p->pattern, aligned);
    double ratio = pow(2.0, p->ev);
    double col[8];
    for (int j = 0; j < 8; j++) col[j] = p->column_pattern * column_shape[j];
    int none = is_none_pattern(p->pattern);
    for (int y = 0; y < p->height; y++) {
        row_rng g;
        rng_init(&g, p->seed, y);
        int bright = frame_row_bright(p, aligned, y);
        double gain = bright && !none ? ratio : 1;
        double black = row_black(p, bright, y);
        double read = bright ? p->read_noise_bright : p->read_noise_dark;
        int clip = bright ? p->clip_bright : p->clip_dark;
        uint16_t* row = buffer + (size_t)y * p->width;
        for (int x = 0; x < p->width; x++) {
            double signal = layout_value(p, &L, x, y) * gain;
            double var = read * read;
            // Photon variance grows with the signal and once more with the gain. A scene value of
            // 1000 gives 1000 / 4 = 250 in a dark row and 8000 * 8 / 4 = 16000 in a bright one at
            // 3 EV, to which the squared read noise is added.
            if (p->photon_gain > 0 && signal > 0) var += signal * gain / p->photon_gain;
            // A deviate is drawn even when the variance is 0, so changing the noise levels does
            // not shift the random sequence within a row.
            double v = black + col[x & 7] + signal + sqrt(var) * rng_gauss(&g);
            double r = floor(v + 0.5);
            // Limits are applied after the noise and while the value is still a double; converting
            // first could wrap values outside 16 bits. Saturated samples thus sit at the clip
            // level or below it by noise.
            if (r < 0) r = 0;
            if (r > clip) r = clip;
            row[x] = (uint16_t)r;
        }
    }
    return buffer;
}

uint16_t* framegen_fill_raw_info(const framegen_params* p, framegen_truth* truth, raw_info_record* rec) {
    if (!framegen_check_params(p, nullptr, 0)) return nullptr;
    // One spare row, as the decoder allocates it.
    uint16_t* buffer = (uint16_t*)calloc_or_die((size_t)(p->height + 1) * p->width, sizeof(uint16_t));
    framegen_render(p, buffer, truth);
    raw_info_reset(rec);
    set_frame_geometry(rec, buffer, p->width, p->height, p->left, p->top);
    // Fixed values, whatever black and clip levels p asks for; the levels used in the rendering
    // are in truth.
    rec->black_level = 2048;
    rec->white_level = 15000;
    return buffer;
}

void framegen_color_matrix1(int32_t out[18]) {
    // A Canon full-frame body's XYZ-to-camera matrix.
    static const int32_t m[9] = {6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668};
    // Stores each entry as a numerator and denominator pair, so 6722 / 10000 stands for 0.6722.
    for (int i = 0; i < 9; i++) {
        out[2 * i] = m[i];
        out[2 * i + 1] = 10000;
    }
}

// Writes the truth as "key = value" lines. Returns 0 when the file cannot be opened or closed
// properly.
int framegen_write_truth(const char* path, const framegen_truth* t) {
    FILE* f = fopen(path, "w");
    if (!f) return 0;
    static const char* const colors = "RGB";
    fprintf(f, "width = %d\nheight = %d\nleft = %d\ntop = %d\n", t->width, t->height, t->left, t->top);
    fprintf(f, "bayer = %s\n", t->gbrg ? "GBRG" : "RGGB");
    fprintf(f, "cfa_at_origin = %c%c%c%c\n", colors[t->cfa_at_origin[0]], colors[t->cfa_at_origin[1]],
            colors[t->cfa_at_origin[2]], colors[t->cfa_at_origin[3]]);
    fprintf(f, "interlaced = %d\npattern = %s\n", t->interlaced, t->pattern);
    fprintf(f, "is_bright = %d %d %d %d\n", t->is_bright[0], t->is_bright[1], t->is_bright[2], t->is_bright[3]);
    fprintf(f, "frame_is_bright = %d %d %d %d\n", t->frame_is_bright[0], t->frame_is_bright[1],
            t->frame_is_bright[2], t->frame_is_bright[3]);
    fprintf(f, "ev = %.6f\nratio = %.6f\n", t->ev, t->ratio);
    fprintf(f, "black_dark = %.4f\nblack_bright = %.4f\nblack_mean = %.4f\n", t->black_dark, t->black_bright,
            t->black_mean);
    fprintf(f, "analysed_row0 = %d\n", t->analysed_row0);
    fprintf(f, "black_drift = %.4f\nblack_drift_period = %.4f\n", t->black_drift, t->black_drift_period);
    fprintf(f, "column_offsets =");
    for (int j = 0; j < 8; j++) fprintf(f, " %.4f", t->column_offsets[j]);
    fprintf(f, "\nclip_dark = %d\nclip_bright = %d\n", t->clip_dark, t->clip_bright);
    fprintf(f, "dark_clip_scene = %.4f\nbright_clip_scene = %.4f\n", t->dark_clip_scene, t->bright_clip_scene);
    fprintf(f, "read_noise_dark = %.4f\nread_noise_bright = %.4f\nphoton_gain = %.4f\n", t->read_noise_dark,
            t->read_noise_bright, t->photon_gain);
    fprintf(f, "scene = %s\n", t->scene_name);
    fprintf(f, "neutral = %.4f %.4f %.4f\n", t->neutral[0], t->neutral[1], t->neutral[2]);
    fprintf(f, "seed = %llu\n", (unsigned long long)t->seed);
    fprintf(f, "patch_count = %d\n", t->patch_count);
    // Corners are written as x0 y0 x1 y1 with the end exclusive, followed by the R, G, B levels
    // above black at dark-row gain.
    for (int i = 0; i < t->patch_count; i++) {
        const framegen_patch* pt = &t->patches[i];
        fprintf(f, "patch_%d = %d %d %d %d %.4f %.4f %.4f\n", i, pt->x0, pt->y0, pt->x1, pt->y1, pt->rgb[0],
                pt->rgb[1], pt->rgb[2]);
    }
    // Buffered text may reach the disk only at this point, so a full disk can first show up in the
    // result of fclose.
    return fclose(f) == 0;
}

// Replaces the extension: "a/b.dng" becomes "a/b.truth". The dot is sought after the last slash,
// so one in a folder name is ignored, and a name that merely starts with a dot, like ".dng", keeps
// it and becomes ".dng.truth".
int framegen_truth_path(const char* dng_path, char* out, int out_size) {
    const char* slash = strrchr(dng_path, '/');
    const char* base = slash ? slash + 1 : dng_path;
    const char* dot = strrchr(base, '.');
    size_t stem = dot && dot != base ? (size_t)(dot - dng_path) : strlen(dng_path);
    // snprintf returns the full length needed, so a result of out_size or more means the path was
    // cut and the function returns 0. A size of 0 or less writes nothing and fails as well.
    int n = snprintf(out, out_size > 0 ? out_size : 0, "%.*s.truth", (int)stem, dng_path);
    return n >= 0 && n < out_size;
}
