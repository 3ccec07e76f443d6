// Compression of a finished DNG by the outside DNG converter.
//
// The converter reads the DNG moved aside to "<name>.DNG" and writes the
// compressed file under the DNG's own name in the same folder; only when that
// file exists is the uncompressed copy deleted.
#include "bridges/adobedng_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "core/parallel.h"
#include "dng/dng_pack.h"

#include "core/report.h"
#include "raw/files.h"
#include "raw/process.h"

// Full path of the converter once found; empty until then.
static char converter_path[1000];

static const char* const converter_name = "Adobe DNG Converter.exe";

// Install folders, in search order. Only those written for this platform
// (ending in its folder separator) are tried.
static const char* const search_list[] = {
    "./",
    ".\\",
    "/Applications/Adobe DNG Converter.app/Contents/MacOS/",
    "C:\\Program Files\\Adobe\\",
    "C:\\Program Files (x86)\\Adobe\\",
};

#ifdef _WIN32
static const char folder_separator = '\\';
#else
static const char folder_separator = '/';
#endif

static int is_executable_file(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

static int find_converter() {
    for (const char* entry : search_list) {
        size_t n = strlen(entry);
        if (n == 0 || entry[n - 1] != folder_separator) continue;
        char path[sizeof converter_path];
        snprintf(path, sizeof path, "%s%s", entry, converter_name);
        if (is_executable_file(path)) {
            memcpy(converter_path, path, strlen(path) + 1);
            return 1;
        }
    }
    converter_path[0] = 0;
    return 0;
}

// The companion compressor, installed beside lumaweave: used when the
// converter is not in its folders. LUMAWEAVE_DNGPACK names another one to
// use instead (empty: none), for a build tree or a test.
static const char* const companion_name = "lumaweave-dngpack";

static int remember(const char* path) {
    if (strlen(path) >= sizeof converter_path) return 0;
    memcpy(converter_path, path, strlen(path) + 1);
    return 1;
}

static int find_companion() {
    const char* chosen = getenv("LUMAWEAVE_DNGPACK");
    if (chosen) return chosen[0] && is_executable_file(chosen) && remember(chosen);

    char self[sizeof converter_path];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        char* slash = strrchr(self, '/');
        if (slash) {
            char path[sizeof converter_path + 32];
            snprintf(path, sizeof path, "%.*s/%s", (int)(slash - self), self, companion_name);
            if (is_executable_file(path) && remember(path)) return 1;
        }
    }
    // Then the command search path (empty entries, the current folder, are
    // not searched).
    const char* path_env = getenv("PATH");
    for (const char* p = path_env ? path_env : ""; *p;) {
        const char* end = strchr(p, ':');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        if (len) {
            char path[sizeof converter_path + 32];
            snprintf(path, sizeof path, "%.*s/%s", (int)len, p, companion_name);
            if (is_executable_file(path) && remember(path)) return 1;
        }
        p += len;
        if (*p == ':') p++;
    }
    return 0;
}

void dng_compress_forget_converter() { converter_path[0] = 0; }

// The name of the program that runs, for its lines: the converter by its
// product name, a companion by its file name.
static std::string program_shown(const char* path) {
    const char* base = strrchr(path, folder_separator);
    base = base ? base + 1 : path;
    if (strcmp(base, converter_name) == 0) return "Adobe DNG Converter";
    return base;
}

// Puts the uncompressed DNG back under its own name.
static void restore_uncompressed(const char* moved, const char* dng) {
    if (rename(moved, dng) != 0) fprintf(report_out(), "%-16s: uncompressed file left as %s\n", dng, moved);
}

// The whole file, mapped for reading; null when it cannot be read.
static const uint8_t* map_file(const char* name, size_t* size) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    void* p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    *size = (size_t)st.st_size;
    return (const uint8_t*)p;
}

