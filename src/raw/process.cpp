#include "raw/process.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/report.h"
#include "core/run_files.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// A started program under watch: its group is killed at the deadline.
struct watched {
    pid_t pid;
    clock_type::time_point deadline;
    bool killed;
};

// One watchdog thread serves every running program (the size query of dcraw
// and an exiftool run overlap). It only ever kills a group whose leader has
// not been reaped yet, so the id cannot belong to another process.
// Never destroyed: the thread may still wait on them while the process exits.
std::mutex& watch_mutex = *new std::mutex;
std::condition_variable& watch_wake = *new std::condition_variable;
std::vector<watched>& watch_list = *new std::vector<watched>;
// Groups started elsewhere (the long-lived exiftool), stopped with the rest
// when the run is stopped.
std::vector<pid_t>& other_groups = *new std::vector<pid_t>;
bool watchdog_started = false;
// Per thread: a thread asks whether the programs it ran were stopped.
thread_local int timeouts_seen = 0;
thread_local int last_start_error = 0;
std::mutex& reported_mutex = *new std::mutex;

void watchdog_loop() {
    std::unique_lock<std::mutex> lock(watch_mutex);
    for (;;) {
        clock_type::time_point next = clock_type::time_point::max();
        clock_type::time_point now = clock_type::now();
        for (watched& w : watch_list) {
            if (w.killed) continue;
            if (w.deadline <= now) {
                kill(-w.pid, SIGKILL);
                w.killed = true;
            } else if (w.deadline < next) {
                next = w.deadline;
            }
        }
        if (next == clock_type::time_point::max())
            watch_wake.wait(lock);
        else
            watch_wake.wait_until(lock, next);
    }
}

double timeout_seconds() {
    double seconds = 600;
    const char* s = getenv("LUMAWEAVE_TOOL_TIMEOUT");
    if (s && *s) {
        char* end;
        double v = strtod(s, &end);
        if (*end == 0 && v > 0 && v <= 1e7) seconds = v;
    }
    return seconds;
}

clock_type::time_point deadline_from_now() {
    auto limit = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(timeout_seconds()));
    return clock_type::now() + limit;
}

// A deferred program has no deadline until process_start_clock. Called with
// watch_mutex held.
void watch_locked(pid_t pid, bool deferred) {
    clock_type::time_point deadline = deferred ? clock_type::time_point::max() : deadline_from_now();
    watch_list.push_back({pid, deadline, false});
    if (!watchdog_started) {
        std::thread(watchdog_loop).detach();
        watchdog_started = true;
    }
    watch_wake.notify_one();
}

// Takes pid off the watch; true when the watchdog had killed it.
bool unwatch(pid_t pid) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    for (size_t i = 0; i < watch_list.size(); i++) {
        if (watch_list[i].pid != pid) continue;
        bool killed = watch_list[i].killed;
        watch_list.erase(watch_list.begin() + (long)i);
        return killed;
    }
    return false;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

const char* program_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Waits until the program has ended, leaves the watch while it is still a
// zombie (so the watchdog cannot hit a reused id), then reaps it.
int wait_for(pid_t pid, const char* name) {
    siginfo_t info;
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) break;
    }
    bool killed = unwatch(pid);
    int status = 0;
    int rc;
    while ((rc = waitpid(pid, &status, 0)) < 0) {
        if (errno != EINTR) break;
    }
    if (killed) {
        timeouts_seen++;
        fflush(stdout);
        fprintf(report_out(), "**WARNING** %s did not finish within %g s and was stopped\n", program_name(name),
                timeout_seconds());
        return 128 + SIGKILL;
    }
    return rc < 0 ? -1 : decode_status(status);
}

void report_start_failure(const char* name, int err) {
    last_start_error = err;
    std::lock_guard<std::mutex> lock(reported_mutex);
    static std::vector<std::string>* reported = new std::vector<std::string>();
    for (const std::string& r : *reported)
        if (r == name) return;
    reported->push_back(name);
    fflush(stdout);
    if (err == ENOENT)
        fprintf(stderr, "lumaweave: %s not found (install it or put it on the PATH)\n", name);
    else
        fprintf(stderr, "lumaweave: %s could not be started: %s\n", name, strerror(err));
}

