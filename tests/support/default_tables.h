// The run's first set of EV tables and weight curves, the one a frame
// without a set of its own reads, under the names the tests use for it.
#pragma once
#include "core/ev_tables.h"

static int32_t* const raw2ev = default_ev_tables()->raw2ev;
static int32_t* const ev2raw = default_ev_tables()->ev2raw;
static double* const fullres_curve = default_ev_tables()->fullres_curve;
static double* const mix_curve = default_ev_tables()->mix_curve;
