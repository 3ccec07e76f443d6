// Working 20-bit image and the full-resolution weight curve.
#include "reconstruct/ev_tables.h"

#include <cmath>
#include <cstdio>

#include "core/image_memory.h"
#include "core/parallel.h"
#include "raw/raw.h"

// Widens 14-bit samples to a 20-bit scale in int32_t, and tabulates a weight between 0 and 1 for
// each 20-bit level. The table is refilled only when the black level differs from the one it was
// built for; the optional Octave plot is written either way.
static void convert_rows(const uint16_t* src, int32_t* dst, int w, int lo, int hi) {
    // Only values below 16384 survive the mask: 16383 becomes 1048512, while 16384 would wrap to
    // 0.
    for (size_t i = (size_t)lo * w, end = (size_t)hi * w; i < end; i++) dst[i] = ((int32_t)src[i] << 6) & 0xFFFFF;
}

void convert_to_20bit(raw_info_record* raw) {
    int w = raw->width, h = raw->height;
    const uint16_t* src = (const uint16_t*)raw->buffer;
    int32_t* dst = (int32_t*)image_alloc((size_t)w * h * sizeof(int32_t));
    parallel_for(0, h, 32, [&](int lo, int hi, int) { convert_rows(src, dst, w, lo, hi); });
    // From here on the buffer holds int32_t samples, so readers must cast it accordingly.
    raw->buffer = dst;
}

static void plot_fullres(diagnostics_sink* diagnostics, const double* fullres_curve, double black14) {
    FILE* f = fopen("fullres-curve.m", "w");
    if (!f) return;
    fprintf(f, "x = 0:65535; \n");
    fprintf(f, "ev = [");
    for (int i = 0; i < 65536; i++) {
        // Entry 16 * i of the curve stands for 14-bit level i / 4, which keeps both axes in step.
        double v = (i / 4) - black14;
        fprintf(f, "%f ", log2(v > 1 ? v : 1));
    }
    fprintf(f, "];\n");
    fprintf(f, "f = [");
    for (int i = 0; i < 65536; i++) fprintf(f, "%f ", fullres_curve[16 * i]);
    fprintf(f, "];\n");
    fprintf(f, "plot(ev, f);\n");
    fprintf(f, "print -dpng fullres-curve.png\n");
    // Closed first so that the whole script is on disk when Octave reads it.
    fclose(f);
    diagnostics->run_octave(diagnostics->self, "fullres-curve.m", 1);
}

void build_fullres_curve(const stage_context* ctx, double black14) {
    ev_tables& tables = frame_tables(ctx->frame);
    // The same black as the table was last built for: it stands.
    const bool built = ev_tables_acquire(&tables, ev_part_fullres, &black14, 1);
    double* const fullres_curve = tables.fullres_curve;
    if (!built) {
        parallel_for(0, 1048576, 4096, [&](int lo, int hi, int) {
            for (int i = lo; i < hi; i++) {
                double x = i / 64.0 - black14;
                double c;
                // Keeps zero and negative arguments away from log2.
                if (x <= 1) {
                    c = 0;
                } else {
                    // A raised cosine over four stops: 16 above black gives 0, 64 gives t = 2 and
                    // weight 0.5, 256 gives 1.
                    double t = log2(x) - 4;
                    if (t >= 4 || std::isnan(t))
                        c = 1;
                    else if (t <= 0)
                        c = 0;
                    else
                        c = (1 - cos(t * M_PI / 4)) / 2;
                }
                fullres_curve[i] = c;
            }
        });
        ev_tables_publish(&tables, ev_part_fullres);
    }
    if (ctx->options->plot_fullres_curve) plot_fullres(ctx->diagnostics, fullres_curve, black14);
}
