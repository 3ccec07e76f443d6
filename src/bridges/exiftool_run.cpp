#include "bridges/exiftool_run.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/report.h"
#include "core/run_files.h"

namespace {

// A keeper serves one command at a time; a small pool of them lets a file's
// last steps (on threads of their own) and the next file's queries run side
// by side. Only the thread that took a keeper touches its fields until it
// hands it back.
enum { max_keepers = 8, default_keepers = 1 };

struct keeper_state {
    pid_t pid = -1;
    int to = -1;    // its standard input: the argument lines
    int from = -1;  // its standard output: the answers
    int err = -1;   // its standard error: a memory file, passed on after each command
    std::string cwd, path;  // relative names and the program found depend on them
    bool answered = false;  // the running keeper has answered a command
    bool busy = false;      // taken by a thread (guarded by pool_mutex)
};

// Guards which keeper is taken, and the pool-wide facts below.
std::mutex& pool_mutex = *new std::mutex;
std::condition_variable& keeper_handed_back = *new std::condition_variable;
keeper_state* const keepers = new keeper_state[max_keepers];
struct pool_facts {
    // Command numbers of the end markers: large and varying from run to run,
    // so that no file's bytes in an answer pass for one by chance.
    unsigned long next_id = 0;
    std::string unusable_path;  // PATH under which the exiftool found cannot keep open
    // A keeper has answered under this PATH: more of them may start beside
    // it. Until then a second one waits, so that an exiftool that cannot
    // keep open is started only once.
    bool proven = false;
    std::string proven_path;
    int count_for_tests = 0;  // 0: LUMAWEAVE_EXIFTOOL_KEEPERS
    bool exit_hook = false;
};
pool_facts& pool = *new pool_facts;

std::string current_dir() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string current_path() {
    const char* p = getenv("PATH");
    return p ? p : "";
}

bool keeper_wanted() {
    const char* v = getenv("LUMAWEAVE_EXIFTOOL_KEEPER");
    return !(v && strcmp(v, "0") == 0);
}

// LUMAWEAVE_EXIFTOOL_KEEPERS, read once (so that it warns once).
int configured_keepers() {
    static const int count = exiftool_keeper_count_from(getenv("LUMAWEAVE_EXIFTOOL_KEEPERS"));
    return count;
}

// The pool size in use; called with pool_mutex held.
int pool_size() { return pool.count_for_tests ? pool.count_for_tests : configured_keepers(); }

// exiftool warns "Bad compressed RAW image" whenever it reads back an
// embedded original with -b: it takes the raw file's bytes for the DNG
// block layout of that tag. The bytes are exact all the same, so for those
// reads that one warning is dropped; every other line is passed on.
bool reads_embedded_original(const char* const* argv) {
    bool tag = false, binary = false;
    for (const char* const* a = argv + 1; *a; a++) {
        tag = tag || strcmp(*a, "-OriginalRawFileData") == 0;
        binary = binary || strcmp(*a, "-b") == 0;
    }
    return tag && binary;
}

bool false_alarm(const std::string& line) {
    static const char prefix[] = "Warning: Bad compressed RAW image - ";
    return line.compare(0, sizeof prefix - 1, prefix) == 0;
}

// What exiftool wrote into the memory file fd (without the false alarm when
// drop is set); empties it.
std::string take_errors(int fd, bool drop) {
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) {
            text.append(buf, (size_t)n);
            at += n;
        }
    if (ftruncate(fd, 0) == 0) lseek(fd, 0, SEEK_SET);
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        if (!(drop && false_alarm(line))) kept += line;
        start = end;
    }
    return kept;
}

void write_errors(const std::string& kept) {
    if (kept.empty()) return;
    fflush(stdout);
    fwrite(kept.data(), 1, kept.size(), stderr);
    fflush(stderr);
}

// Passes what exiftool wrote into the memory file fd on to standard error
// and empties it.
void pass_on_errors(int fd, bool drop) { write_errors(take_errors(fd, drop)); }

