/*
 * Existence is judged by opening, so an unreadable file counts as missing.
 */
#include "raw/files.h"

#include <cstdio>

int is_file(const char* name) {
    FILE* f = fopen(name, "rb");
    if (!f) return 0;
    fclose(f);
    return 1;
}
