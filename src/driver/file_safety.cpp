#include "driver/file_safety.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

path_kind path_kind_of(const char* name) {
    struct stat st;
    if (stat(name, &st) == 0) {
        if (S_ISREG(st.st_mode)) return path_regular;
        if (S_ISDIR(st.st_mode)) return path_folder;
        return path_other;
    }
    if (lstat(name, &st) == 0) return path_other;
    return path_missing;
}

std::string input_problem(const char* name) {
    switch (path_kind_of(name)) {
    case path_missing:
        return errno == EACCES ? "Cannot read this file: permission denied" : "File not found";
    case path_folder:
        return "This is a folder, not a file";
    case path_other:
        return "Not a regular file";
    case path_regular:
        break;
    }
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES) return "Cannot read this file: permission denied";
        return std::string("Cannot read this file: ") + strerror(errno);
    }
    close(fd);
    return "";
}

std::string with_extension(const char* name, const char* ext) {
    std::string s = name;
    if (s.size() >= 3) s.replace(s.size() - 3, 3, ext);
    return s;
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string output_name_for(const char* input, const char* ext, const std::string& out_dir) {
    std::string name = with_extension(input, ext);
    if (out_dir.empty()) return name;
    return out_dir + "/" + base_name(name);
}

namespace {

// Who a name is: the file it names when it exists, and the absolute path it
// would have (its folder resolved) in any case.
struct file_key {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
};

file_key key_of(const std::string& name) {
    file_key k;
    struct stat st;
    if (stat(name.c_str(), &st) == 0) {
        k.exists = true;
        k.dev = st.st_dev;
        k.ino = st.st_ino;
    }
    std::string base = base_name(name);
    std::string dir = base.size() == name.size() ? "." : name.substr(0, name.size() - base.size());
    char* real = realpath(dir.c_str(), nullptr);
    k.path = real ? std::string(real) + "/" + base : name;
    free(real);
    return k;
}

bool same_file(const file_key& a, const file_key& b) {
    if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
    return a.path == b.path;
}

std::vector<file_key> protected_files;

struct failure {
    std::string name, reason;
};
std::vector<failure> failures;
std::vector<failure> not_converted;

// Names the output rule cannot map (too short or too long) are refused by
// the conversion itself.
bool plannable(const std::string& arg) { return arg.size() >= 3 && arg.size() < 1000; }


// The names among keys that may be the file k: those of its path and, when
// it exists, those of its identity. Sorted; same_file decides.
struct key_index {
    std::map<std::pair<dev_t, ino_t>, std::vector<size_t>> by_id;
    std::map<std::string, std::vector<size_t>> by_path;
    void add(const file_key& k, size_t i) {
        by_path[k.path].push_back(i);
        if (k.exists) by_id[{k.dev, k.ino}].push_back(i);
    }
    std::vector<size_t> candidates(const file_key& k) const {
        std::vector<size_t> out;
        auto p = by_path.find(k.path);
        if (p != by_path.end()) out = p->second;
        if (k.exists) {
            auto d = by_id.find({k.dev, k.ino});
            if (d != by_id.end()) out.insert(out.end(), d->second.begin(), d->second.end());
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
};

}  // namespace

void plan_outputs(const std::vector<std::string>& names, const std::string& out_dir, output_plan* plan) {
    size_t n = names.size();
    plan->refusal.assign(n, "");
    std::vector<file_key> inputs(n), outputs(n);
    std::vector<std::string> output_names(n);
    key_index input_index, output_index;
    for (size_t i = 0; i < n; i++) {
        if (!plannable(names[i])) continue;
        output_names[i] = output_name_for(names[i].c_str(), "DNG", out_dir);
        inputs[i] = key_of(names[i]);
        outputs[i] = key_of(output_names[i]);
        input_index.add(inputs[i], i);
        output_index.add(outputs[i], i);
    }
    // An output that is another input would destroy that input before its
    // turn (or its result after it).
    for (size_t i = 0; i < n; i++) {
        if (!plannable(names[i])) continue;
        for (size_t j : input_index.candidates(outputs[i])) {
            if (j == i || same_file(inputs[j], inputs[i])) continue;  // the same file named twice
            if (same_file(outputs[i], inputs[j])) {
                plan->refusal[i] = "its output " + output_names[i] + " is another input of this run (" + names[j] + ")";
                break;
            }
        }
    }
    // Two inputs with one output: the first one keeps it.
    for (size_t i = 0; i < n; i++) {
        if (!plannable(names[i]) || !plan->refusal[i].empty()) continue;
        for (size_t j : output_index.candidates(outputs[i])) {
            if (j >= i) break;
            if (!plan->refusal[j].empty()) continue;
            if (same_file(outputs[i], outputs[j])) {
                plan->refusal[i] = "its output " + output_names[i] + " is also the output of " + names[j];
                break;
            }
        }
    }
}

void protect_run_files(const std::vector<std::string>& names, const std::string& out_dir) {
    protected_files.clear();
    for (const std::string& name : names) {
        protected_files.push_back(key_of(name));
        if (plannable(name)) protected_files.push_back(key_of(output_name_for(name.c_str(), "DNG", out_dir)));
    }
}

int is_protected_file(const char* name) {
    file_key k = key_of(name);
    for (const file_key& p : protected_files) {
        // Outputs that do not exist yet are compared by path only; one that
        // exists now by its identity as well.
        if (same_file(p, k)) return 1;
        if (p.path == k.path) return 1;
    }
    return 0;
}

namespace {
thread_local held_notes* holding = nullptr;
}

void note_failure(const char* name, const char* reason) {
    if (holding)
        holding->push_back({true, name, reason});
    else
        failures.push_back({name, reason});
}

void note_not_converted(const char* name, const char* reason) {
    if (holding)
        holding->push_back({false, name, reason});
    else
        not_converted.push_back({name, reason});
}

void notes_hold(held_notes* held) { holding = held; }

void notes_replay(const held_notes& held) {
    for (const held_note& n : held) {
        if (n.failed)
            note_failure(n.name.c_str(), n.reason.c_str());
        else
            note_not_converted(n.name.c_str(), n.reason.c_str());
    }
}

int report_failures() {
    if (failures.empty()) return 0;
    fflush(stdout);
    for (const failure& f : failures) fprintf(stderr, "Failed: %s: %s\n", f.name.c_str(), f.reason.c_str());
    fprintf(stderr, "%zu file%s failed\n", failures.size(), failures.size() == 1 ? "" : "s");
    return (int)failures.size();
}

batch_counts report_batch_summary(int converted) {
    batch_counts counts = {converted, (int)not_converted.size(), (int)failures.size()};
    report_failures();
    for (const failure& f : not_converted)
        fprintf(stderr, "Not converted: %s: %s\n", f.name.c_str(), f.reason.c_str());
    // A single file that was converted needs no summary.
    if (counts.converted + counts.not_converted + counts.failed > 1 || counts.not_converted || counts.failed)
        fprintf(stderr, "Converted: %d, not converted: %d, failed: %d\n", counts.converted, counts.not_converted,
                counts.failed);
    return counts;
}

std::string lock_input(const char* name, int* fd) {
    *fd = -1;
    // The name may be replaced or removed between the open and the lock
    // (the other run finished with it): the hold counts only on the file
    // that still stands under the name.
    for (int attempt = 0; attempt < 3; attempt++) {
        int f = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (f < 0) return input_problem(name);
        if (flock(f, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            close(f);
            if (err == EWOULDBLOCK) return "Busy: converted by another run";
            // A file system without locks: nothing to coordinate with.
            return "";
        }
        struct stat held, now;
        if (fstat(f, &held) == 0 && stat(name, &now) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
            *fd = f;
            return "";
        }
        close(f);
    }
    std::string problem = input_problem(name);
    return problem.empty() ? "Busy: converted by another run" : problem;
}

int lock_folder_of(const char* name) {
    std::string path = name;
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // A file system without locks: nothing to coordinate with.
        close(fd);
        return -1;
    }
    return fd;
}

folder_hold::~folder_hold() {
    if (fd >= 0) close(fd);
}
