// Metadata of the output DNG through exiftool.
//
// Every run gets an argument list (never a shell) and is judged by its exit
// status only. A failure prints its warning and the conversion goes on.
#include "bridges/metadata.h"

#include <nlohmann/json.hpp>
#include <string>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "bridges/exiftool_run.h"
#include "core/report.h"

const char* exiftool_file_arg(const char* name, char* out, size_t out_size) {
    int needs_prefix = name[0] == '-' || strcmp(name, "@") == 0;
    int n = snprintf(out, out_size, "%s%s", needs_prefix ? "./" : "", name);
    if (n < 0 || (size_t)n >= out_size) return nullptr;
    return out;
}

// Same test as exiftool's own: '%', optional sign, digits, optional '.' or
// ':', digits, optional 'l' or 'u', then one of the code letters.
int exiftool_name_is_pattern(const char* name) {
    for (const char* p = name; (p = strchr(p, '%')) != nullptr; p++) {
        const char* q = p + 1;
        if (*q == '-' || *q == '+') q++;
        while (*q >= '0' && *q <= '9') q++;
        if (*q == '.' || *q == ':') q++;
        while (*q >= '0' && *q <= '9') q++;
        if (*q == 'l' || *q == 'u') q++;
        if (*q && strchr("dDfFeEtgso", *q)) return 1;
    }
    return 0;
}

const char* exiftool_literal_source(const char* name, exiftool_alias* alias) {
    alias->dir[0] = 0;
    alias->link[0] = 0;
    if (!exiftool_name_is_pattern(name)) return name;

    char* target = realpath(name, nullptr);
    if (!target) return nullptr;
    // exiftool picks its reader by the extension first, so the link keeps it
    // when it is short and plain.
    const char* base = strrchr(name, '/');
    base = base ? base + 1 : name;
    const char* ext = strrchr(base, '.');
    if (!ext || strlen(ext) > 16 || strchr(ext, '%')) ext = "";

    // A fixed folder: a TMPDIR holding '%' codes itself would defeat the link.
    snprintf(alias->dir, sizeof alias->dir, "/tmp/lumaweave-XXXXXX");
    if (!mkdtemp(alias->dir)) {
        alias->dir[0] = 0;
        free(target);
        return nullptr;
    }
    snprintf(alias->link, sizeof alias->link, "%s/file%s", alias->dir, ext);
    int ok = symlink(target, alias->link) == 0;
    free(target);
    if (!ok) {
        exiftool_alias_remove(alias);
        return nullptr;
    }
    return alias->link;
}

void exiftool_alias_remove(exiftool_alias* alias) {
    if (alias->link[0]) unlink(alias->link);
    if (alias->dir[0]) rmdir(alias->dir);
    alias->dir[0] = 0;
    alias->link[0] = 0;
}

int copy_tags_from_source_into(const char* source, const char* dng, const char* shown) {
    fprintf(report_out(), "%-16s: copying EXIF from %s\n", shown, source);

    exiftool_alias alias;
    const char* literal = exiftool_literal_source(source, &alias);
    size_t source_size = (literal ? strlen(literal) : 0) + 3, dng_size = strlen(dng) + 3;
    char* source_arg = (char*)malloc(source_size);
    char* dng_arg = (char*)malloc(dng_size);
    int status = -1;
    if (literal && source_arg && dng_arg) {
        const char* argv[] = {"exiftool",
                              "-tagsFromFile",
                              exiftool_file_arg(literal, source_arg, source_size),
                              "-all:all",
                              "-xmp:subject=Twingain",
                              "-UniqueCameraModel<Model",
                              exiftool_file_arg(dng, dng_arg, dng_size),
                              "-overwrite_original",
                              "-q",
                              nullptr};
        status = exiftool_run(argv);
    }
    free(source_arg);
    free(dng_arg);
    if (literal) exiftool_alias_remove(&alias);
    if (status != 0) fprintf(report_out(), "**WARNING** exiftool couldn't update DNG tag data\n");
    return status == 0;
}

void copy_tags_from_source(const char* source, const char* dng) { copy_tags_from_source_into(source, dng, dng); }


int set_white_level(const char* dng, int level) {
    size_t dng_size = strlen(dng) + 3;
    char* dng_arg = (char*)malloc(dng_size);
    char level_arg[32];
    snprintf(level_arg, sizeof level_arg, "-WhiteLevel=%d", level);
    int status = -1;
    if (dng_arg) {
        const char* argv[] = {"exiftool", exiftool_file_arg(dng, dng_arg, dng_size), level_arg,
                              "-overwrite_original", "-q", nullptr};
        status = exiftool_run(argv);
    }
    free(dng_arg);
    if (status != 0) fprintf(report_out(), "**WARNING** exiftool couldn't update white level\n");
    return status == 0;
}