void close_fds(keeper_state& k) {
    if (k.to >= 0) close(k.to);
    if (k.from >= 0) close(k.from);
    k.to = k.from = -1;
    pass_on_errors(k.err, false);
    if (k.err >= 0) close(k.err);
    k.err = -1;
}

// Kills the keeper's process group and reaps it; returns its wait status.
int kill_keeper(keeper_state& k) {
    int status = 0;
    if (k.pid > 0) {
        kill(-k.pid, SIGKILL);
        while (waitpid(k.pid, &status, 0) < 0 && errno == EINTR) {
        }
        process_untrack_group(k.pid);
    }
    k.pid = -1;
    close_fds(k);
    return status;
}

// Reaps a keeper that has ended by itself; true when it had.
bool keeper_ended(keeper_state& k) {
    if (k.pid <= 0) return true;
    int status;
    pid_t r = waitpid(k.pid, &status, WNOHANG);
    if (r == 0) return false;
    process_untrack_group(k.pid);
    k.pid = -1;
    close_fds(k);
    return true;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// Asks the keeper to end; one that does not is killed. At exit (polite
// false) the keeper, idle with every answer read, is killed outright: it
// holds nothing unfinished, and perl's own teardown would keep the run
// waiting for it.
void stop_keeper(keeper_state& k, bool polite = true) {
    if (k.pid <= 0) {
        close_fds(k);
        return;
    }
    if (!polite) {
        kill_keeper(k);
        return;
    }
    write_all(k.to, "-stay_open\nFalse\n");
    close_fds(k);
    // It ends as soon as it has read that.
    for (int i = 0; i < 200; i++) {
        if (waitpid(k.pid, nullptr, WNOHANG) == k.pid) {
            process_untrack_group(k.pid);
            k.pid = -1;
            return;
        }
        usleep(10000);
    }
    kill_keeper(k);
}

void stop_keepers(bool polite);
void stop_at_exit() { stop_keepers(false); }

// A keeper's process, forked with its ends of the pipes as its standard
// input, output and error (report: where a failed exec writes its errno).
struct fork_request {
    int in, out, err, report;
    pid_t pid;
    bool done;
};

pid_t fork_keeper(const fork_request& r) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // it died before the line above
        signal(SIGPIPE, SIG_DFL);
        dup2(r.in, STDIN_FILENO);
        dup2(r.out, STDOUT_FILENO);
        if (r.err >= 0) dup2(r.err, STDERR_FILENO);
        const char* argv[] = {"exiftool", "-stay_open", "True", "-@", "-", nullptr};
        execvp(argv[0], (char* const*)argv);
        int code = errno;
        ssize_t ignored = write(r.report, &code, sizeof code);
        (void)ignored;
        _exit(127);
    }
    return pid;
}

// The death signal a keeper is set to gets sent when the thread that forked
// it ends, not the process; the threads that ask for keepers (a file's last
// steps, the next file's camera id) end with their file. So every keeper is
// forked by one thread that lasts as long as the process.
std::mutex& fork_mutex = *new std::mutex;
std::condition_variable& fork_changed = *new std::condition_variable;
fork_request* fork_queued = nullptr;  // the request waiting for the thread
bool fork_thread_runs = false;

void* fork_thread_main(void*) {
    std::unique_lock<std::mutex> lock(fork_mutex);
    for (;;) {
        fork_changed.wait(lock, [] { return fork_queued != nullptr; });
        fork_request* r = fork_queued;
        fork_queued = nullptr;
        r->pid = fork_keeper(*r);
        r->done = true;
        fork_changed.notify_all();
    }
    return nullptr;
}

