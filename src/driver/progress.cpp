// Batch progress on a terminal (see progress.h). The estimate is the mean
// time of the files finished so far times the files still to do.
#include "driver/progress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

static int progress_on = 0;
static int progress_files = 0;
static int progress_drawn = 0;
static timespec progress_start;

static double seconds_since_start() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - progress_start.tv_sec) + (now.tv_nsec - progress_start.tv_nsec) / 1e9;
}

// m:ss, or h:mm:ss from one hour on.
static void format_duration(char* out, size_t size, double s) {
    long t = (long)(s + 0.5);
    if (t >= 3600) snprintf(out, size, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else snprintf(out, size, "%ld:%02ld", t / 60, t % 60);
}

static void clear_at_exit() { progress_end(); }

void progress_begin(int files) {
    progress_files = files;
    progress_on = files > 1 && isatty(STDERR_FILENO);
    if (!progress_on) return;
    clock_gettime(CLOCK_MONOTONIC, &progress_start);
    atexit(clear_at_exit);
}

void progress_file(int k, const char* name) {
    if (!progress_on) return;
    double elapsed = seconds_since_start();
    char spent[32], rest[48];
    format_duration(spent, sizeof spent, elapsed);
    if (k > 1) {
        char left[32];
        format_duration(left, sizeof left, elapsed / (k - 1) * (progress_files - k + 1));
        snprintf(rest, sizeof rest, "about %s left", left);
    } else {
        snprintf(rest, sizeof rest, "estimating the rest");
    }
    char line[1200];
    snprintf(line, sizeof line, "lumaweave: file %d of %d, %s elapsed, %s: %s", k, progress_files, spent, rest, name);
    // One terminal line: a wrapped line could not be redrawn in place.
    winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && strlen(line) >= ws.ws_col)
        line[ws.ws_col - 1] = 0;
    // The report so far goes out first when both streams share the terminal.
    fflush(stdout);
    fprintf(stderr, "\r\033[K%s", line);
    fflush(stderr);
    progress_drawn = 1;
}

void progress_end() {
    if (!progress_on || !progress_drawn) return;
    fflush(stdout);
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    progress_drawn = 0;
}
