// Exposure matching: fit dark ~ a * bright + b between the two ISOs and
// rescale the bright lines so that both exposures share one scale.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "analysis/analysis.h"
#include "core/fatal.h"
#include "core/parallel.h"
#include "core/report.h"
#include "core/select_rank.h"
#include "raw/raw.h"

namespace {

struct fit_data {
    int w, h;
    int top;               // first row of the active area
    int y_first;           // first row of the sampling grid
    int grid_rows, grid_columns;
    int32_t* dark_grid;    // black-subtracted 16-bit units, one per grid point, by rows
    int32_t* bright_grid;
    int clip16, limit;
    int median_bright, median_dark, p98, p999;
    int bright_pct[200], dark_pct[200];
};

// Rows and columns of the sampling grid (every third of each).
inline int grid_first_row(const raw_info_record* raw) { return raw->active_area.y1 + 2; }

// The grid point at frame position (x, y), or -1 off the grid: those read
// as 0.
inline int64_t grid_index(const fit_data& d, int x, int y) {
    int dy = y - d.y_first;
    if (dy < 0 || dy % 3 != 0 || dy / 3 >= d.grid_rows || x < 0 || x >= d.w || x % 3 != 0) return -1;
    return (int64_t)(dy / 3) * d.grid_columns + x / 3;
}

// Where each grid row's items start in a list kept in scan order:
// starts[r] for r in 0 .. rows (the last is the total), from the count of
// items in each row. The counts run side by side, the sum in row order.
template <typename Count>
int64_t row_starts(int rows, int64_t* starts, Count count) {
    parallel_for(0, rows, 16, [&](int lo, int hi, int) {
        for (int r = lo; r < hi; r++) starts[r + 1] = count(r);
    });
    starts[0] = 0;
    for (int r = 0; r < rows; r++) starts[r + 1] += starts[r];
    return starts[rows];
}

void write_iso_curve(diagnostics_sink* diagnostics, const fit_data& d, double a, double b) {
    FILE* f = fopen("iso-curve.m", "w");
    if (!f) return;
    fprintf(f, "a = %g\n", a);
    fprintf(f, "b = %g\n", b);
    fprintf(f, "clip = %d\n", d.limit);
    fprintf(f, "data = [\n");

    // Random grid points whose bright value is not clipped. The draws are
    // bounded so that a frame with almost no such point cannot stall the
    // conversion, and skipped where the active area is too short to draw
    // rows from.
    const int span = d.h - d.top - 10;
    long jitter_draws = 0;
    if (span > 0) {
        const long max_draws = 50000L * 1000;
        long draws = 0;
        for (int line = 0; line < 50000 && draws < max_draws; line++) {
            for (;;) {
                if (draws >= max_draws) break;
                draws++;
                int r1 = plot_rand();
                int r2 = plot_rand();
                int x = ((r1 % d.w) / 3) * 3;
                int y = ((r2 % span) / 3) * 3 + d.top + 5;
                int64_t i = grid_index(d, x, y);
                int bright_value = i < 0 ? 0 : d.bright_grid[i];
                if (bright_value >= d.clip16) continue;
                float j1 = fast_randn05();
                float j2 = fast_randn05();
                jitter_draws += 2;
                fprintf(f, "    %f %f;\n", bright_value + j2, (i < 0 ? 0 : d.dark_grid[i]) + j1);
                break;
            }
        }
    }
    // The dither of the final conversion reads the same circular table of
    // 1024 values; leaving its read position where the plot found it (modulo
    // the table length) keeps the converted image identical with and
    // without the plot.
    while (jitter_draws % 1024 != 0) {
        fast_randn05();
        jitter_draws++;
    }

    fprintf(f, "];\n");
    fprintf(f, "bps = [ ");
    for (int i = 0; i < 200; i++) fprintf(f, "%d ", d.bright_pct[i]);
    fprintf(f, "];\n");
    fprintf(f, "dps = [ ");
    for (int i = 0; i < 200; i++) fprintf(f, "%d ", d.dark_pct[i]);
    fprintf(f, "];\n");
    fprintf(f, "bright = data(:,1);\n");
    fprintf(f, "brightd = data(:,1)*a+b;\n");
    fprintf(f, "dark = data(:,2);\n");
    fprintf(f, "hi = bright > %d & bright < %d;\n", d.p98, d.p999);
    fprintf(f,
            "plot(brightd, dark, 'o', 'markersize', 0.1, brightd(hi), dark(hi), 'og', 'markersize', 0.1, brightd, "
            "brightd, 'or', 'markersize', 1); hold on;\n");
    fprintf(f, "axis auto; set(gca,'xscale','log'); set(gca,'yscale','log'); axis tight;\n");
    fprintf(f,
            "plot(bps*a+b, dps, 'm', 'linewidth', 2, bps(round(1:9.99:end))*a+b, dps(round(1:9.99:end)), 'om', "
            "'markersize', 3, 'linewidth', 6);\n");
    fprintf(f, "plot([%d %d]*a+b, [%d %d], 'or', 'markersize', 3, 'linewidth', 8);\n", d.median_bright, 0,
            d.median_dark, 0);
    fprintf(f, "print -dpng iso-curve.png\n");
    fclose(f);
    diagnostics->run_octave(diagnostics->self, "iso-curve.m", 1);
}

// Rows lo .. hi - 1 of the rescale (each sample on its own).
void rescale_rows(int32_t* samples, int w, const int32_t* bright_phase, int black, double a, double b20, int lo,
                  int hi) {
    for (int y = lo; y < hi; y++) {
        int32_t* row = samples + (size_t)y * w;
        const int bright_row = bright_phase[y & 3];
        for (int x = 0; x < w; x++) {
            int32_t v = row[x];
            if (v == 0) continue;
            double t = bright_row ? (v - black) * a + black : v - b20;
            double nv = t + b20 * a;
            int64_t iv = (int64_t)nv;
            if (iv < 0) iv = 0;
            if (iv > 1048575) iv = 1048575;
            row[x] = (int32_t)iv;
        }
    }
}

}  // namespace

