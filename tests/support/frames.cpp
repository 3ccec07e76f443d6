#include "support/frames.h"

#include <cstdio>

#include "analysis/analysis.h"
#include "driver/diagnostics.h"
#include "driver/options.h"
#include "reconstruct/ev_tables.h"
#include "reconstruct/stage_images.h"

void describe_raw_frame(void* buffer, int w, int h) {
    raw_info_reset();
    raw_info.buffer = buffer;
    raw_info.width = w;
    raw_info.height = h;
    raw_info.pitch = 2 * w;
    raw_info.frame_size = raw_info.pitch * h;
}

void describe_raw_frame(void* buffer, int w, int h, int left, int top) {
    describe_raw_frame(buffer, w, h);
    raw_info.crop = {0, 0, w - left, h - top};
    raw_info.active_area = {top, left, h, w};
}

hand_frame::hand_frame(int w_, int h_, int left, int top) : data((size_t)w_ * (h_ + 1), 0), w(w_), h(h_) {
    describe_raw_frame(data.data(), w, h, left, top);
}

void hand_frame::fill(const std::function<int(int, int)>& f) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) data[(size_t)y * w + x] = (uint16_t)f(x, y);
}

int run_analysis_to_matching(analysis_run* r, const analysis_options& o) {
    if (!looks_interlaced()) return 0;
    if (debug_black) save_debug_dng_levels("untouched.dng", raw_info.black_level, raw_info.white_level);
    fix_black_level();
    r->rggb = identify_rggb_or_gbrg();
    if (!identify_bright_and_dark_lines(r->rggb)) {
        if (o.report_failure) printf("ISO blending didn't work\n");
        return 0;
    }
    estimate_white_levels();
    build_ev_tables(raw_info.black_level, raw_info.white_level);
    estimate_noise_levels();
    r->samples16 = (uint16_t*)raw_info.buffer;
    convert_to_20bit();
    r->working = (int32_t*)raw_info.buffer;
    if (o.alloc_stages) alloc_stage_images();
    build_fullres_curve(raw_info.black_level / 64.0);
    if (!match_exposures()) {
        if (o.report_failure) printf("ISO blending didn't work\n");
        return 0;
    }
    return 1;
}