// The backup goes beside the DNG under a name made for it (never X.json,
// which may be the user's), or into the temporary folder when the DNG's
// folder spells an exiftool name pattern.
static int make_backup_file(const char* dng, char* backup, size_t backup_size) {
    const char* slash = strrchr(dng, '/');
    size_t dir_len = slash ? (size_t)(slash - dng) + 1 : 0;
    int n = snprintf(backup, backup_size, "%.*s.lumaweave-meta-XXXXXX.json", (int)dir_len, dng);
    if (n < 0 || (size_t)n >= backup_size || exiftool_name_is_pattern(backup))
        snprintf(backup, backup_size, "/tmp/lumaweave-meta-XXXXXX.json");
    int fd = mkstemps(backup, 5);
    if (fd < 0) {
        backup[0] = 0;
        return 0;
    }
    close(fd);
    return 1;
}

// exiftool applies a JSON backup only to the file named in its SourceFile,
// or to any file for "*": a backup taken from one DNG for another.
static int apply_to_any_file(const char* json_name) {
    FILE* f = fopen(json_name, "rb");
    if (!f) return 0;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array() || j.size() != 1 || !j[0].is_object()) return 0;
    j[0]["SourceFile"] = "*";
    std::string out = j.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    f = fopen(json_name, "wb");
    if (!f) return 0;
    int ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    if (fclose(f) != 0) ok = 0;
    return ok;
}

int dng_backup_metadata(const char* dng, char* backup, size_t backup_size, const char* beside) {
    fprintf(report_out(), "%-16s: backing up metadata\n", dng);
    size_t dng_size = strlen(dng) + 3;
    char* dng_arg = (char*)malloc(dng_size);
    int status = -1;
    if (dng_arg && make_backup_file(beside ? beside : dng, backup, backup_size)) {
        // The JSON exiftool prints; the same text "-w json" would write.
        const char* argv[] = {"exiftool",      "-j",          "-G",           "-q",
                              exiftool_file_arg(dng, dng_arg, dng_size),
                              "--EXIF:all",    "--File:all",  "--Exiftool:all",
                              "--MakerNotes:all", "--Composite:all", nullptr};
        status = exiftool_run_to_file(argv, backup);
        // exiftool prints nothing at all for a file it cannot read.
        struct stat st;
        if (status == 0 && (stat(backup, &st) != 0 || st.st_size == 0)) status = -1;
        if (status == 0 && beside && !apply_to_any_file(backup)) status = -1;
        if (status != 0) {
            unlink(backup);
            backup[0] = 0;
        }
    }
    free(dng_arg);
    if (status != 0) fprintf(report_out(), "%-16s: could not backup metadata\n", dng);
    return status == 0;
}

int dng_restore_metadata(const char* dng, const char* json) {
    fprintf(report_out(), "%-16s: restoring metadata\n", dng);
    size_t len = strlen(dng);
    char* json_arg = (char*)malloc(strlen(json) + 8);
    char* dng_arg = (char*)malloc(len + 3);
    int status = -1;
    if (json_arg && dng_arg) {
        snprintf(json_arg, strlen(json) + 8, "-json=%s", json);
        // exiftool reports success for a JSON file it cannot open, and the
        // metadata would silently stay lost: a missing backup is a failure.
        if (json[0] && access(json, R_OK) == 0) {
            // exiftool keeps the file as it was before the edit under
            // "<name>_original"; that copy is ours to remove, unless a file of
            // that name was there before.
            char* kept = (char*)malloc(len + 10);
            int kept_existed = 1;
            if (kept) {
                snprintf(kept, len + 10, "%s_original", dng);
                kept_existed = access(kept, F_OK) == 0;
            }
            const char* argv[] = {"exiftool", json_arg, exiftool_file_arg(dng, dng_arg, len + 3), "-q", nullptr};
            status = exiftool_run(argv);
            if (status == 0 && kept && !kept_existed) unlink(kept);
            free(kept);
        }
        if (status == 0) unlink(json);
    }
    if (status != 0) {
        fprintf(report_out(), "%-16s: could not restore metadata\n", dng);
        if (json[0] && access(json, F_OK) == 0) fprintf(report_out(), "%-16s: the metadata is kept in %s\n", dng, json);
    }
    free(json_arg);
    free(dng_arg);
    return status == 0;
}
