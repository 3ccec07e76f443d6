// White balance: gray max, gray med, EXIF and custom multipliers.
//
// The gray methods work on 16x16-pixel blocks of the finished 16-bit image:
// each block's mean red, green and blue above black give a point in a
// 500 x 500 histogram of log2(red/green) and log2(blue/green), 50 cells per
// EV, cell 250 = ratio 1. Gray med takes the median row and column; gray max
// smooths the histogram, compresses it logarithmically, weights it towards
// daylight (5000 K) and takes the peak. Only metadata is changed here; the
// pixel data is never balanced.
#include "dng/white_balance.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/parallel.h"
#include "core/report.h"
#include "dng/dng.h"
#include "dng/kelvin.h"
#include "raw/raw.h"

// Finds the red and blue gains that turn gray neutral and hands them to the DNG writer.
// choose_white_balance takes them from the image when gray_wb is set and from custom_wb otherwise;
// with exif_wb, white_balance_from_exif later replaces the writer's neutral if the camera's values
// can be read. The image path goes from block means through the ratio histogram to one cell, whose
// offset from the centre becomes a gain again. It needs the finished 16-bit samples in
// ctx->frame->raw. Gains reach the writer as ratios to green.
static constexpr int hist_size = 500, hist_center = 250, cells_per_ev = 50, block = 16;

// The upper limit keeps the scaled gain inside an int: 2000 gives 2000000000, below 2147483647,
// while 3000 would overflow the cast in wb_set_neutral. NaN and infinity fail the first test.
int wb_gain_usable(double gain) { return std::isfinite(gain) && gain >= 0.000001 && gain <= 2000; }

void wb_set_neutral(dng_metadata_record* meta, float red, float blue) {
    float r = red * 1000000.0f;
    float b = blue * 1000000.0f;
    dng_set_wbgain(meta, 1000000, (int)r, 1, 1, 1000000, (int)b);
}

// Returns 1 for usable, the opposite sense of validate_custom_wb. The loop has to come first,
// because it rules out a zero green before the divisions. The ratios need their own test: 4000,1,1
// passes the loop but has a red gain of 4000.
static int custom_wb_usable(const float* m) {
    for (int i = 0; i < 3; i++)
        if (!std::isfinite(m[i]) || m[i] <= 0) return 0;
    return wb_gain_usable(m[0] / m[1]) && wb_gain_usable(m[2] / m[1]);
}

int validate_custom_wb(const options_record* options) {
    const float* m = options->custom_wb;
    if (custom_wb_usable(m)) return 0;
    report_printf("Invalid white balance multipliers %g,%g,%g: they must be positive and finite, "
           "with red/green and blue/green between 0.000001 and 2000\n",
           m[0], m[1], m[2]);
    return 1;
}

// Coordinate of the gain pair (mul[0], mul[2]) in the ratio histogram.
static double gain_to_cell(double gain) { return hist_center - cells_per_ev * log2(gain); }

