/*
 * Looks up a per-thread stream pointer at each print, so redirecting one thread leaves the others'
 * output alone.
 */
#include "core/report.h"

#include <cstdarg>

namespace {
// Never closed here; the setter must reset it before closing the stream, or later prints use a
// dead FILE.
thread_local FILE* stream = nullptr;
}

FILE* report_out() { return stream ? stream : stdout; }

void report_set_stream(FILE* s) { stream = s; }

bool report_buffered() { return stream != nullptr; }

int report_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vfprintf(report_out(), format, args);
    va_end(args);
    return n;
}
