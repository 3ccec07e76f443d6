// Interlacing plausibility, Bayer phase and which line phases are bright.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "analysis/analysis.h"
#include "core/parallel.h"
#include "core/report.h"
#include "raw/raw.h"

// log2 of every 14-bit value above black (at least 1 above it), 16384
// entries; the caller frees it.
static double* log2_above_black_table(int black) {
    double* table = (double*)malloc_or_die(16384 * sizeof(double));
    for (int v = 0; v < 16384; v++) {
        int above = v - black;
        table[v] = log2(above > 1 ? above : 1);
    }
    return table;
}

// Mean |log2 difference| of same-colour samples two rows apart, over rows
// [y0, y1): the sum in scan order and the count.
static void interlace_terms(const uint16_t* samples, int w, int black, int white, const double* log_table, int y0,
                            int y1, double* sum, int64_t* count) {
    double s = *sum;
    int64_t n = *count;
    for (int y = y0; y < y1; y++) {
        const uint16_t* row = samples + (size_t)y * w;
        const uint16_t* below = row + 2 * (size_t)w;
        for (int x = 2; x <= w - 3; x++) {
            int a = row[x], b = below[x];
            if ((a > black + 32 || b > black + 32) && a < white && b < white && a < 16384 && b < 16384) {
                s += fabs(log_table[b] - log_table[a]);
                n++;
            }
        }
    }
    *sum = s;
    *count = n;
}

int looks_interlaced(const raw_info_record* raw) {
    const int w = raw->width, h = raw->height;
    const int black = raw->black_level, white = raw->white_level;
    const uint16_t* samples = (const uint16_t*)raw->buffer;

    double* log_table = log2_above_black_table(black);

    // Rows y and y + 2 always carry different ISOs in every supported
    // pattern; compare same-colour samples two rows apart. The answer is
    // that of the sum in scan order. Summed by rows on all workers instead,
    // the total differs from it by less than the rounding of either (each
    // is within n * 2^-53 of the exact sum of the n non-negative terms), so
    // it decides the same way unless the mean lies within that distance of
    // the threshold; only then is the sum taken again in scan order.
    const int y0 = 2, y1 = h - 2;
    const int rows = y1 > y0 ? y1 - y0 : 0;
    std::vector<double> row_sum(rows > 0 ? rows : 1, 0.0);
    std::vector<int64_t> row_count(rows > 0 ? rows : 1, 0);
    parallel_for(0, rows, 16, [&](int lo, int hi, int) {
        for (int r = lo; r < hi; r++)
            interlace_terms(samples, w, black, white, log_table, y0 + r, y0 + r + 1, &row_sum[r], &row_count[r]);
    });
    double sum = 0;
    int64_t count = 0;
    for (int r = 0; r < rows; r++) {
        sum += row_sum[r];
        count += row_count[r];
    }
    int interlaced = 0;
    if (count > 0) {
        const double gamma = 4.0 * ((double)count + rows + 2) * 0x1p-53;
        const double margin = gamma * sum + (double)count * 0x1p-51;
        if (sum > 0.5 * (double)count + margin) {
            interlaced = 1;
        } else if (sum >= 0.5 * (double)count - margin) {
            double in_order = 0;
            int64_t n = 0;
            interlace_terms(samples, w, black, white, log_table, y0, y1, &in_order, &n);
            interlaced = in_order / n > 0.5;
        }
    }
    free(log_table);

    if (interlaced) return 1;
    report_printf("Doesn't look like interlaced ISO\n");
    return 0;
}

// Rows of the histogram scans: whole groups of 4 rows, from the active
// area's top edge rounded up to a multiple of 4 to the height rounded down.
static void histogram_rows(const raw_info_record* raw, int* first, int* end) {
    *first = (raw->active_area.y1 + 3) & ~3;
    *end = raw->height & ~3;
}