static void write_vectorscope(diagnostics_sink* diagnostics, const color_state* color, float* const lores[3],
                              int grid_w, int grid_h, const int32_t* hist, int best_row, int best_col) {
    FILE* f = fopen("wb.m", "w");
    if (!f) return;

    for (int d = 0; d < 3; d++) {
        fprintf(f, "lores(:,:,%d) = [\n", d + 1);
        for (int by = 0; by < grid_h; by++) {
            for (int bx = 0; bx < grid_w; bx++) fprintf(f, "%f ", lores[d][by * grid_w + bx]);
            fprintf(f, "\n");
        }
        fprintf(f, "];\n");
    }

    fprintf(f, "histblur = [\n");
    for (int y = 0; y < hist_size; y++) {
        for (int x = 0; x < hist_size; x++) fprintf(f, "%d ", hist[y * hist_size + x]);
        fprintf(f, "\n");
    }
    fprintf(f, "];\n");

    fprintf(f, "kelvin = [");
    for (int T = 1000; T <= 20000; T += 100) {
        double mul[3];
        kelvin_green_to_multipliers(color, T, 1, mul);
        fprintf(f, "%f %f ", gain_to_cell(mul[0]), gain_to_cell(mul[2]));
        kelvin_green_to_multipliers(color, T, 2, mul);
        fprintf(f, "%f %f ", gain_to_cell(mul[0]), gain_to_cell(mul[2]));
        kelvin_green_to_multipliers(color, T, 0.5, mul);
        fprintf(f, "%f %f\n", gain_to_cell(mul[0]), gain_to_cell(mul[2]));
    }
    fprintf(f, "];\n");

    static const int gm_temperatures[6] = {1000, 2000, 3000, 5000, 7000, 20000};
    fprintf(f, "gm = [");
    float p = -2.0f;
    for (int i = 0; i < 40; i++, p += 0.1f) {
        float g = (float)pow(2, p);
        for (int k = 0; k < 6; k++) {
            double mul[3];
            kelvin_green_to_multipliers(color, gm_temperatures[k], g, mul);
            fprintf(f, k < 5 ? "%f %f " : "%f %f\n", gain_to_cell(mul[0]), gain_to_cell(mul[2]));
        }
    }
    fprintf(f, "];\n");

    fprintf(f, "imshow(histblur,[]); colormap jet; hold on;\n");
    fprintf(f, "rbest = %d; bbest = %d;\n", best_col + 1, best_row + 1);
    fprintf(f, "plot(rbest, bbest, '.w')\n");
    fprintf(f, "plot([-5.01, 5.01]*%d+%d, [bbest, bbest], 'color', 'white')\n", cells_per_ev, hist_center);
    fprintf(f, "plot([rbest, rbest], [-5, 5]*%d+%d,'color', 'white')\n", cells_per_ev, hist_center);
    static const char* const plot_lines[] = {
        "kred = kelvin(:,1); kblue = kelvin(:,2);\n",
        "kredg = kelvin(:,3); kblueg = kelvin(:,4);\n",
        "kredm = kelvin(:,5); kbluem = kelvin(:,6);\n",
        "plot(kred, kblue, 'w', 'linewidth', 4)\n",
        "plot(kred(1:10:end), kblue(1:10:end), '.w')\n",
        "plot(kredg, kblueg, 'm', 'linewidth', 2)\n",
        "plot(kredg(1:10:end), kblueg(1:10:end), '.m')\n",
        "plot(kredm, kbluem, 'g', 'linewidth', 2)\n",
        "plot(kredm(1:10:end), kbluem(1:10:end), '.g')\n",
        "gred1k = gm(:,1); gblue1k = gm(:,2);\n",
        "gred2k = gm(:,3); gblue2k = gm(:,4);\n",
        "gred3k = gm(:,5); gblue3k = gm(:,6);\n",
        "gred5k = gm(:,7); gblue5k = gm(:,8);\n",
        "gred7k = gm(:,9); gblue7k = gm(:,10);\n",
        "gred20k = gm(:,11); gblue20k = gm(:,12);\n",
        "plot(gred1k, gblue1k, 'r')\n",
        "plot(gred2k, gblue2k, 'r', 'linewidth', 2)\n",
        "plot(gred3k, gblue3k, 'y', 'linewidth', 2)\n",
        "plot(gred5k, gblue5k, 'w', 'linewidth', 4)\n",
        "plot(gred7k, gblue7k, 'b', 'linewidth', 2)\n",
        "plot(gred20k, gblue20k, 'b')\n",
        "text(gred1k(end)+1, gblue1k(end)-2, '1000K', 'color', 'white', 'fontweight', 'bold')\n",
        "text(gred2k(end)+1, gblue2k(end)-2, '2000K', 'color', 'white', 'fontweight', 'bold')\n",
        "text(gred3k(end)+1, gblue3k(end)-2, '3000K', 'color', 'white', 'fontweight', 'bold')\n",
        "text(gred5k(end)+1, gblue5k(end)+3, '5000K', 'color', 'white', 'fontweight', 'bold')\n",
        "text(gred7k(end)+1, gblue7k(end)+2, '7000K', 'color', 'white', 'fontweight', 'bold')\n",
        "text(gred20k(end)+1, gblue20k(end)+2, '20000K', 'color', 'white', 'fontweight', 'bold')\n",
        "text(kredg(end)-5, kblueg(end)+5, 'g=2', 'color', 'white', 'fontweight', 'bold')\n",
        "text(kred(end)-5, kblue(end)+5, 'g=1', 'color', 'white', 'fontweight', 'bold')\n",
        "text(kredm(end)-10, kbluem(end)+5, 'g=0.5', 'color', 'white', 'fontweight', 'bold')\n",
        "xlabel('red balance (-3..3 EV)'); ylabel('blue balance (3..-3 EV)')\n",
        "set(gca,'position',[0 0.04 1 0.96])\n",
        "print -dpng wb.png\n",
    };
    for (const char* line : plot_lines) fputs(line, f);
    fclose(f);
    diagnostics->run_octave(diagnostics->self, "wb.m", 0);
}

