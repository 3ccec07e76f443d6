// Batch progress on a terminal (see progress.h). The estimate is the mean
// time of the files finished so far times the files still to do.
#include "driver/progress.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static int progress_on = 0;
static int progress_files = 0;
static int progress_drawn = 0;
static timespec progress_start;
static char progress_text[1200];

// With standard output on the same terminal, report lines pass through a
// stream of ours that takes the progress line away before each line and
// draws it again after it, so that the two never share a line.
static int shared_terminal = 0;
static struct stat terminal_id;
static int line_open = 0;  // a report line has begun and not yet ended

static bool is_terminal(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == terminal_id.st_rdev;
}

static void write_all(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= (size_t)w;
    }
}

static void draw_line() {
    write_all(STDERR_FILENO, "\r\033[K", 4);
    write_all(STDERR_FILENO, progress_text, strlen(progress_text));
    progress_drawn = 1;
}

// A file's last steps may print on standard error from their own thread.
static std::recursive_mutex& terminal_mutex = *new std::recursive_mutex;

void progress_write(int fd, const char* buf, size_t size) {
    std::lock_guard<std::recursive_mutex> lock(terminal_mutex);
    // Held back for later (the descriptor is not the terminal just now):
    // the lines pass through here again when they are printed.
    if (!progress_on || !is_terminal(fd)) {
        write_all(fd, buf, size);
        return;
    }
    if (progress_drawn && !line_open) {
        write_all(fd, "\r\033[K", 4);
        progress_drawn = 0;
    }
    write_all(fd, buf, size);
    if (size) line_open = buf[size - 1] != '\n';
    if (progress_text[0] && !line_open) draw_line();
}

// Writes through a stream of ours to fd (1 or 2, both on the terminal).
static ssize_t terminal_write(void* cookie, const char* buf, size_t size) {
    progress_write((int)(intptr_t)cookie, buf, size);
    return (ssize_t)size;
}

static FILE* terminal_stream(int fd, int buffering) {
    cookie_io_functions_t io = {nullptr, terminal_write, nullptr, nullptr};
    FILE* stream = fopencookie((void*)(intptr_t)fd, "w", io);
    if (stream) setvbuf(stream, nullptr, buffering, 0);
    return stream;
}

// Our own messages on standard error go around the line as well; so do the
// report lines when standard output is the same terminal.
static void share_terminal() {
    if (fstat(STDERR_FILENO, &terminal_id) != 0) return;
    fflush(stderr);
    if (FILE* err = terminal_stream(STDERR_FILENO, _IONBF)) stderr = err;
    struct stat out;
    if (!isatty(STDOUT_FILENO) || fstat(STDOUT_FILENO, &out) != 0 || out.st_rdev != terminal_id.st_rdev) return;
    fflush(stdout);
    if (FILE* stream = terminal_stream(STDOUT_FILENO, _IOLBF)) {
        stdout = stream;
        shared_terminal = 1;
    }
}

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
    share_terminal();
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
    char line[sizeof progress_text];
    snprintf(line, sizeof line, "lumaweave: file %d of %d, %s elapsed, %s: %s", k, progress_files, spent, rest,
             name);
    // One terminal line: a wrapped line could not be redrawn in place.
    winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && strlen(line) >= ws.ws_col)
        line[ws.ws_col - 1] = 0;
    // The report so far goes out first when both streams share the terminal.
    fflush(stdout);
    fflush(stderr);
    std::lock_guard<std::recursive_mutex> lock(terminal_mutex);
    memcpy(progress_text, line, sizeof line);
    // A line still open is finished first; the progress comes after it.
    if (line_open) return;
    draw_line();
}

void progress_end() {
    if (!progress_on) return;
    fflush(stdout);
    std::lock_guard<std::recursive_mutex> lock(terminal_mutex);
    progress_text[0] = 0;
    if (!progress_drawn) return;
    fflush(stderr);
    write_all(STDERR_FILENO, "\r\033[K", 4);
    progress_drawn = 0;
}