// An outside converter's word is not taken for it: its file must be a DNG
// whose raw samples, read back by our own reader, are the ones it was given.
// Empty when they are, else why not.
static std::string compressed_differs(const char* uncompressed, const char* compressed) {
    size_t a_size = 0, b_size = 0;
    const uint8_t* a = map_file(uncompressed, &a_size);
    const uint8_t* b = map_file(compressed, &b_size);
    std::string why;
    char reason[256] = "";
    std::vector<uint16_t> before, after;
    int bw = 0, bh = 0, aw = 0, ah = 0;
    if (!a) {
        why = "the uncompressed file cannot be read";
    } else if (!b) {
        why = "its file cannot be read or is empty";
    } else if (!dng_read_cfa(a, a_size, &before, &bw, &bh, reason, sizeof reason, parallel_threads())) {
        why = std::string("the uncompressed file: ") + reason;
    } else if (!dng_read_cfa(b, b_size, &after, &aw, &ah, reason, sizeof reason, parallel_threads())) {
        why = std::string("its file is not a readable DNG: ") + reason;
    } else if (aw != bw || ah != bh || after != before) {
        why = "its raw samples differ from the uncompressed file's";
    }
    if (a) munmap((void*)a, a_size);
    if (b) munmap((void*)b, b_size);
    return why;
}

int dng_compress(const char* dng, int lossy) {
    // Looked for once; files compressed side by side may ask at once.
    static std::mutex lookup;
    std::string program;
    {
        std::lock_guard<std::mutex> lock(lookup);
        if (converter_path[0] || find_converter() || find_companion()) program = converter_path;
    }
    if (program.empty()) {
        fprintf(report_out(), "Adobe DNG Converter not found.\n");
        return 1;
    }
    const char* converter = program.c_str();
    std::string shown = program_shown(converter);
    fprintf(report_out(), "Found %s\n", converter);
    fprintf(report_out(), "Compressing %s...\n", dng);

    // The moved name is a standalone argument of the converter: one that
    // starts with '-' gets "./" so that it cannot pass for an option.
    size_t moved_size = strlen(dng) + 7;
    char* moved = (char*)malloc(moved_size);
    if (!moved) return 0;
    snprintf(moved, moved_size, "%s%s.DNG", dng[0] == '-' ? "./" : "", dng);
    if (rename(dng, moved) != 0) {
        fprintf(report_out(), "%-16s: could not move aside for compression\n", dng);
        free(moved);
        return 0;
    }

    // The converter writes into the folder of its input, under the plain
    // file name given after -o (the part after this platform's separator
    // only: a backslash is part of a name here).
    const char* file_part = strrchr(dng, folder_separator);
    file_part = file_part ? file_part + 1 : dng;

    const char* argv[7];
    int argc = 0;
    argv[argc++] = converter;
    argv[argc++] = "-dng1.4";
    if (lossy) argv[argc++] = "-lossy";
    argv[argc++] = "-o";
    argv[argc++] = file_part;
    argv[argc++] = moved;
    argv[argc] = nullptr;

    fprintf(report_out(), "\"%s\" -dng1.4 %s-o \"%s\" \"%s\"\n", converter, lossy ? "-lossy " : "", file_part, moved);
    int status = process_run(argv);
    int ok = 1;
    if (status != 0) {
        fprintf(report_out(), "%s returned error(%d).\n", shown.c_str(), status);
        // Whatever it left under the name is not ours to keep.
        unlink(dng);
        restore_uncompressed(moved, dng);
    } else if (!is_file(dng)) {
        fprintf(report_out(), "%-16s: %s wrote no file; kept uncompressed\n", dng, shown.c_str());
        restore_uncompressed(moved, dng);
        ok = 0;
    } else {
        std::string why = compressed_differs(moved, dng);
        if (why.empty()) {
            unlink(moved);
        } else {
            ok = 0;
            fprintf(report_out(), "%-16s: %s: %s; kept uncompressed\n", dng, shown.c_str(), why.c_str());
            unlink(dng);
            restore_uncompressed(moved, dng);
        }
    }
    free(moved);
    return ok;
}