// Mean of (pixel - black) over the red, green and blue sites of every block
// right of and below the active area's top-left corner; other blocks stay 0.
static void block_means(const raw_info_record* raw, float* const lores[3], int grid_w, int grid_h) {
    const uint16_t* img = (const uint16_t*)raw->buffer;
    int w = raw->width;
    int black = raw->black_level;
    int bx0 = raw->active_area.x1 / block, by0 = raw->active_area.y1 / block;
    // A negative active area corner would otherwise give a negative block index and a read before
    // the buffer.
    if (bx0 < 0) bx0 = 0;
    if (by0 < 0) by0 = 0;
    // Each block's sum is its own: block rows are independent.
    parallel_for(by0, grid_h > by0 ? grid_h : by0, 4, [&](int lo, int hi, int) {
        for (int by = lo; by < hi; by++) {
            for (int bx = bx0; bx < grid_w; bx++) {
                // 32 bits are ample: a block has 128 green sites, at most 128 x 65535 = 8388480.
                // The sums are signed because noise can put a sample below black, and dropping
                // such samples would raise the mean of dark blocks.
                int32_t sum[3] = {0, 0, 0};
                int32_t count[3] = {0, 0, 0};
                for (int y = by * block; y < by * block + block; y++) {
                    for (int x = bx * block; x < bx * block + block; x++) {
                        // RGGB by absolute parity: even row and even column is red, odd and odd is
                        // blue, the other two are green. With an even block size every block holds
                        // 64 red, 128 green and 64 blue sites, so no count is zero in the division
                        // below.
                        int c = (y % 2 == 0 && x % 2 == 0) ? 0 : (y % 2 == 1 && x % 2 == 1) ? 2 : 1;
                        sum[c] += img[(size_t)y * w + x] - black;
                        count[c]++;
                    }
                }
                for (int c = 0; c < 3; c++) lores[c][by * grid_w + bx] = (float)((double)sum[c] / count[c]);
            }
        }
    });
}

// Position of a single level on the log scale, not yet of a ratio; the difference of two positions
// is the ratio. 1024 gives 500 and 2048 gives 550, one EV apart. v must be positive, and the 50
// must stay equal to cells_per_ev.
static int ratio_cell(float v) { return (int)roundf(50.0f * log2f(v)); }

static void fill_histogram(const raw_info_record* raw, float* const lores[3], int grid_w, int grid_h,
                           int32_t* hist) {
    // The means already have black subtracted, so clipping is judged against white - black. The
    // blocks that block_means left at 0 drop out through the lower limit.
    int level_range = raw->white_level - raw->black_level;
    for (int i = 0; i < grid_w * grid_h; i++) {
        float r = lores[0][i], g = lores[1][i], b = lores[2][i];
        // Too dark to carry a colour, or clipped.
        if (!(r > 4 && g > 4 && b > 4 && r < level_range && g < level_range && b < level_range)) continue;
        // With r = 512, g = 1024 and b = 2048 the positions are 450, 500 and 550, so col = 200 and
        // row = 300. white_balance_gray turns these back into red = 2^(50/50) = 2 and blue =
        // 2^(-50/50) = 0.5.
        int qr = ratio_cell(r), qg = ratio_cell(g), qb = ratio_cell(b);
        int col = qr - qg + hist_center;
        int row = qb - qg + hist_center;
        // Ratios of about 5 EV or more from 1 have no cell and are left out, not piled up at the
        // edge.
        if (col < 0 || col >= hist_size || row < 0 || row >= hist_size) continue;
        // A block counts 1000 so that the integer division by 25 in smooth_pass leaves something:
        // a lone block spreads as 40 per cell, where a count of 1 would vanish.
        hist[row * hist_size + col] += 1000;
    }
}