// Four 16384-bin histograms of rows [first, end), filled by fill(y, hist)
// on all workers into histograms of their own and then summed: counts come
// out the same in any order.
template <typename Fill>
static void row_histograms(int first, int end, int32_t* out[4], Fill&& fill) {
    const size_t bins = 16384;
    int workers = parallel_threads();
    int32_t* own = (int32_t*)calloc_or_die((size_t)workers * 4 * bins, sizeof(int32_t));
    parallel_for(first, end, 32, [&](int lo, int hi, int worker) {
        int32_t* base = own + (size_t)worker * 4 * bins;
        int32_t* hist[4] = {base, base + bins, base + 2 * bins, base + 3 * bins};
        for (int y = lo; y < hi; y++) fill(y, hist);
    });
    for (int k = 0; k < 4; k++)
        for (int t = 0; t < workers; t++) {
            const int32_t* h = own + ((size_t)t * 4 + k) * bins;
            for (size_t i = 0; i < bins; i++) out[k][i] += h[i];
        }
    free(own);
}

int identify_rggb_or_gbrg(stage_context* ctx) {
    raw_info_record* raw = &ctx->frame->raw;
    const int w = raw->width;
    const uint16_t* samples = (const uint16_t*)raw->buffer;
    int32_t* hist[4];
    for (int k = 0; k < 4; k++) hist[k] = (int32_t*)calloc_or_die(16384, sizeof(int32_t));

    int first, end;
    histogram_rows(raw, &first, &end);
    row_histograms(first, end, hist, [&](int y, int32_t** own) {
        const uint16_t* row = samples + (size_t)y * w;
        int32_t* even = own[2 * (y & 1)];
        int32_t* odd = own[2 * (y & 1) + 1];
        for (int x = 0; x + 1 < w; x += 2) {
            even[row[x] & 16383]++;
            odd[row[x + 1] & 16383]++;
        }
        if (w & 1) even[row[w - 1] & 16383]++;
    });
    for (int k = 0; k < 4; k++)
        for (int i = 1; i < 16384; i++) hist[k][i] += hist[k][i - 1];

    if (ctx->options->debug_rggb) {
        FILE* f = fopen("rggb.m", "w");
        if (f) {
            fprintf(f, "hists = [\n");
            for (int i = 0; i < 16384; i++) fprintf(f, "%d %d %d %d\n", hist[0][i], hist[1][i], hist[2][i], hist[3][i]);
            fprintf(f, "];\n");
            fprintf(f,
                    "hold on; for i = 1:4, for j = i+1:4, plot(hists(:,i), hists(:,j), 'color', [0.5 0.5 0.5]); end; "
                    "end;\n");
            fprintf(f, "plot(hists(:,2), hists(:,3), 'r', hists(:,1), hists(:,4), 'g');\n");
            fclose(f);
            ctx->diagnostics->run_octave(ctx->diagnostics->self, "rggb.m", 1);
        }
    }

    // Red and blue differ while the two greens match: in an RGGB buffer
    // positions (0,0) and (1,1) hold red and blue.
    double d03 = 0, d12 = 0;
    for (int i = 0; i < 16384; i++) {
        d03 += fabs((double)hist[0][i] - hist[3][i]);
        d12 += fabs((double)hist[1][i] - hist[2][i]);
    }
    for (int k = 0; k < 4; k++) free(hist[k]);

    raw_active_area& picture = ctx->frame->picture;
    picture = raw->active_area;
    if (d03 > d12) return 1;

    // The picture's first row is one row higher in the moved buffer; the
    // record's active area moves the other way, as the output expects.
    picture.y1 -= 1;
    picture.y2 -= 1;
    raw->buffer = (uint8_t*)raw->buffer + raw->pitch;
    raw->active_area.y1 += 1;
    raw->active_area.y2 -= 1;
    raw->crop.y += 1;
    raw->crop.height -= 3;
    raw->height -= 1;
    return 0;
}

