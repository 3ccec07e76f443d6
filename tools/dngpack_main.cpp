// lumaweave-dngpack: lossless compression of an uncompressed DNG, with the
// command line of a DNG converter so that lumaweave's --compress can use it:
//
//   lumaweave-dngpack [-dng1.4] [-lossy] [-o NAME] INPUT
//
// The result is written under a temporary name beside its destination,
// checked (every tile decodes to the input's samples, every other tag and
// value equals the input's) and only then renamed into place. Nothing is
// printed on success.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/parallel.h"
#include "dng/dng_pack.h"
#include "lumaweave_version.h"

static const char usage[] =
    "Usage: lumaweave-dngpack [-dng1.4] [-lossy] [-o NAME] INPUT.DNG\n"
    "Rewrites INPUT.DNG with its raw image as tiled lossless JPEG; every sample,\n"
    "the preview and all metadata stay as they are.\n"
    "  -dng1.4   accepted for compatibility (the result reads as DNG 1.3 and later)\n"
    "  -lossy    refused: only lossless compression is offered\n"
    "  -o NAME   output file; a plain name is placed in the folder of INPUT.\n"
    "            Without -o, INPUT is replaced. An existing other file is never\n"
    "            overwritten.\n"
    "  -h, --help     this text\n"
    "  --version      program version\n"
    "Environment: LUMAWEAVE_THREADS  number of threads (default: every CPU it may use)\n"
    "Exit status: 0 written, 1 nothing written (the reason on standard error).\n";

// The temporary file being written, removed if the program is stopped
// (a caller's timeout, Ctrl-C) before it is renamed into place.
static char temp_path[4096];

static void remove_temp_and_die(int sig) {
    if (temp_path[0]) unlink(temp_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

static int fail(const char* fmt, const char* a = "", const char* b = "") {
    fprintf(stderr, "lumaweave-dngpack: ");
    fprintf(stderr, fmt, a, b);
    fprintf(stderr, "\n");
    return 1;
}

// Maps the whole input read-only; returns 0 when it is not a readable,
// non-empty regular file.
static int map_whole(const char* path, const uint8_t** data, size_t* size) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        return 0;
    }
    void* p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return 0;
    *data = (const uint8_t*)p;
    *size = (size_t)st.st_size;
    return 1;
}

static std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

int main(int argc, char** argv) {
    const char* input = nullptr;
    const char* name = nullptr;
    int lossy = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
            fputs(usage, stdout);
            return 0;
        } else if (!strcmp(a, "--version")) {
            printf("lumaweave-dngpack %s\n", lumaweave_version_text);
            return 0;
        } else if (!strcmp(a, "-dng1.4")) {
        } else if (!strcmp(a, "-lossy")) {
            lossy = 1;
        } else if (!strcmp(a, "-o")) {
            if (i + 1 >= argc) return fail("-o needs a file name");
            name = argv[++i];
        } else if (a[0] == '-' && a[1]) {
            fputs(usage, stderr);
            return fail("unknown option %s", a);
        } else {
            if (input) return fail("more than one input file");
            input = a;
        }
    }
    if (!input) {
        fputs(usage, stderr);
        return 1;
    }
    // Lossy coding is refused rather than approximated: the caller keeps its
    // uncompressed file.
    if (lossy) return fail("%s: lossy compression is not supported, nothing written", input);

    std::string out_path;
    if (!name) out_path = input;
    else if (strchr(name, '/')) out_path = name;
    else out_path = folder_of(input) + name;
    if (out_path.empty() || out_path.back() == '/') return fail("%s: no output file name", input);

    struct stat in_st, out_st;
    if (stat(input, &in_st) != 0) return fail("%s: %s", input, strerror(errno));
    int in_place = stat(out_path.c_str(), &out_st) == 0;
    if (in_place && (out_st.st_dev != in_st.st_dev || out_st.st_ino != in_st.st_ino))
        return fail("%s already exists, not overwritten", out_path.c_str());

    const uint8_t* data;
    size_t size;
    if (!map_whole(input, &data, &size)) return fail("%s: cannot read it", input);
    std::vector<uint8_t> packed;
    char why[256];
    int packed_ok = dng_pack(data, size, &packed, parallel_threads(), why, sizeof why);
    munmap((void*)data, size);
    if (!packed_ok) return fail("%s: %s", input, why);

    std::string temp = folder_of(out_path) + ".lumaweave-dngpack-XXXXXX";
    if (temp.size() >= sizeof temp_path) return fail("%s: name too long", out_path.c_str());
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    int fd = mkstemp(temp.data());
    if (fd >= 0) {
        memcpy(temp_path, temp.c_str(), temp.size() + 1);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, remove_temp_and_die);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) return fail("%s: cannot create a temporary file: %s", out_path.c_str(), strerror(errno));
    size_t done = 0;
    while (done < packed.size()) {
        ssize_t n = write(fd, packed.data() + done, packed.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    int ok = done == packed.size() && fchmod(fd, in_st.st_mode & 07777) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok) {
        if (in_place) {
            ok = rename(temp.c_str(), out_path.c_str()) == 0;
        } else {
            // link() refuses to replace a file created meanwhile.
            ok = link(temp.c_str(), out_path.c_str()) == 0;
            if (ok) unlink(temp.c_str());
        }
    }
    int e = errno;
    sigprocmask(SIG_BLOCK, &block, nullptr);
    if (!ok) unlink(temp.c_str());
    temp_path[0] = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (!ok) return fail("%s: cannot write it: %s", out_path.c_str(), strerror(e));
    return 0;
}
