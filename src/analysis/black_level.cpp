// Black level from the masked borders, and flattening of the local black
// (per row, per ISO, per column phase) onto one common level.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/analysis.h"
#include "core/parallel.h"
#include "core/report.h"
#include "raw/raw.h"

// Narrowest borders that leave samples for the measurements: the row black
// uses left-border columns 2 .. L-9 of both parities (so L >= 12), and the
// column pattern needs the rows r0 .. r0+7 inside the top border with
// r0 = (T - 11) rounded down to a multiple of 4 not above the first row
// (so T >= 11).
static const int min_left_border = 12;
static const int min_top_border = 11;

static void save_reference_image(diagnostics_sink* diagnostics, const raw_info_record* raw, const uint16_t* reference,
                                 int w, int h) {
    const raw_active_area& a = raw->active_area;
    int lo = 65535, hi = 0;
    for (int y = a.y1; y < a.y2; y++)
        for (int x = a.x1; x < a.x2; x++) {
            int v = reference[(size_t)y * w + x];
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
    // The writer gets a copy, so the reference used for the flattening stays
    // untouched whatever happens to the hand-over buffer.
    size_t count = (size_t)w * h;
    uint16_t* copy = (uint16_t*)malloc_or_die(count * sizeof(uint16_t));
    memcpy(copy, reference, count * sizeof(uint16_t));
    raw_info_record image = *raw;
    image.buffer = copy;
    diagnostics->save_debug_dng_levels(diagnostics->self, "black.dng", &image, lo, hi);
    free(copy);
}

// One row brought from its local black (ref) to the common one. Every row
// lands on the written black level (the mean cut down to a whole number):
// cutting each row's own shift toward zero instead would leave rows whose
// black lies above the mean one step above the rest.
static void subtract_reference_row(uint16_t* row, const uint16_t* ref, int w, double mean_black) {
    const int black = (int)mean_black;
    for (int x = 0; x < w; x++) {
        int d = black - ref[x];
        int v = row[x] + d;
        if (v < 0) v = 0;
        if (v > 16383) v = 16383;
        row[x] = (uint16_t)v;
    }
}

void fix_black_level(stage_context* ctx) {
    raw_info_record* raw = &ctx->frame->raw;
    diagnostics_sink* diagnostics = ctx->diagnostics;
    const int debug = ctx->options->debug_black;
    const int w = raw->width, h = raw->height;
    const int left = raw->active_area.x1, top = raw->active_area.y1;

    // Borders of 10 or 11 columns, or a top border of 10 rows, are treated
    // like smaller ones: they leave nothing to measure.
    if (top < min_top_border || left < min_left_border || left >= w || top >= h) {
        report_printf("Black borders   : N/A\n");
        return;
    }
    report_printf("Black borders   : %d left, %d top\n", left, top);

    uint16_t* samples = (uint16_t*)raw->buffer;
    const int r0 = (top - 11) & ~3;
    const int rows = h - r0;

    int32_t* row_black = (int32_t*)malloc_or_die((size_t)rows * 2 * sizeof(int32_t));
    int32_t* smoothed = (int32_t*)malloc_or_die((size_t)rows * 2 * sizeof(int32_t));
    int32_t* raw_offset = (int32_t*)malloc_or_die((size_t)w * sizeof(int32_t));
    // The local black of a row is made where it is subtracted; only the
    // debug image keeps it whole (zero-filled: rows above r0 are never
    // computed but are part of black.dng).
    uint16_t* reference = debug ? (uint16_t*)calloc_or_die((size_t)w * h, sizeof(uint16_t)) : nullptr;

    // Row black of each column parity from the left border, skipping its
    // first two and last eight columns.
    parallel_for(r0, h, 32, [&](int lo, int hi, int) {
        for (int y = lo; y < hi; y++) {
            const uint16_t* row = samples + (size_t)y * w;
            for (int parity = 0; parity < 2; parity++) {
                int64_t sum = 0;
                int n = 0;
                for (int x = 2 + parity; x < left - 8; x += 2) {
                    sum += row[x];
                    n++;
                }
                row_black[(y - r0) * 2 + parity] = (int32_t)(sum / n);
            }
        }
    });

    // Vertical smoothing over rows of the same line phase only (the ISOs
    // alternate with a period of 4 rows).
    parallel_for(r0, h, 32, [&](int lo, int hi, int) {
        for (int y = lo; y < hi; y++) {
            int first = y - 40;
            while (first < r0) first += 4;
            for (int parity = 0; parity < 2; parity++) {
                int64_t sum = 0;
                int n = 0;
                for (int yy = first; yy <= y + 39 && yy < h; yy += 4) {
                    sum += row_black[(yy - r0) * 2 + parity];
                    n++;
                }
                smoothed[(y - r0) * 2 + parity] = (int32_t)(sum / n);
            }
        }
    });
    memcpy(row_black, smoothed, (size_t)rows * 2 * sizeof(int32_t));

    // Kept in row order: a few thousand additions, and the same rounding as
    // always.
    double mean_black = 0;
    for (int y = r0; y < h; y++) {
        mean_black += row_black[(y - r0) * 2];
        mean_black += row_black[(y - r0) * 2 + 1];
    }
    mean_black /= 2.0 * rows;

    // Column pattern of period 8 from the top border, per line phase. Each
    // column is compared with the row black of its own parity: the reference
    // already holds that black, so measuring odd columns against the even
    // black would add the even/odd difference a second time. A phase's
    // offsets read only its own two border rows, which no other phase
    // changes, so all four are measured first and added in one pass over
    // the rows.
    int32_t* phase_offset = (int32_t*)malloc_or_die((size_t)4 * w * sizeof(int32_t));
    for (int p = 0; p < 4; p++) {
        const int y0 = r0 + p, y1 = y0 + 4;
        const uint16_t* s0 = samples + (size_t)y0 * w;
        const uint16_t* s1 = samples + (size_t)y1 * w;
        int32_t* offset = phase_offset + (size_t)p * w;
        int m[2];
        for (int parity = 0; parity < 2; parity++)
            m[parity] = ((int)(uint16_t)row_black[(y0 - r0) * 2 + parity] +
                         (int)(uint16_t)row_black[(y1 - r0) * 2 + parity]) / 2;

        // The eight column phases touch disjoint columns of the offsets.
        parallel_for(0, w < 8 ? w : 8, 1, [&](int lo, int hi, int) {
            for (int j = lo; j < hi; j++) {
                const int mj = m[j & 1];
                for (int x = j; x < w; x += 8) raw_offset[x] = ((s0[x] - mj) + (s1[x] - mj)) / 2;
                for (int x = j; x < w; x += 8) {
                    int lo = x - 1024;
                    if (lo < j) lo = j;
                    int64_t sum = 0;
                    int n = 0;
                    for (int xx = lo; xx <= x + 1023 && xx < w; xx += 8) {
                        sum += raw_offset[xx];
                        n++;
                    }
                    offset[x] = (int32_t)(sum / n);
                }
            }
        });
    }
    // Every row from r0 down belongs to the phase (y - r0) mod 4: its local
    // black is its row black by column parity plus its phase's offsets, in
    // 16 bits as the debug image shows it.
    uint16_t* scratch = (uint16_t*)malloc_or_die((size_t)parallel_threads() * w * sizeof(uint16_t));
    parallel_for(r0, h, 32, [&](int lo, int hi, int worker) {
        uint16_t* ref = reference ? nullptr : scratch + (size_t)worker * w;
        for (int y = lo; y < hi; y++) {
            if (reference) ref = reference + (size_t)y * w;
            const int32_t* offset = phase_offset + (size_t)((y - r0) & 3) * w;
            const uint16_t black[2] = {(uint16_t)row_black[(y - r0) * 2], (uint16_t)row_black[(y - r0) * 2 + 1]};
            for (int x = 0; x < w; x++) ref[x] = (uint16_t)(black[x & 1] + offset[x]);
            if (!reference) subtract_reference_row(samples + (size_t)y * w, ref, w, mean_black);
        }
    });
    free(scratch);
    free(phase_offset);

    if (debug) {
        save_reference_image(diagnostics, raw, reference, w, h);
        parallel_for(r0, h, 32, [&](int lo, int hi, int) {
            for (int y = lo; y < hi; y++)
                subtract_reference_row(samples + (size_t)y * w, reference + (size_t)y * w, w, mean_black);
        });
    }

    raw->black_level = (int)mean_black;
    report_printf("Black level     : %d\n", raw->black_level);

    free(row_black);
    free(smoothed);
    free(raw_offset);
    free(reference);

    if (debug)
        diagnostics->save_debug_dng_levels(diagnostics->self, "subtracted.dng", raw, raw->black_level, raw->white_level);
}
