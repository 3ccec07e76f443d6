#include "bridges/exiftool_bridge.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "bridges/exiftool_run.h"
#include "core/report.h"

// Reads an unsigned decimal number after optional leading whitespace. Only
// the low 12 bits matter, and unsigned arithmetic wraps modulo 2^32, which
// keeps them exact however many digits there are. A sign is not a number.
static int read_unsigned(FILE* f, unsigned* value) {
    int c;
    do c = fgetc(f);
    while (c != EOF && isspace(c));
    if (c == EOF || !isdigit(c)) return 0;
    unsigned v = 0;
    for (; c != EOF && isdigit(c); c = fgetc(f)) v = v * 10 + (unsigned)(c - '0');
    *value = v;
    return 1;
}

int get_model_id(const char* path) {
    // A name with a leading '-' would be read as an option.
    std::string name = path[0] == '-' ? std::string("./") + path : std::string(path);
    const char* argv[] = {"exiftool", "-CanonModelID", "-b", name.c_str(), nullptr};
    unsigned id = 0;
    int ok = 0;
    process_pipe p;
    if (exiftool_open_read(argv, &p)) {
        ok = read_unsigned(p.out, &id);
        exiftool_close(&p);
    }
    if (!ok) {
        fprintf(report_out(),
                "**WARNING** could not identify the camera (exiftool problem). Assuming it's a 5D Mark III\n");
        id = 0x285;
    }
    return (int)(id & 0xFFF);
}
