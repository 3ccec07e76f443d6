// Working 20-bit scale: EV lookup tables and the full-resolution weight curve.
#include "reconstruct/ev_tables.h"

#include <cmath>
#include <cstdio>

#include "driver/options.h"
#include "raw/process.h"
#include "raw/raw.h"

int32_t raw2ev[1048576];
static int32_t ev2raw_0[24 * 65536];
int32_t* const ev2raw = ev2raw_0 + 10 * 65536;
double fullres_curve[1048576];
double mix_curve[1048576];

void build_ev_tables(int32_t black20, int32_t white20) {
    double black14 = black20 / 64.0;
    for (int i = 0; i < 1048576; i++) {
        double x = i / 64.0 - black14;
        if (x > 0)
            raw2ev[i] = (int32_t)round(log2(1 + x) * 65536);
        else if (x > -1023)
            raw2ev[i] = -(int32_t)round(log2(1 - x) * 65536);
        else
            raw2ev[i] = -(int32_t)round(log2(1024.0) * 65536);
    }

    for (int e = -10 * 65536; e < 0; e++) {
        double v = black20 + 64 - round(64 * pow(2, -e / 65536.0));
        if (v > black20) v = black20;
        ev2raw[e] = v > 0 ? (int32_t)v : 0;
    }
    int32_t white_ev = raw2ev[white20 & 0xFFFFF];
    for (int e = 0; e < 14 * 65536; e++) {
        double v = round(64 * pow(2, e / 65536.0)) + (black20 - 64);
        if (v > 1048575) v = 1048575;
        if (v < black20) v = black20;
        ev2raw[e] = (int32_t)v;
        if (e >= white_ev && ev2raw[e] < white20) ev2raw[e] = white20;
    }
    ev2raw[raw2ev[0]] = 0;
}

void convert_to_20bit() {
    int w = raw_info.width, h = raw_info.height;
    const uint16_t* src = (const uint16_t*)raw_info.buffer;
    int32_t* dst = (int32_t*)malloc_or_die((size_t)w * h * sizeof(int32_t));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            size_t i = (size_t)y * w + x;
            dst[i] = ((int32_t)src[i] << 6) & 0xFFFFF;
        }
    raw_info.buffer = dst;
}

static void plot_fullres(double black14) {
    FILE* f = fopen("fullres-curve.m", "w");
    if (!f) return;
    fprintf(f, "x = 0:65535; \n");
    fprintf(f, "ev = [");
    for (int i = 0; i < 65536; i++) {
        double v = (i / 4) - black14;
        fprintf(f, "%f ", log2(v > 1 ? v : 1));
    }
    fprintf(f, "];\n");
    fprintf(f, "f = [");
    for (int i = 0; i < 65536; i++) fprintf(f, "%f ", fullres_curve[16 * i]);
    fprintf(f, "];\n");
    fprintf(f, "plot(ev, f);\n");
    fprintf(f, "print -dpng fullres-curve.png\n");
    fclose(f);
    run_shell_command("octave --persist fullres-curve.m");
}

void build_fullres_curve(double black14) {
    for (int i = 0; i < 1048576; i++) {
        double x = i / 64.0 - black14;
        double c;
        if (x <= 1) {
            c = 0;
        } else {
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
    if (plot_fullres_curve) plot_fullres(black14);
}
