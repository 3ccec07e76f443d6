#include "driver/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "core/run_files.h"
#include "raw/process.h"

namespace {

int stop_pipe[2] = {-1, -1};

// Only hands the signal to the stopping thread: nothing else is safe here.
void on_stop_signal(int sig) {
    int saved = errno;
    unsigned char c = (unsigned char)sig;
    ssize_t ignored = write(stop_pipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

const char* signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

void* stopping_thread(void*) {
    unsigned char c = 0;
    ssize_t n;
    while ((n = read(stop_pipe[0], &c, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return nullptr;
    int sig = c;
    // Nothing new starts; the running programs end before their files go,
    // so that none of them writes one again.
    run_stop_begin();
    process_stop_all();
    run_temp_remove_all();
    char line[160];
    int len = snprintf(line, sizeof line,
                       "lumaweave: stopped by %s; temporary files removed, inputs and finished outputs kept\n",
                       signal_name(sig));
    if (len > 0) {
        ssize_t ignored = write(STDERR_FILENO, line, (size_t)len);
        (void)ignored;
    }
    // The other threads may be anywhere: no exit handlers, no flushing.
    _exit(128 + sig);
}

// A run that ends while it is being stopped (a fatal error, the last file
// done) leaves the exit, and its status, to the stopping thread.
void wait_if_stopping() {
    if (run_stopping()) run_wait_for_stop();
}

}  // namespace

void stop_signals_install() {
    if (stop_pipe[0] >= 0) return;
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, stopping_thread, nullptr) != 0) return;
    pthread_detach(thread);
    atexit(wait_if_stopping);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}