// First index whose running sum of whole rows (or columns) exceeds half the
// total; 200 for an empty histogram.
static void histogram_median(const int32_t* hist, int* best_row, int* best_col) {
    int64_t total = 0;
    for (int i = 0; i < hist_size * hist_size; i++) total += hist[i];
    // The test below is strict, so with two blocks (total 2000, half 1000) the second one decides.
    // With an empty histogram no sum exceeds 0, and the starting cell 200 stands for a gain of 2.
    int64_t half = total / 2;

    *best_row = 200;
    int64_t acc = 0;
    for (int y = 0; y < hist_size; y++) {
        for (int x = 0; x < hist_size; x++) acc += hist[y * hist_size + x];
        if (acc > half) {
            *best_row = y;
            break;
        }
    }
    *best_col = 200;
    acc = 0;
    for (int x = 0; x < hist_size; x++) {
        for (int y = 0; y < hist_size; y++) acc += hist[y * hist_size + x];
        if (acc > half) {
            *best_col = x;
            break;
        }
    }
}

// One 5x5 box pass from src into dst over rows 2..497 and columns 2..496;
// every other cell keeps the value of src (which is the unsmoothed one).
static void smooth_pass(const int32_t* src, int32_t* dst) {
    memcpy(dst, src, sizeof(int32_t) * hist_size * hist_size);
    // Each row of dst from src alone: the rows run side by side.
    parallel_for(2, hist_size - 2, 16, [&](int lo, int hi, int) {
        for (int y = lo; y < hi; y++) {
            int64_t column[hist_size];
            for (int x = 0; x < hist_size; x++) {
                int64_t s = 0;
                for (int dy = -2; dy <= 2; dy++) s += src[(y + dy) * hist_size + x];
                column[x] = s;
            }
            int64_t window = column[0] + column[1] + column[2] + column[3] + column[4];
            for (int x = 2; x <= hist_size - 4; x++) {
                dst[y * hist_size + x] = (int32_t)(window / 25);
                window += column[x + 3] - column[x - 2];
            }
        }
    });
}

// log2 compression of the counts times a gaussian weight centred on the
// daylight (5000 K, tint 1) gains.
static void daylight_weighting(const color_state* color, int32_t* hist) {
    double mul[3];
    kelvin_green_to_multipliers(color, 5000, 1, mul);
    double cr = gain_to_cell(mul[0]);
    double cb = gain_to_cell(mul[2]);
    // Every cell on its own.
    parallel_for(0, hist_size, 16, [&](int lo, int hi, int) {
        for (int o = lo; o < hi; o++) {
            for (int m = 0; m < hist_size; m++) {
                int dx = (int)(m - cr);
                int dy = (int)(o - cb);
                double d = sqrt((double)dx * dx + (double)dy * dy);
                float a = (float)(d / 2500);
                double w = exp(-500 * (double)a * a);
                float f = (float)(1000 * w);
                int32_t* cell = &hist[o * hist_size + m];
                *cell = (int32_t)(log2(*cell + 1.0) * f);
            }
        }
    });
}

// Ties go to the first cell in row order, and a histogram without a positive cell in the searched
// range keeps 200, a gain of 2. The two outermost rows and columns are skipped, as smooth_pass
// never smooths them.
static void histogram_peak(const int32_t* hist, int* best_row, int* best_col) {
    int32_t best = 0;
    *best_row = 200;
    *best_col = 200;
    for (int y = 2; y <= hist_size - 3; y++) {
        for (int x = 2; x <= hist_size - 3; x++) {
            if (hist[y * hist_size + x] > best) {
                best = hist[y * hist_size + x];
                *best_row = y;
                *best_col = x;
            }
        }
    }
}

