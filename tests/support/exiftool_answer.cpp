/*
 * Hands the arguments to exiftool through the bridge's reader, drains the output to its end and
 * then closes, which yields the status; a failed start leaves -100.
 */
#include "support/exiftool_answer.h"

#include <cstdio>

#include "bridges/exiftool_run.h"
#include "raw/process.h"

answer read_run(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"exiftool"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    answer a;
    process_pipe p;
    if (!exiftool_open_read(argv.data(), &p)) return a;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.out)) > 0) a.out.append(buf, n);
    a.status = exiftool_close(&p);
    return a;
}
