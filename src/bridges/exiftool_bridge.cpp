#include "bridges/exiftool_bridge.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridges/exiftool_run.h"
#include "core/report.h"

// Reads an unsigned decimal number after optional leading whitespace. Only
// the low 12 bits matter, and unsigned arithmetic wraps modulo 2^32, which
// keeps them exact however many digits there are. A sign is not a number.
static int read_unsigned(const char* s, unsigned* value) {
    while (*s && isspace((unsigned char)*s)) s++;
    if (!isdigit((unsigned char)*s)) return 0;
    unsigned v = 0;
    for (; isdigit((unsigned char)*s); s++) v = v * 10 + (unsigned)(*s - '0');
    *value = v;
    return 1;
}

// The fields asked for, in the order of the tab-separated reply.
enum {
    field_model_id, field_file_type, field_model, field_matrix1, field_matrix2, field_illuminant1,
    field_illuminant2, field_ifd0_photometric, field_ifd0_bits, field_subifd_photometric, field_subifd_bits,
    field_white_level, field_specular_white, field_count
};
static const char* const field_tags[field_count] = {
    "-CanonModelID", "-FileType", "-Model", "-ColorMatrix1", "-ColorMatrix2", "-CalibrationIlluminant1",
    "-CalibrationIlluminant2", "-IFD0:PhotometricInterpretation", "-IFD0:BitsPerSample",
    "-SubIFD:PhotometricInterpretation", "-SubIFD:BitsPerSample", "-WhiteLevel", "-SpecularWhiteLevel",
};

// A decimal as a rational: the denominator 10000 (that of the camera
// tables) or the smallest power of ten up to 10^9 that holds it exactly,
// as exiftool prints rationals with up to 10 significant digits.
static int decimal_rational(const char* text, int32_t* num, int32_t* den) {
    char* end;
    double v = strtod(text, &end);
    if (end == text || !std::isfinite(v)) return 0;
    double best_num = 0;
    int32_t best_den = 0;
    for (int64_t d = 10000; d <= 1000000000; d *= 10) {
        double n = v * (double)d;
        if (fabs(n) >= 2147483647.0) break;
        best_num = n;
        best_den = (int32_t)d;
        if (fabs(n - std::round(n)) < 1e-6) break;
    }
    if (best_den == 0) {
        // Too large for the tables' denominators: whole steps.
        for (int32_t d = 1000; d >= 1; d /= 10)
            if (fabs(v * d) < 2147483647.0) {
                best_num = v * d;
                best_den = d;
                break;
            }
        if (best_den == 0) return 0;
    }
    *num = (int32_t)std::llround(best_num);
    *den = best_den;
    return 1;
}

// Nine numbers of a colour matrix field ("0.6722 -0.0635 ...").
static int parse_matrix(const std::string& field, int32_t out[18]) {
    const char* s = field.c_str();
    for (int i = 0; i < 9; i++) {
        while (*s == ' ') s++;
        if (!*s) return 0;
        if (!decimal_rational(s, &out[2 * i], &out[2 * i + 1])) return 0;
        while (*s && *s != ' ') s++;
    }
    while (*s == ' ') s++;
    return *s == 0;
}

// First whole number of a field ("16", "8 8 8", "15000 15000 15000"); 0
// when there is none.
static int first_int(const std::string& field) {
    char* end;
    long v = strtol(field.c_str(), &end, 10);
    if (end == field.c_str() || v < 0 || v > 1000000) return 0;
    return (int)v;
}

static void parse_reply(const std::string& line, camera_facts* f) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    unsigned id = 0;
    if (read_unsigned(fields[0].c_str(), &id)) {
        f->has_model_id = 1;
        f->model_id = id;
    }
    if ((int)fields.size() != field_count) return;
    f->reply_complete = 1;
    // exiftool marks a missing tag with "-".
    auto field = [&](int i) -> std::string { return fields[i] == "-" ? std::string() : fields[i]; };
    f->is_dng = field(field_file_type) == "DNG";
    // The text goes onto the report: no control characters from a file.
    std::string model = field(field_model);
    for (char& c : model)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
    snprintf(f->model, sizeof f->model, "%s", model.c_str());
    f->has_matrix1 = parse_matrix(field(field_matrix1), f->color_matrix1);
    f->has_matrix2 = parse_matrix(field(field_matrix2), f->color_matrix2);
    f->illuminant1 = first_int(field(field_illuminant1));
    f->illuminant2 = first_int(field(field_illuminant2));
    // The raw image is the directory holding the colour filter array.
    const int cfa = 32803;
    if (first_int(field(field_ifd0_photometric)) == cfa)
        f->bits_per_sample = first_int(field(field_ifd0_bits));
    else if (first_int(field(field_subifd_photometric)) == cfa)
        f->bits_per_sample = first_int(field(field_subifd_bits));
    f->white_level = first_int(field(field_white_level));
    f->specular_white_level = first_int(field(field_specular_white));
}

void read_camera_facts(const char* path, camera_facts* facts) {
    *facts = camera_facts{};
    // A name with a leading '-' would be read as an option.
    std::string name = path[0] == '-' ? std::string("./") + path : std::string(path);
    std::vector<const char*> argv = {"exiftool", "-T", "-n"};
    for (const char* tag : field_tags) argv.push_back(tag);
    argv.push_back(name.c_str());
    argv.push_back(nullptr);
    process_pipe p;
    if (exiftool_open_read(argv.data(), &p)) {
        // One line per file; what follows it, or runs on past any real
        // reply's length, is not exiftool's answer.
        std::string line;
        int c;
        while ((c = fgetc(p.out)) != EOF && c != '\n')
            if (line.size() < 65536) line += (char)c;
        while (fgetc(p.out) != EOF) {
        }
        exiftool_close(&p);
        parse_reply(line, facts);
    }
    if (facts->has_model_id) return;
    if (facts->reply_complete && facts->is_dng) {
        // Frames from video recordings come as DNGs without a maker note.
        fprintf(report_out(), "**WARNING** this DNG has no Canon model id (CanonModelID)\n");
        return;
    }
    fprintf(report_out(), "**WARNING** could not identify the camera (exiftool problem). Assuming it's a 5D Mark III\n");
    facts->has_model_id = 1;
    facts->model_id = 0x285;
}

int get_model_id(const char* path) {
    camera_facts facts;
    read_camera_facts(path, &facts);
    return facts.has_model_id ? (int)(facts.model_id & 0xFFF) : -1;
}
