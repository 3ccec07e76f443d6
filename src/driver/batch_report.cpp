/*
 * Turns file records into single-line JSON objects and sends them to one report stream, either at
 * once or when the report closes. Opening sets the stream and the hold mode shared by the later
 * calls; without a stream, adding a record or closing does nothing. Held records stay editable
 * through their index until closing writes them in arrival order.
 */
#include "driver/batch_report.h"

#include "driver/progress.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <vector>

namespace {

FILE* report_stream = nullptr;
bool report_hold = false;
bool report_on_stdout = false;
std::vector<file_record> held_records;

using json = nlohmann::ordered_json;

// A number as the report line printed it (fmt its conversion), so that the
// JSON value and the line agree; null when the line was not printed.
json printed(double v, const char* fmt) {
    // NaN marks a fact that was not set. Otherwise the value takes a round trip through text:
    // 11.237 with "%.2f" becomes "11.24" and then the number 11.24.
    if (std::isnan(v)) return nullptr;
    char text[64];
    snprintf(text, sizeof text, fmt, v);
    return strtod(text, nullptr);
}

json printed_int(double v) {
    if (std::isnan(v)) return nullptr;
    // The cast drops any fraction instead of rounding, so 2047.9 gives 2047.
    return (long long)v;
}

json text_or_null(const char* s) {
    if (!s[0]) return nullptr;
    return s;
}

// A bad byte becomes U+FFFD in one dump and vanishes from the other, so the two texts are equal
// only when the string has no bad byte.
bool valid_utf8(const std::string& s) {
    json j = s;
    return j.dump(-1, ' ', false, json::error_handler_t::replace) ==
           j.dump(-1, ' ', false, json::error_handler_t::ignore);
}

std::string hex_bytes(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up positive, so both table indexes stay within 0 to
    // 15: 0xe9 gives "e9".
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void write_record(const file_record& r) {
    std::string line = file_record_json(r) + "\n";
    // The human report so far first, when both share standard output.
    fflush(stdout);
    if (report_on_stdout) {
        // Around the progress line when it is on the same terminal.
        progress_write(fileno(report_stream), line.data(), line.size());
        return;
    }
    fwrite(line.data(), 1, line.size(), report_stream);
    fflush(report_stream);
}

}  // namespace

std::string file_record_json(const file_record& r) {
    const report_facts& f = r.facts;
    json j = json::object();
    j["input"] = r.input;
    if (!valid_utf8(r.input)) j["input_hex"] = hex_bytes(r.input);
    j["output"] = r.output.empty() ? json(nullptr) : json(r.output);
    if (!r.output.empty() && !valid_utf8(r.output)) j["output_hex"] = hex_bytes(r.output);
    j["status"] = r.status;
    j["reason"] = r.reason.empty() ? json(nullptr) : json(r.reason);
    j["iso_pattern"] = text_or_null(f.pattern);
    j["bayer_phase"] = text_or_null(f.bayer_phase);
    j["iso_difference_ev"] = printed(f.ev_difference, "%.2f");
    j["black_level"] = printed_int(f.black_level);
    j["white_levels"] = {printed_int(f.white_levels[0]), printed_int(f.white_levels[1])};
    j["noise_levels"] = {printed(f.noise_levels[0], "%.2f"), printed(f.noise_levels[1], "%.2f"),
                         printed(f.noise_levels[2], "%.2f"), printed(f.noise_levels[3], "%.2f")};
    j["dynamic_range_theory_ev"] = {printed(f.dr_theory[0], "%.2f"), printed(f.dr_theory[1], "%.2f"),
                                    printed(f.dr_theory[2], "%.2f")};
    j["noise_level"] = printed(f.noise20[0], "%.2f");
    j["noise_level_ideal"] = printed(f.noise20[1], "%.2f");
    j["dynamic_range_cooked_ev"] = printed(f.dr_cooked, "%.2f");
    j["black_adjust"] = printed_int(f.black_adjust);
    // The first component alone decides whether the whole triple is null; the middle one is
    // written as the constant 1.
    if (std::isnan(f.neutral[0]))
        j["as_shot_neutral"] = nullptr;
    else
        j["as_shot_neutral"] = {printed(f.neutral[0], "%.2f"), 1, printed(f.neutral[2], "%.2f")};
    j["white_balance"] = text_or_null(f.wb_method);
    // The flag decides, not the value, so a black level of 0 is written as 0 and not as null.
    if (r.has_levels) {
        j["output_black_level"] = r.black_level;
        j["output_white_level"] = r.white_level;
    } else {
        j["output_black_level"] = nullptr;
        j["output_white_level"] = nullptr;
    }
    j["same_levels_white_level"] = r.has_same_levels ? json(r.same_white_level) : json(nullptr);
    // Rounded to milliseconds: 1.23456 gives 1235 / 1000, that is 1.235.
    j["seconds"] = std::round(r.seconds * 1000) / 1000;
    // Indent -1 keeps the object on one line, as JSON Lines needs. The replace handler matters
    // because the default one throws on invalid UTF-8.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

int batch_report_open(const std::string& path, bool hold) {
    if (path == "-") {
        // The duplicate stays on the present standard output even if descriptor 1 is redirected
        // later, and closing the report leaves descriptor 1 open. The minimum of 3 keeps it off
        // the standard descriptors.
        int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        report_stream = fd < 0 ? nullptr : fdopen(fd, "w");
        report_on_stdout = true;
    } else {
        report_stream = fopen(path.c_str(), "we");
    }
    if (!report_stream) {
        fprintf(stderr, "Cannot write the report %s: %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    report_hold = hold;
    return 1;
}

void batch_report_file(const file_record& record) {
    if (!report_stream) return;
    if (report_hold)
        held_records.push_back(record);
    else
        write_record(record);
}

// The index counts held records, so it matches the input's index only if every input adds one
// record, in order. Holding another record may move the storage and invalidate the pointer.
file_record* batch_report_held(size_t index) { return index < held_records.size() ? &held_records[index] : nullptr; }

void batch_report_close() {
    if (!report_stream) return;
    for (const file_record& r : held_records) write_record(r);
    held_records.clear();
    fclose(report_stream);
    report_stream = nullptr;
}