int match_exposures(stage_context* ctx) {
    const options_record& opt = *ctx->options;
    const raw_info_record* raw = &ctx->frame->raw;
    const int32_t* bright_phase = ctx->frame->is_bright;
    iso_levels_record& levels = ctx->frame->levels;
    const int w = raw->width, h = raw->height;
    const int black = raw->black_level;
    const int black16 = black / 16;
    int32_t* samples = (int32_t*)raw->buffer;

    const int white_bright20 = levels.white_bright * 64;
    levels.white_min = raw->white_level < white_bright20 ? raw->white_level : white_bright20;

    fit_data d;
    d.w = w;
    d.h = h;
    d.top = raw->active_area.y1;
    d.clip16 = levels.white_min / 16 - black16;
    d.limit = (int)(d.clip16 * 0.95);
    d.median_bright = d.median_dark = d.p98 = d.p999 = 0;
    const int clip16 = d.clip16, limit = d.limit;

    // Each grid point pairs its own exposure with the mean of the other
    // exposure two rows above and below (same colour, other ISO).
    const int y_first = grid_first_row(raw);
    const int grid_rows = h - 2 > y_first ? (h - 2 - y_first + 2) / 3 : 0;
    const int grid_columns = (w + 2) / 3;
    d.y_first = y_first;
    d.grid_rows = grid_rows;
    d.grid_columns = grid_columns;
    const size_t grid_points = (size_t)grid_rows * grid_columns;
    d.dark_grid = (int32_t*)malloc_or_die((grid_points > 0 ? grid_points : 1) * sizeof(int32_t));
    d.bright_grid = (int32_t*)malloc_or_die((grid_points > 0 ? grid_points : 1) * sizeof(int32_t));
    const int64_t capacity = ((int64_t)(w + 2) * (h + 2)) / 9;
    int32_t* values = (int32_t*)malloc_or_die((size_t)(capacity > 0 ? capacity : 1) * sizeof(int32_t));
    const int64_t max_pairs = capacity / 50;
    int32_t* pair_dark = (int32_t*)malloc_or_die((size_t)(max_pairs > 0 ? max_pairs : 1) * sizeof(int32_t));
    int32_t* pair_bright = (int32_t*)malloc_or_die((size_t)(max_pairs > 0 ? max_pairs : 1) * sizeof(int32_t));
    int64_t* starts = (int64_t*)malloc_or_die(((size_t)grid_rows + 1) * sizeof(int64_t));

    auto t16 = [&](int32_t v) { return ((v >> 4) & 0xFFFF) - black16; };

    parallel_for(0, grid_rows, 8, [&](int lo, int hi, int) {
        for (int r = lo; r < hi; r++) {
            const int y = y_first + 3 * r;
            const int32_t* row = samples + (size_t)y * w;
            const int bright_row = bright_phase[y & 3];
            int32_t* dark_out = d.dark_grid + (size_t)r * grid_columns;
            int32_t* bright_out = d.bright_grid + (size_t)r * grid_columns;
            for (int x = 0; x < w; x += 3) {
                int up = t16(row[x - 2 * (ptrdiff_t)w]);
                int down = t16(row[x + 2 * (ptrdiff_t)w]);
                int own = t16(row[x]);
                int other = (up < limit && down < limit) ? (up + down + 1) / 2 : clip16;
                int own2 = other < limit ? own : clip16;
                if (bright_row) {
                    bright_out[x / 3] = own2;
                    dark_out[x / 3] = other;
                } else {
                    dark_out[x / 3] = own2;
                    bright_out[x / 3] = other;
                }
            }
        }
    });

    // The lists below hold grid points in scan order (rows top to bottom),
    // each row's share placed by the counts of the rows above it.
    auto bright_row = [&](int r) { return d.bright_grid + (size_t)r * grid_columns; };
    auto dark_row = [&](int r) { return d.dark_grid + (size_t)r * grid_columns; };

    // Bright statistics over the unclipped grid points.
    auto count_unclipped = [&](int r) {
        const int32_t* b = bright_row(r);
        int64_t n = 0;
        for (int c = 0; c < grid_columns; c++) n += b[c] < limit;
        return n;
    };
    int64_t n = row_starts(grid_rows, starts, count_unclipped);
    parallel_for(0, grid_rows, 16, [&](int lo, int hi, int) {
        for (int r = lo; r < hi; r++) {
            const int32_t* b = bright_row(r);
            int32_t* out = values + starts[r];
            for (int c = 0; c < grid_columns; c++)
                if (b[c] < limit) *out++ = b[c];
        }
    });

    double a = 0, b = 0;
    if (n > 0) {
        const int count = (int)n;
        // All ranks of a list in one selection; the plot's percentiles ride
        // along.
        int ks[203];
        int32_t ranks[203];
        ks[0] = (count - 1) / 2;
        ks[1] = (int)((int64_t)98 * count / 100);
        ks[2] = (int)(count * 99.9 / 100.0);
        int nk = 3;
        if (opt.plot_iso_curve)
            for (int i = 0; i < 200; i++) ks[nk++] = (int)((int64_t)i * count / 200);
        if (!select_ranks(values, count, ks, nk, ranks)) fatal_exit("Error: malloc\n");
        d.median_bright = ranks[0];
        d.p98 = ranks[1];
        d.p999 = ranks[2];
        if (opt.plot_iso_curve)
            for (int i = 0; i < 200; i++) d.bright_pct[i] = ranks[3 + i];

        // Dark statistics at the same points (the same rows' starts).
        parallel_for(0, grid_rows, 16, [&](int lo, int hi, int) {
            for (int r = lo; r < hi; r++) {
                const int32_t* b = bright_row(r);
                const int32_t* dk = dark_row(r);
                int32_t* out = values + starts[r];
                for (int c = 0; c < grid_columns; c++)
                    if (b[c] < limit) *out++ = dk[c];
            }
        });
        const int count2 = count;
        nk = 0;
        ks[nk++] = (count2 - 1) / 2;
        if (opt.plot_iso_curve)
            for (int i = 0; i < 200; i++) ks[nk++] = (int)((int64_t)i * count2 / 200);
        if (!select_ranks(values, count2, ks, nk, ranks)) fatal_exit("Error: malloc\n");
        d.median_dark = ranks[0];
        if (opt.plot_iso_curve)
            for (int i = 0; i < 200; i++) d.dark_pct[i] = ranks[1 + i];

        // The brightest unclipped bright samples, where the dark exposure
        // has its best signal: the first max_pairs of them in scan order.
        const int p98 = d.p98, p999 = d.p999;
        auto count_bright_pairs = [&](int r) {
            const int32_t* b = bright_row(r);
            int64_t k = 0;
            for (int c = 0; c < grid_columns; c++) k += b[c] > p98 && b[c] < p999;
            return k;
        };
        int64_t pairs = row_starts(grid_rows, starts, count_bright_pairs);
        if (pairs > max_pairs) pairs = max_pairs;
        parallel_for(0, grid_rows, 16, [&](int lo, int hi, int) {
            for (int r = lo; r < hi; r++) {
                int64_t k = starts[r];
                if (k >= pairs) continue;
                const int32_t* b = bright_row(r);
                const int32_t* dk = dark_row(r);
                for (int c = 0; c < grid_columns && k < pairs; c++)
                    if (b[c] > p98 && b[c] < p999) {
                        pair_dark[k] = dk[c];
                        pair_bright[k] = b[c];
                        k++;
                    }
            }
        });

        // Lines through the two medians, slopes 2^-ev for ev in steps of
        // 0.002 EV; keep the one that most pairs agree with.
        // Steps are scored side by side; the pick runs in step order so
        // that the lowest of equally good steps wins.
        const int steps = 3000;
        int scores[steps];
        auto line_at = [&](int step, double* ca, double* cb) {
            double ev = 0.002 * step;
            *ca = pow(2, -ev);
            *cb = d.median_dark - d.median_bright * *ca;
        };
        parallel_for(0, steps, 16, [&](int lo, int hi, int) {
            for (int step = lo; step < hi; step++) {
                double ca, cb;
                line_at(step, &ca, &cb);
                int score = 0;
                for (int64_t k = 0; k < pairs; k++) {
                    int e = (int)(pair_dark[k] - (pair_bright[k] * ca + cb));
                    if (e >= -49 && e <= 49) score++;
                }
                scores[step] = score;
            }
        });
        int best_score = 0;
        for (int step = 0; step < steps; step++)
            if (scores[step] > best_score) {
                best_score = scores[step];
                line_at(step, &a, &b);
            }
    }
    levels.slope = a;
    levels.black_delta = b;

    if (opt.plot_iso_curve) {
        report_printf("Linear fit      : y = %f*x + %f\n", a, b);
        if (n == 0)
            for (int i = 0; i < 200; i++) d.bright_pct[i] = d.dark_pct[i] = 0;
        write_iso_curve(ctx->diagnostics, d, a, b);
    }

    free(values);
    free(pair_dark);
    free(pair_bright);
    free(starts);
    free(d.dark_grid);
    free(d.bright_grid);

    // Rescale: bright lines by a around black, both by the offset, so that a
    // bright and a dark sample of the same scene point agree.
    const double b20 = b * 16;
    parallel_for(0, h, 16, [&](int lo, int hi, int) { rescale_rows(samples, w, bright_phase, black, a, b20, lo, hi); });
    levels.bright_clip = (int32_t)(((levels.white_min - black) + b20) * a + black);

    const double ratio = 1 / a;
    if (!std::isfinite(ratio) || ratio < 1.2) {
        report_printf("Doesn't look like interlaced ISO\n");
        return 0;
    }

    levels.ev_difference = log2(ratio);
    report_printf("ISO difference  : %.2f EV (%d)\n", log2(ratio), (int)round(ratio * 100));
    report_printf("Black delta     : %.2f\n", b * 0.25);
    levels.dr_dark = log2(levels.white_dark * 64 - black) - levels.noise_min_ev;
    const double dr_bright = log2(levels.white_bright * 64 - black) - levels.noise_max_ev;
    report_printf("Dynamic range   : %.02f (+) %.02f => %.02f EV (in theory)\n", levels.dr_dark, dr_bright,
           levels.ev_difference + dr_bright);
    report_facts& facts = ctx->frame->facts;
    facts.ev_difference = levels.ev_difference;
    facts.dr_theory[0] = levels.dr_dark;
    facts.dr_theory[1] = dr_bright;
    facts.dr_theory[2] = levels.ev_difference + dr_bright;
    return 1;
}