struct spawn_setup {
    int out_fd = -1;     // standard output (-1: inherited)
    int close_fd = -1;   // closed in the child
    int err_fd = -1;     // standard error (-1: inherited)
    bool deferred = false;
    bool quiet = false;  // a start failure is not reported
};

// Spawns argv in a process group of its own with the given descriptors, and
// puts it under watch.
int spawn_with(const char* const* argv, const spawn_setup& setup, pid_t* pid) {
    int out_fd = setup.out_fd, close_fd = setup.close_fd;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out_fd);
    }
    if (setup.err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.err_fd, STDERR_FILENO);
    if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Children start with SIGPIPE at its default even though the exiftool
    // keeper makes this process ignore it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    // Our own buffered report must come out before anything the child prints.
    fflush(stdout);
    fflush(stderr);
    // A stopping run starts nothing more; the watch lock keeps a start from
    // slipping past the stop.
    std::unique_lock<std::mutex> start_lock(watch_mutex);
    if (run_stopping()) {
        // Whatever this thread would do next (a failure taken for the
        // file's, an exit) must not happen: the stopping thread ends the
        // process.
        start_lock.unlock();
        run_wait_for_stop();
    }
    int rc = posix_spawnp(pid, argv[0], &actions, &attr, (char* const*)argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == 0) watch_locked(*pid, setup.deferred);
    start_lock.unlock();
    if (rc != 0) {
        if (setup.quiet)
            last_start_error = rc;
        else
            report_start_failure(argv[0], rc);
        return 0;
    }
    return 1;
}

int spawn_with_stdout(const char* const* argv, int out_fd, int close_fd, pid_t* pid) {
    spawn_setup setup;
    setup.out_fd = out_fd;
    setup.close_fd = close_fd;
    return spawn_with(argv, setup, pid);
}

}  // namespace

int process_open_read(const char* const* argv, process_pipe* p) { return process_open_read_with(argv, p, -1, 0); }

int process_open_read_with(const char* const* argv, process_pipe* p, int err_fd, int flags) {
    p->pid = -1;
    p->out = nullptr;
    snprintf(p->name, sizeof p->name, "%s", program_name(argv[0]));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    pid_t pid;
    spawn_setup setup;
    setup.out_fd = fds[1];
    setup.close_fd = fds[0];
    setup.err_fd = err_fd;
    setup.deferred = (flags & process_deferred) != 0;
    setup.quiet = (flags & process_quiet) != 0;
    if (!spawn_with(argv, setup, &pid)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    close(fds[1]);
    p->out = fdopen(fds[0], "rb");
    if (!p->out) {
        close(fds[0]);
        wait_for(pid, argv[0]);
        return 0;
    }
    p->pid = pid;
    return 1;
}

int process_close(process_pipe* p) {
    if (p->out) fclose(p->out);
    p->out = nullptr;
    int status = p->pid > 0 ? wait_for(p->pid, p->name) : -1;
    p->pid = -1;
    return status;
}

void process_start_clock(process_pipe* p) {
    if (p->pid <= 0) return;
    std::lock_guard<std::mutex> lock(watch_mutex);
    for (watched& w : watch_list)
        if (w.pid == p->pid && !w.killed) w.deadline = deadline_from_now();
    watch_wake.notify_one();
}

void process_stop(process_pipe* p) {
    if (p->pid > 0) kill(-p->pid, SIGKILL);
}

void process_discard(process_pipe* p) {
    if (p->pid > 0) {
        // The leader is not reaped yet, so its group id is still ours.
        kill(-p->pid, SIGKILL);
        if (p->out) fclose(p->out);
        p->out = nullptr;
        siginfo_t info;
        while (waitid(P_PID, (id_t)p->pid, &info, WEXITED | WNOWAIT) < 0) {
            if (errno != EINTR) break;
        }
        unwatch(p->pid);
        int status;
        while (waitpid(p->pid, &status, 0) < 0) {
            if (errno != EINTR) break;
        }
    }
    if (p->out) fclose(p->out);
    p->out = nullptr;
    p->pid = -1;
}

void copy_held_output(int fd, FILE* out) {
    char buffer[65536];
    ssize_t n;
    if (lseek(fd, 0, SEEK_SET) != 0) return;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) fwrite(buffer, 1, (size_t)n, out);
}

