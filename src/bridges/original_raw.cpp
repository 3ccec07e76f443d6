// The camera's original raw file inside a converted DNG, through exiftool.
//
// The original is deleted only after its embedded copy was read back through
// exiftool and compared byte for byte with the file, 1 MiB at a time.
#include "bridges/original_raw.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridges/exiftool_run.h"
#include "bridges/metadata.h"
#include "core/report.h"
#include "raw/process.h"

enum { verify_block = 1048576 };

// What exiftool prints for dng with the given arguments before its name;
// 0 (reported) when it could not be run.
static int read_tags(const char* dng, std::vector<const char*> argv, std::string* out) {
    out->clear();
    size_t dng_size = strlen(dng) + 3;
    char* dng_arg = (char*)malloc(dng_size);
    process_pipe p;
    int started = 0;
    if (dng_arg) {
        argv.insert(argv.begin(), "exiftool");
        argv.push_back(exiftool_file_arg(dng, dng_arg, dng_size));
        argv.push_back(nullptr);
        started = exiftool_open_read(argv.data(), &p);
    }
    free(dng_arg);
    if (!started) {
        fprintf(report_out(), "%-16s: could not run exiftool\n", dng);
        return 0;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.out)) > 0) out->append(buf, n);
    exiftool_close(&p);
    return 1;
}

int dng_has_original_raw(const char* dng) {
    // exiftool prints a line for the tag when it exists and nothing otherwise.
    std::string out;
    return read_tags(dng, {"-OriginalRawFileData"}, &out) && !out.empty();
}

int dng_has_original_raw_ahead(const char* dng, int* has) {
    std::vector<char> dng_arg(strlen(dng) + 3);
    const char* argv[] = {"exiftool", "-OriginalRawFileData", exiftool_file_arg(dng, dng_arg.data(), dng_arg.size()),
                          nullptr};
    char* text = nullptr;
    size_t size = 0;
    FILE* answer = open_memstream(&text, &size);
    if (!answer) return 0;
    FILE* report = report_buffered() ? report_out() : nullptr;
    const int timeouts = process_timeouts();
    report_set_stream(answer);
    int status = -1;
    std::string errors;
    int taken = exiftool_run_kept(argv, &status, &errors);
    report_set_stream(report);
    fclose(answer);
    // exiftool prints a line for the tag when it exists and nothing otherwise.
    int clean = taken && errors.empty() && process_timeouts() == timeouts;
    if (clean) *has = size > 0;
    free(text);
    return clean;
}

int dng_original_raw_name(const char* dng, std::string* name) {
    name->clear();
    std::string out;
    if (!read_tags(dng, {"-S", "-OriginalRawFileName", "-OriginalRawFileData"}, &out)) return 0;
    // One "Tag: value" line for each tag that exists.
    static const char name_tag[] = "OriginalRawFileName: ", data_tag[] = "OriginalRawFileData: ";
    int found = 0;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        if (line.compare(0, sizeof data_tag - 1, data_tag) == 0) found = 1;
        if (line.compare(0, sizeof name_tag - 1, name_tag) == 0) *name = line.substr(sizeof name_tag - 1);
        at = end + 1;
    }
    if (!found) name->clear();
    return found;
}

int extract_original_raw(const char* dng, const char* raw) {
    fprintf(report_out(), "%-16s: extracting from %s\n", raw, dng);
    size_t dng_size = strlen(dng) + 3;
    char* dng_arg = (char*)malloc(dng_size);
    int existed = access(raw, F_OK) == 0;
    int status = -1;
    if (dng_arg) {
        const char* argv[] = {"exiftool", exiftool_file_arg(dng, dng_arg, dng_size), "-OriginalRawFileData", "-b",
                              nullptr};
        status = exiftool_run_to_file(argv, raw);
    }
    free(dng_arg);
    if (status == 0) return 1;
    fprintf(report_out(), "%-16s: could not extract original raw\n", dng);
    // A truncated copy would pass for the original and block the next
    // attempt; the DNG still holds the real one.
    if (!existed) unlink(raw);
    return 0;
}