void white_balance_gray(stage_context* ctx, float* red, float* blue, int mode) {
    const raw_info_record* raw = &ctx->frame->raw;
    int grid_w = raw->width / block, grid_h = raw->height / block;
    size_t blocks = (size_t)grid_w * grid_h;
    float* lores[3];
    for (int c = 0; c < 3; c++) lores[c] = (float*)calloc_or_die(blocks, sizeof(float));
    int32_t* hist = (int32_t*)calloc_or_die((size_t)hist_size * hist_size, sizeof(int32_t));

    block_means(raw, lores, grid_w, grid_h);
    fill_histogram(raw, lores, grid_w, grid_h, hist);

    int best_row, best_col;
    if (mode == 1) {
        histogram_median(hist, &best_row, &best_col);
    } else {
        int32_t* tmp = (int32_t*)malloc_or_die(sizeof(int32_t) * hist_size * hist_size);
        for (int pass = 0; pass < 3; pass++) {
            smooth_pass(hist, tmp);
            int32_t* t = hist;
            hist = tmp;
            tmp = t;
        }
        free(tmp);
        daylight_weighting(&ctx->frame->color, hist);
        histogram_peak(hist, &best_row, &best_col);
    }

    *red = (float)pow(2, (hist_center - best_col) / (double)cells_per_ev);
    *blue = (float)pow(2, (hist_center - best_row) / (double)cells_per_ev);

    if (ctx->options->debug_wb)
        write_vectorscope(ctx->diagnostics, &ctx->frame->color, lores, grid_w, grid_h, hist, best_row, best_col);

    free(hist);
    for (int c = 0; c < 3; c++) free(lores[c]);
}

wb_multipliers choose_white_balance(stage_context* ctx, camera_gains camera) {
    const options_record& opt = *ctx->options;
    const char* label;
    float m[3] = {opt.custom_wb[0], opt.custom_wb[1], opt.custom_wb[2]};
    if (opt.gray_wb) {
        float r, b;
        white_balance_gray(ctx, &r, &b, opt.gray_wb);
        wb_set_neutral(&ctx->frame->dng, r, b);
        m[0] = r;
        m[1] = 1;
        m[2] = b;
        label = opt.gray_wb == 1 ? "gray med" : "gray max";
    } else {
        // Unusable multipliers are refused at option time
        // (validate_custom_wb); should they still arrive, the defaults stand
        // in rather than a division by zero.
        if (!custom_wb_usable(opt.custom_wb)) {
            m[0] = 2;
            m[1] = 1;
            m[2] = 2;
        }
        if (opt.exif_wb && camera.valid) {
            // A DNG frame carries its camera's neutral: it drives the
            // report and the soft-film curve as well as the tag.
            wb_set_neutral(&ctx->frame->dng, camera.red, camera.blue);
            m[0] = camera.red;
            m[1] = 1;
            m[2] = camera.blue;
            label = "AsShotNeutral";
        } else if (opt.exif_wb) {
            // The camera's values are read just before the file is written;
            // until then custom_wb stands in for the report and the curve.
            label = "fixme";
        } else {
            wb_set_neutral(&ctx->frame->dng, m[0] / m[1], m[2] / m[1]);
            label = "custom";
        }
    }

    m[0] = m[0] / m[1];
    m[2] = m[2] / m[1];
    m[1] = 1;

    double mul[3] = {m[0], 1, m[2]};
    double T, green;
    multipliers_to_kelvin_green(&ctx->frame->color, mul, &T, &green);
    report_printf("AsShotNeutral   : %.2f 1 %.2f, %dK/g=%.2f (%s)\n", 1 / m[0], 1 / m[2], (int)T, green, label);
    report_facts& facts = ctx->frame->facts;
    facts.neutral[0] = 1 / m[0];
    facts.neutral[1] = 1;
    facts.neutral[2] = 1 / m[2];
    snprintf(facts.wb_method, sizeof facts.wb_method, "%s", label);
    return {m[0], m[1], m[2]};
}

void white_balance_from_exif(const options_record* options, const char* input_name, camera_wb_reader read,
                             dng_metadata_record* meta, report_facts* facts) {
    if (!options->exif_wb) return;
    float red = -1, blue = -1;
    read(input_name, &red, &blue);
    if (red > 0 && blue > 0) {
        wb_set_neutral(meta, red, blue);
        report_printf("AsShotNeutral   : %.2f 1 %.2f\n", 1 / red, 1 / blue);
        if (facts) {
            facts->neutral[0] = 1 / red;
            facts->neutral[1] = 1;
            facts->neutral[2] = 1 / blue;
            snprintf(facts->wb_method, sizeof facts->wb_method, "exif");
        }
    } else {
        report_printf("AsShotNeutral   : (using default values)\n");
        if (facts) {
            // The writer's neutral as it stands, which this file does not know.
            facts->neutral[0] = facts->neutral[1] = facts->neutral[2] = NAN;
            snprintf(facts->wb_method, sizeof facts->wb_method, "default values");
        }
    }
}