// Which phase of each pair (0, 2) and (1, 3) is the brighter, from
// same-colour samples two rows apart: the mean log2 ratio of the phase-2
// sample to the phase-0 one, and of phase 3 to phase 1. Rows y and y + 2
// always carry different ISOs, and pairs are taken in both vertical orders
// (phase 0 above phase 2 and below it), so a gradient of the scene cancels
// out and what remains is the ratio of the two ISOs. Only the picture's
// columns, and only pairs of which neither sample lies within 32 of black
// or at the white level. Fills bright[4] and returns 1 when both pairs show
// at least a quarter EV over at least 1000 samples each; otherwise 0.
static int row_pair_pattern(const raw_info_record* raw, int bright[4]) {
    const int w = raw->width, black = raw->black_level, white = raw->white_level;
    const uint16_t* samples = (const uint16_t*)raw->buffer;
    int first, end;
    histogram_rows(raw, &first, &end);
    const int rows = end - 2 - first;
    if (rows <= 0) return 0;
    double* log_table = log2_above_black_table(black);
    // Per row, then summed in row order: the same answer on any number of
    // workers.
    std::vector<double> row_sum(rows, 0.0);
    std::vector<int64_t> row_count(rows, 0);
    const int x0 = raw->active_area.x1 > 0 ? raw->active_area.x1 : 0;
    parallel_for(0, rows, 16, [&](int lo, int hi, int) {
        for (int r = lo; r < hi; r++) {
            const int y = first + r;
            const uint16_t* row = samples + (size_t)y * w;
            const uint16_t* below = row + 2 * (size_t)w;
            double sum = 0;
            int64_t n = 0;
            for (int x = x0; x < w; x++) {
                int a = row[x], b = below[x];
                if (a > black + 32 && b > black + 32 && a < white && b < white && a < 16384 && b < 16384) {
                    sum += log_table[b] - log_table[a];
                    n++;
                }
            }
            // Kept as phase 2 over 0 and 3 over 1: where the upper row is of
            // phase 2 or 3, the ratio is turned round.
            row_sum[r] = (y & 2) ? -sum : sum;
            row_count[r] = n;
        }
    });
    free(log_table);
    double d[2] = {0, 0};
    int64_t n[2] = {0, 0};
    for (int r = 0; r < rows; r++) {
        int pair = (first + r) & 1;  // 0: phases 0 and 2, 1: phases 1 and 3
        d[pair] += row_sum[r];
        n[pair] += row_count[r];
    }
    for (int k = 0; k < 2; k++)
        if (n[k] < 1000 || fabs(d[k] / n[k]) < 0.25) return 0;
    bright[0] = d[0] < 0;
    bright[2] = !bright[0];
    bright[1] = d[1] < 0;
    bright[3] = !bright[1];
    return 1;
}