pid_t fork_on_lasting_thread(fork_request* r) {
    std::unique_lock<std::mutex> lock(fork_mutex);
    if (!fork_thread_runs) {
        pthread_attr_t attr;
        pthread_t thread;
        if (pthread_attr_init(&attr) == 0) {
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            fork_thread_runs = pthread_create(&thread, &attr, fork_thread_main, nullptr) == 0;
            pthread_attr_destroy(&attr);
        }
        // Without it the keeper lasts as long as this thread, and one that
        // died is replaced.
        if (!fork_thread_runs) return fork_keeper(*r);
    }
    fork_changed.wait(lock, [] { return fork_queued == nullptr; });
    fork_queued = r;
    fork_changed.notify_all();
    fork_changed.wait(lock, [r] { return r->done; });
    return r->pid;
}

// Starts "exiftool -stay_open True -@ -" in a process group of its own, set
// to die with this process. 0 when it could not be started (the failure is
// reported as for any outside program).
int start_keeper(keeper_state& k) {
    int in[2], out[2], report[2];
    if (pipe2(in, O_CLOEXEC) != 0) return 0;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return 0;
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        return 0;
    }
    int err = memfd_create("exiftool-errors", MFD_CLOEXEC);
    fflush(stdout);
    fflush(stderr);
    if (run_stopping()) run_wait_for_stop();
    fork_request request = {in[0], out[1], err, report[1], -1, false};
    pid_t pid = fork_on_lasting_thread(&request);
    close(in[0]);
    close(out[1]);
    close(report[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(report[0]);
        if (err >= 0) close(err);
        return 0;
    }
    setpgid(pid, pid);
    process_track_group(pid);
    int start_error = 0;
    ssize_t n;
    while ((n = read(report[0], &start_error, sizeof start_error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        process_untrack_group(pid);
        close(in[1]);
        close(out[0]);
        if (err >= 0) close(err);
        process_note_start_failure("exiftool", start_error);
        return 0;
    }
    k.pid = pid;
    k.answered = false;
    k.to = in[1];
    k.from = out[0];
    k.err = err;
    k.cwd = current_dir();
    k.path = current_path();
    // A keeper that died between two runs must not end this process.
    signal(SIGPIPE, SIG_IGN);
    exiftool_keeper_close_at_exit();
    return 1;
}

// Takes a keeper for one command: an idle one that runs (the first such),
// else a slot to start one in (with nothing else taken, as a single keeper
// would; beside a taken one only once a keeper has answered under this
// PATH, so that an exiftool that cannot keep open is started once), else
// waits for one to be handed back. Null when exiftool cannot keep open
// under this PATH.
keeper_state* take_keeper(const std::string& path) {
    std::unique_lock<std::mutex> lock(pool_mutex);
    for (;;) {
        int size = pool_size();
        if (path == pool.unusable_path) return nullptr;
        keeper_state* empty = nullptr;
        bool any_taken = false;
        for (int i = 0; i < size; i++) {
            keeper_state& k = keepers[i];
            if (k.busy) {
                any_taken = true;
                continue;
            }
            if (k.pid > 0) {
                k.busy = true;
                return &k;
            }
            if (!empty) empty = &k;
        }
        if (empty && (!any_taken || (pool.proven && pool.proven_path == path))) {
            empty->busy = true;
            return empty;
        }
        keeper_handed_back.wait(lock);
    }
}

void hand_back(keeper_state* k) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (k->pid > 0 && k->answered) {
        pool.proven = true;
        pool.proven_path = k->path;
    }
    k->busy = false;
    keeper_handed_back.notify_all();
}

void mark_unusable(const std::string& path) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    pool.unusable_path = path;
    keeper_handed_back.notify_all();
}

