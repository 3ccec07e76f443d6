// Batch options that the option table does not hold. They are taken out of
// the command line before the table parses the rest, so that a word such as
// the folder after -o, or a name after "--", is never read as a file name or
// an option.
#include "driver/arguments.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/file_safety.h"

namespace {

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// A name that starts with '-' would be an option to dcraw and the other
// programs: it is used (and reported) as ./NAME, the same file.
std::string as_file_name(const std::string& name) { return name[0] == '-' ? "./" + name : name; }

// Reads a list of names, one a line (or NUL-separated); empty entries are
// not names. "-" is standard input.
bool read_file_list(const std::string& list, bool null_separated, std::vector<std::string>* files) {
    FILE* f = list == "-" ? stdin : fopen(list.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "Cannot read the file list %s: %s\n", list.c_str(), strerror(errno));
        return false;
    }
    char separator = null_separated ? '\0' : '\n';
    std::string name;
    int c;
    while ((c = getc(f)) != EOF) {
        if ((char)c == separator) {
            if (!name.empty()) files->push_back(as_file_name(name));
            name.clear();
        } else {
            name += (char)c;
        }
    }
    bool failed = ferror(f) != 0;
    int err = errno;
    if (f != stdin) fclose(f);
    if (failed) {
        fprintf(stderr, "Cannot read the file list %s: %s\n", list.c_str(), strerror(err));
        return false;
    }
    if (!name.empty()) files->push_back(as_file_name(name));
    return true;
}

}  // namespace

int split_command_line(int argc, char** argv, command_line* out) {
    batch_settings& s = out->settings;
    // --null applies to every list of the run, wherever it stands.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (!strcmp(argv[i], "-o")) i++;
        else if (!strcmp(argv[i], "--null")) s.null_separated = 1;
    }
    bool options_ended = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (options_ended || a[0] != '-') {
            out->files.push_back(as_file_name(a));
        } else if (!strcmp(a, "--")) {
            options_ended = true;
        } else if (!strcmp(a, "-q") || !strcmp(a, "--quiet")) {
            s.quiet = 1;
        } else if (!strcmp(a, "--strict")) {
            s.strict = 1;
        } else if (!strcmp(a, "--null")) {
        } else if (starts_with(a, "--report=")) {
            s.report = a + strlen("--report=");
            if (s.report.empty()) {
                fprintf(stderr, "--report needs a file name (or - for standard output)\n");
                return 0;
            }
        } else if (!strcmp(a, "-o") || starts_with(a, "--out-dir=")) {
            const char* dir = nullptr;
            if (a[1] == 'o') {
                if (i + 1 >= argc) {
                    fprintf(stderr, "-o needs a folder name\n");
                    return 0;
                }
                dir = argv[++i];
            } else {
                dir = a + strlen("--out-dir=");
            }
            if (!dir[0]) {
                fprintf(stderr, "The output folder name is empty\n");
                return 0;
            }
            // A folder that is not there is a typing error more often than
            // a wish for a new one: nothing is created.
            path_kind kind = path_kind_of(dir);
            if (kind != path_folder) {
                fprintf(stderr, "The output folder %s %s\n", dir,
                        kind == path_missing ? "does not exist" : "is not a folder");
                return 0;
            }
            s.out_dir = dir;
            while (s.out_dir.size() > 1 && s.out_dir.back() == '/') s.out_dir.pop_back();
        } else if (starts_with(a, "--files-from=")) {
            std::string list = a + strlen("--files-from=");
            if (list.empty()) {
                fprintf(stderr, "--files-from needs a file name (or - for standard input)\n");
                return 0;
            }
            if (!read_file_list(list, s.null_separated, &out->files)) return 0;
        } else {
            out->table_words.push_back(a);
        }
    }
    return 1;
}

void print_batch_option_help() {
    printf("Batches:\n");
    printf("%-16s: %s\n", "-o DIR, --out-dir=DIR",
           "write the outputs (and extracted originals, metadata backups) into the folder DIR");
    printf("%-16s: %s\n", "--files-from=FILE",
           "convert the files named in FILE, one per line (- reads standard input)");
    printf("%-16s: %s\n", "--null", "names in the --files-from lists are separated by NUL bytes (find -print0)");
    printf("%-16s: %s\n", "--", "end of the options: every later argument is a file name");
    printf("%-16s: %s\n", "-q, --quiet",
           "print nothing on standard output; the closing summary and errors still go to standard error");
    printf("%-16s: %s\n", "--report=FILE",
           "write one JSON object per input file (JSON Lines) into FILE (- for standard output)");
    printf("%-16s: %s\n", "--strict", "exit with status 2 when any named file was not converted");
    printf("\n");
}