int identify_bright_and_dark_lines(stage_context* ctx, int rggb) {
    raw_info_record* raw = &ctx->frame->raw;
    int32_t* bright_phase = ctx->frame->is_bright;
    const int w = raw->width;
    const uint16_t* samples = (const uint16_t*)raw->buffer;
    const int black = raw->black_level;
    int32_t* hist[4];
    for (int p = 0; p < 4; p++) hist[p] = (int32_t*)calloc_or_die(16384, sizeof(int32_t));

    // Greens of the RGGB-aligned buffer: x and y of different parity.
    int first, end;
    histogram_rows(raw, &first, &end);
    row_histograms(first, end, hist, [&](int y, int32_t** own) {
        const uint16_t* row = samples + (size_t)y * w;
        int32_t* hp = own[y & 3];
        for (int x = 1 - (y & 1); x < w; x += 2) hp[row[x] & 16383]++;
    });

    int64_t total = 0;
    for (int i = 0; i < 16384; i++) total += hist[0][i];
    const int64_t high_limit = (int64_t)(total * 0.998);
    const int64_t low_limit = (int64_t)(total * 0.05);
    const int dark_end = black + (10000 - black) / 4;

    FILE* debug = nullptr;
    if (ctx->options->debug_bddb) {
        debug = fopen("bddb.m", "w");
        if (debug) fprintf(debug, "levels = [\n");
    }

    // Walk the ranks of all four phases together and see how far each
    // phase's distribution has climbed: the high-ISO lines climb faster.
    int64_t acc[4] = {0, 0, 0, 0};
    int idx[4] = {0, 0, 0, 0};
    int off[4] = {0, 0, 0, 0};
    if (high_limit >= 1) {
        for (int64_t k = 0; k < high_limit;) {
            int advanced = 0;
            for (int p = 0; p < 4; p++) {
                if (k > acc[p]) {
                    // A phase with fewer samples than the rank stops at the
                    // end of its histogram instead of running past it.
                    int before = idx[p];
                    while (acc[p] < k && idx[p] < 16384) {
                        acc[p] += hist[p][idx[p]];
                        idx[p]++;
                    }
                    if (idx[p] != before) advanced = 1;
                }
            }
            if (debug && advanced) fprintf(debug, "%d %d %d %d %d\n", idx[0], idx[1], idx[2], idx[3], (int)k);
            int top = idx[0];
            for (int p = 1; p < 4; p++)
                if (idx[p] > top) top = idx[p];
            if (k < low_limit && top < dark_end)
                for (int p = 0; p < 4; p++) off[p] = idx[p];
            if (top > 9999) break;
            // Until some phase's count falls below the rank nothing moves, and
            // repeating this step changes nothing: go straight to that rank.
            int64_t next = INT64_MAX;
            for (int p = 0; p < 4; p++)
                if (idx[p] < 16384 && acc[p] + 1 < next) next = acc[p] + 1;
            k = next > k + 1 ? next : k + 1;
        }
    }
    int level[4];
    for (int p = 0; p < 4; p++) level[p] = idx[p] - off[p];

    if (debug) {
        fprintf(debug, "];\n");
        fprintf(debug, "off = [%d %d %d %d]\n", off[0], off[1], off[2], off[3]);
        fprintf(debug, "ref = levels(:,end);\n");
        fprintf(debug,
                "plot(ref, levels(:,1) - off(1), ref, levels(:,2) - off(2), ref, levels(:,3) - off(3), ref, "
                "levels(:,4) - off(4));\n");
        fprintf(debug, "legend('0', '1', '2', '3');\n");
        fclose(debug);
        ctx->diagnostics->run_octave(ctx->diagnostics->self, "bddb.m", 1);
    }
    for (int p = 0; p < 4; p++) free(hist[p]);

    int sorted[4] = {level[0], level[1], level[2], level[3]};
    for (int i = 1; i < 4; i++)
        for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; j--) {
            int t = sorted[j];
            sorted[j] = sorted[j - 1];
            sorted[j - 1] = t;
        }
    const int split = (sorted[1] + sorted[2]) / 2;
    int bright_count = 0;
    for (int p = 0; p < 4; p++) {
        bright_phase[p] = level[p] > split ? 1 : 0;
        bright_count += bright_phase[p];
    }
    // The levels are read where the first phase reaches 10000. When a large
    // bright area ends at a sharp edge (a sky above the high-ISO clip over a
    // horizon), that rank falls on the step, and the phases' levels there
    // tell more of where each phase's rows meet the edge than of their ISO:
    // the pattern comes out unsupported, or a supported but wrong one. Where
    // the rows two apart answer clearly, their answer holds.
    int pairs[4];
    if (row_pair_pattern(raw, pairs)) {
        bright_count = 2;
        for (int p = 0; p < 4; p++) bright_phase[p] = pairs[p];
    }

    report_printf("ISO pattern     : %c%c%c%c %s\n", bright_phase[0] ? 'B' : 'd', bright_phase[1] ? 'B' : 'd',
           bright_phase[2] ? 'B' : 'd', bright_phase[3] ? 'B' : 'd', rggb ? "RGGB" : "GBRG");

    if (bright_count != 2) {
        report_printf("Bright/dark detection error\n");
        return 0;
    }
    if (bright_phase[0] == bright_phase[2] || bright_phase[1] == bright_phase[3]) {
        report_printf("Interlacing method not supported\n");
        return 0;
    }

    raw->black_level <<= 6;
    raw->white_level <<= 6;
    return 1;
}