unsigned long next_command_id() {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (pool.next_id == 0)
        pool.next_id = 1000000000ul + (unsigned long)getpid() % 100000ul * 10000ul +
                       (unsigned long)std::chrono::steady_clock::now().time_since_epoch().count() % 10000ul;
    return pool.next_id++;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An exiftool that dies while writing leaves "<file>_exiftool_tmp" beside
// its target, and every later write of that file then refuses to start: the
// leftover goes before the command is tried again.
void remove_leftover_temporaries(const char* const* argv) {
    for (const char* const* a = argv + 1; *a; a++) {
        if ((*a)[0] == '-' || access(*a, F_OK) != 0) continue;
        std::string leftover = std::string(*a) + "_exiftool_tmp";
        struct stat st;
        if (lstat(leftover.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(leftover.c_str());
    }
}

enum command_outcome {
    served,      // status and output are the command's
    not_served,  // nothing was run: use a run of its own
    timed_out,   // killed at the time limit
};

// Sends argv (without argv[0]) to the keeper k and collects what it printed
// for it; the status comes from exiftool's own ${status}, echoed after the
// output.
// With errors, what it says on standard error is kept there instead.
command_outcome command_on(keeper_state& k, const std::string& path, const char* const* argv, std::string* out,
                           int* status, std::string* errors) {
    if (k.pid > 0 && (k.cwd != current_dir() || k.path != path)) stop_keeper(k);
    // Our report so far comes before whatever exiftool says on stderr.
    fflush(stdout);
    fflush(stderr);

    for (int attempt = 0; attempt < 2; attempt++) {
        if (k.pid > 0) keeper_ended(k);
        if (k.pid <= 0 && !start_keeper(k)) return not_served;
        unsigned long id = next_command_id();
        std::string mark = "{lumaweave-status " + std::to_string(id) + " ";
        std::string ready = "{ready" + std::to_string(id) + "}\n";
        std::string text = "-echo3\n" + mark + "${status}}\n";
        for (const char* const* a = argv + 1; *a; a++) text += std::string(*a) + "\n";
        text += "-execute" + std::to_string(id) + "\n";
        if (!write_all(k.to, text)) {
            // It died before the command reached it: nothing ran. One that
            // never answered is not started again (see below).
            bool had_worked = k.answered;
            kill_keeper(k);
            if (!had_worked) {
                mark_unusable(path);
                return not_served;
            }
            continue;
        }

        out->clear();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                std::chrono::duration<double>(process_timeout_seconds()));
        char buf[65536];
        for (;;) {
            if (ends_with(*out, ready)) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill_keeper(k);
                process_note_timeout("exiftool");
                *status = 128 + SIGKILL;
                return timed_out;
            }
            struct pollfd pfd = {k.from, POLLIN, 0};
            int r = poll(&pfd, 1, (int)std::min<long long>(left.count(), 1000000));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) continue;
            ssize_t n = read(k.from, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out->append(buf, (size_t)n);
        }
        if (!ends_with(*out, ready)) {
            // It died on this command. A keeper that had worked is replaced
            // and the command sent again (a write cut short leaves its file
            // as it was); one that never answered cannot keep open (not the
            // real exiftool, or a broken one): runs of their own from now
            // on, under this PATH.
            bool had_worked = k.answered;
            kill_keeper(k);
            remove_leftover_temporaries(argv);
            if (!had_worked) {
                mark_unusable(path);
                return not_served;
            }
            continue;
        }
        k.answered = true;
        out->resize(out->size() - ready.size());
        size_t at = out->rfind(mark);
        size_t digits = at == std::string::npos ? 0 : at + mark.size();
        size_t end = digits;
        while (end < out->size() && isdigit((unsigned char)(*out)[end])) end++;
        if (at == std::string::npos || end == digits || out->compare(end, std::string::npos, "}\n") != 0) {
            // An exiftool that does not echo its status this way: the
            // command is run again on its own, and so is every later one.
            kill_keeper(k);
            mark_unusable(path);
            return not_served;
        }
        *status = atoi(out->c_str() + digits);
        out->resize(at);
        if (errors)
            *errors = take_errors(k.err, reads_embedded_original(argv));
        else
            pass_on_errors(k.err, reads_embedded_original(argv));
        return served;
    }
    return not_served;
}

command_outcome keeper_command(const char* const* argv, std::string* out, int* status,
                               std::string* errors = nullptr) {
    if (!keeper_wanted()) return not_served;
    for (const char* const* a = argv + 1; *a; a++)
        if (!exiftool_line_passes(*a)) return not_served;
    std::string path = current_path();
    keeper_state* k = take_keeper(path);
    if (!k) return not_served;
    command_outcome c = command_on(*k, path, argv, out, status, errors);
    hand_back(k);
    return c;
}

// Results of keeper runs handed out as a readable stream, by stream.
struct held_result {
    FILE* stream;
    char* data;
    int status;
};
std::vector<held_result>& held = *new std::vector<held_result>;
// Guards held and own_errors.
std::mutex& results_mutex = *new std::mutex;

}  // namespace