int process_run(const char* const* argv) {
    pid_t pid;
    if (report_buffered()) {
        // What the program prints belongs in this thread's report, in turn.
        int fd = memfd_create("program-output", MFD_CLOEXEC);
        if (fd < 0) return -1;
        if (!spawn_with_stdout(argv, fd, -1, &pid)) {
            close(fd);
            return -1;
        }
        int status = wait_for(pid, argv[0]);
        copy_held_output(fd, report_out());
        close(fd);
        return status;
    }
    if (!spawn_with_stdout(argv, -1, -1, &pid)) return -1;
    return wait_for(pid, argv[0]);
}

int process_run_to_file(const char* const* argv, const char* out_path) {
    return process_run_to_file_with(argv, out_path, -1);
}

int process_run_to_file_with(const char* const* argv, const char* out_path, int err_fd) {
    int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    pid_t pid;
    spawn_setup setup;
    setup.out_fd = fd;
    setup.err_fd = err_fd;
    int ok = spawn_with(argv, setup, &pid);
    close(fd);
    if (!ok) return -1;
    return wait_for(pid, argv[0]);
}

int run_shell_command(const char* command) {
    fflush(stdout);
    fflush(stderr);
    return system(command);
}

int process_timeouts() { return timeouts_seen; }

double process_timeout_seconds() { return timeout_seconds(); }

void process_note_timeout(const char* name) {
    timeouts_seen++;
    fflush(stdout);
    fprintf(report_out(), "**WARNING** %s did not finish within %g s and was stopped\n", program_name(name),
            timeout_seconds());
}

void process_note_start_failure(const char* name, int err) { report_start_failure(name, err); }

int process_last_start_error() { return last_start_error; }

int process_check_timeout_setting() {
    const char* s = getenv("LUMAWEAVE_TOOL_TIMEOUT");
    if (!s) return 1;
    char* end;
    double v = strtod(s, &end);
    if (*s && *end == 0 && v > 0 && v <= 1e7) return 1;
    fflush(stdout);
    fprintf(stderr, "Error: LUMAWEAVE_TOOL_TIMEOUT must be a positive number of seconds, not \"%s\"\n", s);
    return 0;
}

void process_track_group(pid_t pid) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    other_groups.push_back(pid);
}

void process_untrack_group(pid_t pid) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    for (size_t i = other_groups.size(); i-- > 0;)
        if (other_groups[i] == pid) other_groups.erase(other_groups.begin() + (long)i);
}

namespace {

// Sends sig to the group of every program still running; returns their ids.
std::vector<pid_t> signal_all(int sig) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    std::vector<pid_t> pids;
    for (const watched& w : watch_list) pids.push_back(w.pid);
    for (pid_t p : other_groups) pids.push_back(p);
    // Group leaders not reaped yet: the ids are still theirs.
    for (pid_t p : pids) kill(-p, sig);
    return pids;
}

// True once the program has ended (or has been reaped by its waiter).
bool has_ended(pid_t pid) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == pid;
}

bool wait_all_ended(const std::vector<pid_t>& pids, int tenths) {
    for (int t = 0; t <= tenths * 10; t++) {
        bool all = true;
        for (pid_t p : pids) all = all && has_ended(p);
        if (all) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

void process_stop_all() {
    // SIGTERM first, so that a program that cleans up after itself (the
    // companion compressor removes its temporary) can; then SIGKILL.
    std::vector<pid_t> pids = signal_all(SIGTERM);
    if (pids.empty() || wait_all_ended(pids, 20)) return;
    pids = signal_all(SIGKILL);
    wait_all_ended(pids, 20);
}
