// lumaweave-levels: the level equalisation of --same-levels over DNGs that
// lumaweave has already written, in one run or in many (shards of a clip
// converted on several machines):
//
//   lumaweave-levels [--files-from=LIST [--null]] [--skip-missing] DNG...
//
// Every file gets the white - black range at the 8/9 rank of all the named
// files' ranges, with the same report lines and the same WhiteLevel rewrite
// as lumaweave's own pass, so the result equals a single --same-levels run.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bridges/exiftool_run.h"
#include "driver/batch.h"
#include "driver/file_safety.h"
#include "lumaweave_version.h"
#include "raw/process.h"

static const char usage[] =
    "Usage: lumaweave-levels [OPTIONS] DNG...\n"
    "Gives every named DNG written by lumaweave the same distance between black\n"
    "and white level, as lumaweave --same-levels does for the files of one run:\n"
    "the range at about 8/9 of all the files' ranges, written into each file's\n"
    "WhiteLevel tag. The image data is not touched. Files that are missing or not\n"
    "DNGs written by lumaweave are named at the end and left as they are.\n"
    "\n"
    "--files-from=LIST: also the names in LIST, one per line (- for standard input)\n"
    "--null          : names in the --files-from lists are separated by NUL bytes\n"
    "                  (find -print0)\n"
    "--skip-missing  : pass over names of files that do not exist (the expected\n"
    "                  outputs of frames rejected as not interlaced)\n"
    "--help, -h      : print this text and exit\n"
    "--version       : print the program's version and exit\n"
    "--              : every later argument is a file name\n"
    "\n"
    "Exit status: 0 all named files equalised (or fewer than two: nothing to do),\n"
    "1 an option error, 2 some named file failed.\n";

// Appends the names listed in path, one per line (or NUL-separated). 0 when
// it cannot be read.
static int read_list(const char* path, char separator, std::vector<std::string>* names) {
    FILE* f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (!f) return 0;
    std::string line;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c != separator) {
            line += (char)c;
            continue;
        }
        if (!line.empty()) names->push_back(line);
        line.clear();
    }
    if (!line.empty()) names->push_back(line);
    int ok = !ferror(f);
    if (f != stdin) fclose(f);
    return ok;
}

int main(int argc, char** argv) {
    std::vector<std::string> names;
    bool skip_missing = false, only_names = false;
    // --null applies to every list, wherever it stands, as in lumaweave.
    char separator = '\n';
    for (int i = 1; i < argc && strcmp(argv[i], "--"); i++)
        if (!strcmp(argv[i], "--null")) separator = '\0';
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (only_names || a[0] != '-' || !strcmp(a, "-")) {
            names.push_back(a);
        } else if (!strcmp(a, "--")) {
            only_names = true;
        } else if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            fputs(usage, stdout);
            return 0;
        } else if (!strcmp(a, "--version")) {
            printf("lumaweave-levels %s\n", lumaweave_version_text);
            return 0;
        } else if (!strcmp(a, "--null")) {
        } else if (!strcmp(a, "--skip-missing")) {
            skip_missing = true;
        } else if (!strncmp(a, "--files-from=", 13)) {
            if (!read_list(a + 13, separator, &names)) {
                fprintf(stderr, "lumaweave-levels: cannot read the list %s (%s)\n", a + 13, strerror(errno));
                return 1;
            }
        } else {
            fprintf(stderr, "lumaweave-levels: unknown option %s\n", a);
            fputs(usage, stderr);
            return 1;
        }
    }
    if (argc < 2) {
        fputs(usage, stdout);
        return 0;
    }
    if (!process_check_timeout_setting()) return 1;
    exiftool_keeper_close_at_exit();
    equalize_finished_dngs(names, skip_missing);
    fflush(stdout);
    return report_failures() ? 2 : 0;
}