int exiftool_line_passes(const char* arg) {
    size_t n = strlen(arg);
    if (n == 0) return 0;
    if (strchr(arg, '\n')) return 0;
    if (arg[n - 1] == '\r') return 0;
    if (strchr(" \t\r\f\v#", arg[0])) return 0;
    // Words that steer the argument file itself.
    if (strncasecmp(arg, "-execute", 8) == 0 || strcasecmp(arg, "-stay_open") == 0 || strcmp(arg, "-@") == 0)
        return 0;
    // exiftool removes white space before, and one space after, the '=' of
    // "-TAG=", "-TAG<=", "-TAG+=", "-TAG-=".
    if (arg[0] == '-') {
        size_t i = 1;
        while (i < n && (isalnum((unsigned char)arg[i]) || arg[i] == '_' || arg[i] == '-' || arg[i] == ':' ||
                         (unsigned char)arg[i] >= 0x80))
            i++;
        if (i > 1) {
            if (i < n && arg[i] == '#') i++;
            size_t j = i;
            while (j < n && strchr(" \t\r\f\v", arg[j])) j++;
            size_t k = j;
            if (k < n && (arg[k] == '+' || arg[k] == '<')) k++;
            if (k < n && arg[k] == '=') {
                if (j > i) return 0;
                if (k + 1 < n && arg[k + 1] == ' ') return 0;
            }
        }
    }
    return 1;
}

// Runs of their own that read an embedded original, with their standard
// error in a memory file until they are closed.
struct own_run_errors {
    pid_t pid;
    int fd;
};
std::vector<own_run_errors>& own_errors = *new std::vector<own_run_errors>;

int exiftool_open_read(const char* const* argv, process_pipe* p) {
    std::string out;
    int status = 0;
    command_outcome c = keeper_command(argv, &out, &status);
    if (c == not_served) {
        if (!reads_embedded_original(argv)) return process_open_read(argv, p);
        int err = memfd_create("exiftool-errors", MFD_CLOEXEC);
        int ok = process_open_read_with(argv, p, err, 0);
        if (ok && err >= 0) {
            std::lock_guard<std::mutex> lock(results_mutex);
            own_errors.push_back({p->pid, err});
        } else if (err >= 0) {
            close(err);
        }
        return ok;
    }
    p->pid = 0;
    snprintf(p->name, sizeof p->name, "exiftool");
    char* data = (char*)malloc(out.size() + 1);
    if (!data) return 0;
    memcpy(data, out.data(), out.size());
    p->out = out.empty() ? fopen("/dev/null", "rb") : fmemopen(data, out.size(), "rb");
    if (!p->out) {
        free(data);
        return 0;
    }
    std::lock_guard<std::mutex> lock(results_mutex);
    held.push_back({p->out, data, status});
    return 1;
}

int exiftool_close(process_pipe* p) {
    std::unique_lock<std::mutex> lock(results_mutex);
    for (size_t i = 0; i < held.size(); i++) {
        if (held[i].stream != p->out) continue;
        int status = held[i].status;
        fclose(p->out);
        free(held[i].data);
        held.erase(held.begin() + (long)i);
        p->out = nullptr;
        p->pid = -1;
        return status;
    }
    int err = -1;
    for (size_t i = 0; i < own_errors.size(); i++)
        if (own_errors[i].pid == p->pid) {
            err = own_errors[i].fd;
            own_errors.erase(own_errors.begin() + (long)i);
            break;
        }
    lock.unlock();
    int status = process_close(p);
    if (err >= 0) {
        pass_on_errors(err, true);
        close(err);
    }
    return status;
}

