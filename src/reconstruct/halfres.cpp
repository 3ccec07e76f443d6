// Half-resolution blending: both complete exposures mixed in EV, the high-ISO
// one in the shadows, the low-ISO one near and above the high-ISO clip.
#include <cmath>
#include <cstdio>

#include "core/parallel.h"
#include "core/report.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/reconstruct.h"

double report_iso_overlap(const iso_levels_record* levels) {
    double raw_overlap = levels->dr_dark - levels->ev_difference;
    double overlap = raw_overlap - 3 > 3 ? raw_overlap - 3 : 3;
    report_printf("ISO overlap     : %.1f EV (approx)\n", overlap);
    report_printf("Half-res blending...\n");
    return overlap;
}

static void plot_mix(diagnostics_sink* diagnostics, const double* mix_curve, double black14) {
    FILE* f = fopen("mix-curve.m", "w");
    if (!f) return;
    fprintf(f, "x = 0:65535; \n");
    fprintf(f, "ev = [");
    for (int i = 0; i < 65536; i++) {
        double v = (i / 4) - black14;  // integer division, as for fullres-curve.m
        fprintf(f, "%f ", log2(v > 1 ? v : 1));
    }
    fprintf(f, "];\n");
    fprintf(f, "k = [");
    for (int i = 0; i < 65536; i++) fprintf(f, "%f ", mix_curve[16 * i]);
    fprintf(f, "];\n");
    fprintf(f, "plot(ev, k);\n");
    fprintf(f, "print -dpng mix-curve.png\n");
    fclose(f);
    diagnostics->run_octave(diagnostics->self, "mix-curve.m", 1);
}

void build_mix_curve(const stage_context* ctx, double overlap) {
    const iso_levels_record& levels = ctx->frame->levels;
    int32_t black20 = ctx->frame->raw.black_level;
    double black14 = black20 / 64.0;
    // White level's EV above black on the 14-bit scale.
    double white_ev = log2((double)(levels.white_dark - black20 / 64));
    double start = white_ev - overlap;
    double ev_difference = levels.ev_difference;
    ev_tables& tables = frame_tables(ctx->frame);
    const double key[4] = {(double)black20, (double)levels.white_dark, ev_difference, overlap};
    const bool built = ev_tables_acquire(&tables, ev_part_mix, key, 4);
    double* const mix_curve = tables.mix_curve;
    // Every entry on its own: the table fills on all workers.
    if (!built) {
        parallel_for(0, 1048576, 4096, [&](int lo, int hi, int) {
            for (int i = lo; i < hi; i++) {
                double x = i / 64.0 - black14;
                if (x < 1) x = 1;
                double e = log2(x) + ev_difference - start;
                double m = e < overlap ? e : overlap;
                mix_curve[i] = m > 0 ? (1 - cos(M_PI * m / overlap)) / 2 : 0;
            }
        });
        ev_tables_publish(&tables, ev_part_mix);
    }
    if (ctx->options->plot_mix_curve) plot_mix(ctx->diagnostics, mix_curve, black14);
}

void blend_halfres(frame_state* frame) {
    int w = frame->raw.width, h = frame->raw.height;
    const int32_t* dark = frame->images.dark;
    const int32_t* bright = frame->images.bright;
    int32_t* halfres = frame->images.halfres;
    const ev_tables& t = frame_tables(frame);
    const int32_t* const raw2ev = t.raw2ev;
    const int32_t* const ev2raw = t.ev2raw;
    const double* const mix_curve = t.mix_curve;
    parallel_for(0, h, 16, [&](int lo, int hi, int) {
        for (int y = lo; y < hi; y++) {
            size_t row = (size_t)y * w;
            for (int x = 0; x < w; x++) {
                int32_t b = bright[row + x] & 0xFFFFF;
                int32_t d = dark[row + x] & 0xFFFFF;
                double k = mix_curve[b];
                if (!(k < 1)) k = 1;  // NaN included
                if (k <= 0) k = 0;
                double e = (1 - k) * raw2ev[b] + k * raw2ev[d];
                // With a black level below one 14-bit unit the top of raw2ev
                // lies just past the end of ev2raw.
                if (e > 917503) e = 917503;
                halfres[row + x] = ev2raw[(int32_t)e];
            }
        }
    });
}