// Reads the embedded original of dng back through exiftool and compares it
// with the file raw. Returns 1 and the byte count when they are identical and
// not empty.
static int verify_embedded_copy(const char* dng, const char* raw, int64_t* total_out) {
    *total_out = 0;
    size_t dng_size = strlen(dng) + 3;
    char* dng_arg = (char*)malloc(dng_size);
    FILE* original = fopen(raw, "rb");
    process_pipe p;
    p.out = nullptr;
    p.pid = -1;
    int started = 0;
    if (dng_arg && original) {
        const char* argv[] = {"exiftool", exiftool_file_arg(dng, dng_arg, dng_size), "-OriginalRawFileData", "-b",
                              nullptr};
        started = exiftool_open_read(argv, &p);
    }
    uint8_t* from_file = (uint8_t*)malloc(verify_block);
    uint8_t* from_dng = (uint8_t*)malloc(verify_block);

    int ok = 0;
    int64_t total = 0;
    if (started && from_file && from_dng) {
        for (;;) {
            size_t a = fread(from_file, 1, verify_block, original);
            size_t b = fread(from_dng, 1, verify_block, p.out);
            if (a != b || memcmp(from_file, from_dng, a) != 0) break;
            if (a == 0) {
                ok = total > 0;
                break;
            }
            total += (int64_t)a;
        }
    }

    if (original) fclose(original);
    if (started) exiftool_close(&p);
    free(from_file);
    free(from_dng);
    free(dng_arg);
    *total_out = total;
    return ok;
}

int embed_original_raw_into(const char* dng, const char* shown, const char* raw, int move) {
    fprintf(report_out(), "%-16s: %s into %s\n", raw, move ? "moving" : "copying", shown);
    size_t raw_len = strlen(raw), dng_size = strlen(dng) + 3;
    exiftool_alias alias;
    const char* literal = exiftool_literal_source(raw, &alias);
    size_t data_size = (literal ? strlen(literal) : 0) + 32, name_size = raw_len + 32;
    char* data_arg = (char*)malloc(data_size);
    char* name_arg = (char*)malloc(name_size);
    char* dng_arg = (char*)malloc(dng_size);
    int status = -1;
    if (literal && data_arg && name_arg && dng_arg) {
        snprintf(data_arg, data_size, "-OriginalRawFileData<=%s", literal);
        snprintf(name_arg, name_size, "-OriginalRawFileName=%s", raw);
        const char* argv[] = {"exiftool", exiftool_file_arg(dng, dng_arg, dng_size), data_arg, name_arg,
                              "-overwrite_original", "-q", nullptr};
        status = exiftool_run(argv);
    }
    free(data_arg);
    free(name_arg);
    free(dng_arg);
    if (literal) exiftool_alias_remove(&alias);
    if (status != 0) {
        fprintf(report_out(), "%-16s: could not embed original raw\n", shown);
        return 0;
    }
    int64_t total = 0;
    if (!verify_embedded_copy(dng, raw, &total)) {
        fprintf(report_out(), "%-16s: verification of %s failed\n", shown, raw);
        return 0;
    }
    fprintf(report_out(), "%-16s: verified %s (%" PRId64 " bytes)\n", shown, raw, total);
    return 1;
}

int remove_embedded_original(const char* dng, const char* raw) {
    int64_t total = 0;
    if (!verify_embedded_copy(dng, raw, &total)) {
        fprintf(report_out(), "%-16s: verification of %s failed, it is kept\n", dng, raw);
        return 0;
    }
    if (unlink(raw) != 0) {
        fprintf(report_out(), "%-16s: could not delete %s\n", dng, raw);
        return 0;
    }
    return 1;
}

int embed_original_raw(const char* dng, const char* raw, int move) {
    if (!embed_original_raw_into(dng, dng, raw, move)) return 0;
    // Verified inside dng itself, which stands under its final name.
    if (move && unlink(raw) != 0) {
        fprintf(report_out(), "%-16s: could not delete %s\n", dng, raw);
        return 0;
    }
    return 1;
}
