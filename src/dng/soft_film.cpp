// Soft-film curve: o = 1 - 1 / (k x + 1), scaled so that black and white keep
// their places, with slope E * mx = k + 1 at black (E = 2^soft_film_ev).
//
// A curve on unbalanced raw channels would shift colours, so each sample is
// white-balanced first (scaled by m / mx: the channel with the largest
// multiplier keeps its scale, the others are scaled down), curved, and
// divided by its multiplier m again. The file thus holds the curved image
// divided by the white balance: once a reader applies the gains, black is at
// B16, white of the strongest channel at W16, and the shadows are lifted by
// E (in the file every channel's slope at black is E times the plain
// 20-to-16-bit slope D16 / D20).
// Inputs are 20-bit working samples, the output is 16-bit with dither.
#include "dng/soft_film.h"

#include <cmath>
#include <cstdio>

#include "core/parallel.h"
#include "core/report.h"
#include "raw/raw.h"

struct soft_film_params {
    double r, b, mx, k, E, B20, D20, B16, W16, D16, norm;
};

// Rows y0 .. y1 - 1; pixel i takes the dither value at pos0 + i. The inputs
// come as plain locals: through a lambda's captured references they would be
// reloaded after every store, which slows the one-thread run.
static void soft_film_rows(const soft_film_params& sp, const int32_t* working20, uint16_t* out, int w, unsigned pos0,
                           int y0, int y1) {
    const double r = sp.r, b = sp.b, mx = sp.mx, k = sp.k, E = sp.E, B20 = sp.B20, D20 = sp.D20, B16 = sp.B16,
                 W16 = sp.W16, D16 = sp.D16, norm = sp.norm;
    for (int y = y0; y < y1; y++) {
        for (int x = 0; x < w; x++) {
            size_t i = (size_t)y * w + x;
            double m = (y % 2 == 0 && x % 2 == 0) ? r : (y % 2 == 1 && x % 2 == 1) ? b : 1.0;
            double v = (uint32_t)working20[i];
            double t = (v - B20) * m / mx + B20;
            double o;
            if (t > B20) {
                double xn = (t - B20) / D20;
                o = B16 + D16 * (1 - 1 / (k * xn + 1)) / norm;
            } else {
                o = B16 + D16 * (t - B20) * E * mx / D20;
                if (o < 0) o = 0;
                if (o > W16) o = W16;
            }
            double p = (o - B16) / m + B16;
            double s = round(p + fast_randn05_at(pos0 + (unsigned)i));
            if (s < 0) s = 0;
            if (s > 65535) s = 65535;
            out[i] = (uint16_t)s;
        }
    }
}

void soft_film_curve(stage_context* ctx, const int32_t* working20, int32_t black20, int32_t white20,
                     wb_multipliers wb) {
    float ev = ctx->options->soft_film_ev;
    if (!(ev > 0)) return;
    raw_info_record* raw = &ctx->frame->raw;

    double E = pow(2, ev);
    float r = wb.red / wb.green;
    float b = wb.blue / wb.green;
    double mx = r > b ? r : b;
    double k = E * mx - 1;
    if (k < 1e-5) k = 1e-5;
    report_printf("Soft-film curve : +%.2f EV baked at WB %.2f %.2f %.2f\n", log2(E), r, 1.0, b);

    double B20 = black20, D20 = (double)white20 - black20;
    double B16 = raw->black_level, W16 = raw->white_level, D16 = W16 - B16;
    double norm = 1 - 1 / (k + 1);

    uint16_t* out = (uint16_t*)raw->buffer;
    int w = raw->width, h = raw->height;
    // Every pixel draws once from the shared dither sequence in scan order:
    // pixel i takes the value at pos0 + i whichever thread curves its row.
    unsigned pos0 = fast_randn_position();
    soft_film_params sp = {r, b, mx, k, E, B20, D20, B16, W16, D16, norm};
    parallel_for(0, h, 16, [&](int lo, int hi, int) { soft_film_rows(sp, working20, out, w, pos0, lo, hi); });
    fast_randn_advance((unsigned)((size_t)w * h));
}
