#include "core/run_files.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

struct listed {
    std::string name;
    bool companions;  // a DNG that exiftool or a compressor works on
};

// Never destroyed: a stopping run may still reach them while it exits.
std::mutex& list_mutex = *new std::mutex;
std::vector<listed>& files = *new std::vector<listed>;
std::atomic<bool> stopping{false};

void forget_locked(const char* name) {
    for (size_t i = files.size(); i-- > 0;)
        if (files[i].name == name) {
            files.erase(files.begin() + (long)i);
            return;
        }
}

}  // namespace

int run_temp_make(std::string* pattern, int suffix_len) {
    std::lock_guard<std::mutex> lock(list_mutex);
    if (stopping) return 0;
    int fd = mkstemps(pattern->data(), suffix_len);
    if (fd < 0) return 0;
    close(fd);
    files.push_back({*pattern, true});
    return 1;
}

void run_temp_adopt(const char* name) {
    std::lock_guard<std::mutex> lock(list_mutex);
    files.push_back({name, false});
}

void run_temp_forget(const char* name) {
    std::lock_guard<std::mutex> lock(list_mutex);
    forget_locked(name);
}

void run_stop_begin() {
    std::lock_guard<std::mutex> lock(list_mutex);
    stopping = true;
}

void run_temp_remove_all() {
    std::lock_guard<std::mutex> lock(list_mutex);
    stopping = true;
    for (const listed& f : files) {
        unlink(f.name.c_str());
        if (!f.companions) continue;
        // exiftool's file being written, the copy it keeps before an edit,
        // and the uncompressed file moved aside for the compressor.
        unlink((f.name + "_exiftool_tmp").c_str());
        unlink((f.name + "_original").c_str());
        unlink((f.name + ".DNG").c_str());
    }
    files.clear();
}

int run_stopping() { return stopping ? 1 : 0; }

void run_wait_for_stop() {
    for (;;) pause();
}
