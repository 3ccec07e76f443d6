/*
 * Keeps a per-thread stream, never closed here; null means standard output.
 */
#include "core/report.h"

namespace {
thread_local FILE* stream = nullptr;
}

FILE* report_out() { return stream ? stream : stdout; }

void report_set_stream(FILE* s) { stream = s; }

bool report_buffered() { return stream != nullptr; }