int exiftool_run(const char* const* argv) {
    std::string out;
    int status = 0;
    command_outcome c = keeper_command(argv, &out, &status);
    if (c == not_served) return process_run(argv);
    // What a run of its own would have printed on our standard output.
    fwrite(out.data(), 1, out.size(), report_out());
    fflush(report_out());
    return status;
}

int exiftool_run_kept(const char* const* argv, int* status, std::string* errors) {
    std::string out;
    errors->clear();
    if (keeper_command(argv, &out, status, errors) == not_served) return 0;
    fwrite(out.data(), 1, out.size(), report_out());
    fflush(report_out());
    return 1;
}

void exiftool_write_errors(const std::string& errors) { write_errors(errors); }

// A run of its own into a file, the false alarm of an embedded-original
// read dropped from its standard error.
static int run_to_file_alone(const char* const* argv, const char* out_path) {
    if (!reads_embedded_original(argv)) return process_run_to_file(argv, out_path);
    int err = memfd_create("exiftool-errors", MFD_CLOEXEC);
    int status = process_run_to_file_with(argv, out_path, err);
    if (err >= 0) {
        pass_on_errors(err, true);
        close(err);
    }
    return status;
}

int exiftool_run_to_file(const char* const* argv, const char* out_path) {
    for (const char* const* a = argv + 1; *a; a++)
        if (!exiftool_line_passes(*a) || !keeper_wanted()) return run_to_file_alone(argv, out_path);
    int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::string out;
    int status = 0;
    command_outcome c = keeper_command(argv, &out, &status);
    if (c == not_served) {
        close(fd);
        return run_to_file_alone(argv, out_path);
    }
    bool ok = write_all(fd, out);
    if (close(fd) != 0) ok = false;
    return ok ? status : -1;
}

namespace {
void stop_keepers(bool polite) {
    // Each keeper in turn, once the command it serves has been answered.
    for (int i = 0; i < max_keepers; i++) {
        keeper_state& k = keepers[i];
        {
            std::unique_lock<std::mutex> lock(pool_mutex);
            keeper_handed_back.wait(lock, [&k] { return !k.busy; });
            k.busy = true;
        }
        stop_keeper(k, polite);
        hand_back(&k);
    }
}
}  // namespace

void exiftool_keeper_stop() { stop_keepers(true); }

void exiftool_keeper_close_at_exit() {
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (pool.exit_hook) return;
    atexit(stop_at_exit);
    pool.exit_hook = true;
}

pid_t exiftool_keeper_pid() { return exiftool_keeper_pid_at(0); }

pid_t exiftool_keeper_pid_at(int i) {
    if (i < 0 || i >= max_keepers) return -1;
    std::unique_lock<std::mutex> lock(pool_mutex);
    keeper_handed_back.wait(lock, [i] { return !keepers[i].busy; });
    return keepers[i].pid;
}

int exiftool_keeper_count() {
    std::lock_guard<std::mutex> lock(pool_mutex);
    return pool_size();
}

int exiftool_keeper_count_from(const char* value) {
    if (!value) return default_keepers;
    if (value[0] >= '1' && value[0] - '0' <= max_keepers && value[1] == 0) return value[0] - '0';
    fflush(stdout);
    fprintf(stderr, "**WARNING** LUMAWEAVE_EXIFTOOL_KEEPERS=%s is not a count from 1 to %d; using %d\n", value,
            (int)max_keepers, (int)default_keepers);
    return default_keepers;
}

void exiftool_keeper_set_count_for_tests(int count) {
    std::lock_guard<std::mutex> lock(pool_mutex);
    pool.count_for_tests = count >= 1 && count <= max_keepers ? count : 0;
}
