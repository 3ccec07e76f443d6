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
#include <unistd.h>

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

// Puts the uncompressed DNG back under its own name.
static void restore_uncompressed(const char* moved, const char* dng) {
    if (rename(moved, dng) != 0) fprintf(report_out(), "%-16s: uncompressed file left as %s\n", dng, moved);
}

void dng_compress(const char* dng, int lossy) {
    if (!converter_path[0] && !find_converter() && !find_companion()) {
        fprintf(report_out(), "Adobe DNG Converter not found.\n");
        return;
    }
    fprintf(report_out(), "Found %s\n", converter_path);
    fprintf(report_out(), "Compressing %s...\n", dng);

    // The moved name is a standalone argument of the converter: one that
    // starts with '-' gets "./" so that it cannot pass for an option.
    size_t moved_size = strlen(dng) + 7;
    char* moved = (char*)malloc(moved_size);
    if (!moved) return;
    snprintf(moved, moved_size, "%s%s.DNG", dng[0] == '-' ? "./" : "", dng);
    if (rename(dng, moved) != 0) {
        fprintf(report_out(), "%-16s: could not move aside for compression\n", dng);
        free(moved);
        return;
    }

    // The converter writes into the folder of its input, under the plain
    // file name given after -o.
    const char* file_part = strrchr(dng, '/');
    if (!file_part) file_part = strrchr(dng, '\\');
    file_part = file_part ? file_part + 1 : dng;

    const char* argv[7];
    int argc = 0;
    argv[argc++] = converter_path;
    argv[argc++] = "-dng1.4";
    if (lossy) argv[argc++] = "-lossy";
    argv[argc++] = "-o";
    argv[argc++] = file_part;
    argv[argc++] = moved;
    argv[argc] = nullptr;

    fprintf(report_out(), "\"%s\" -dng1.4 %s-o \"%s\" \"%s\"\n", converter_path, lossy ? "-lossy " : "", file_part, moved);
    int status = process_run(argv);
    if (status != 0) {
        fprintf(report_out(), "Adobe DNG Converter returned error(%d).\n", status);
        restore_uncompressed(moved, dng);
    } else if (is_file(dng)) {
        unlink(moved);
    } else {
        restore_uncompressed(moved, dng);
    }
    free(moved);
}
