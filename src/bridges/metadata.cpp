// Metadata of the output DNG through exiftool.
//
// Every run gets an argument list (never a shell) and is judged by its exit
// status only. A failure prints its warning and the conversion goes on.
#include "bridges/metadata.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bridges/exiftool_run.h"
#include "core/report.h"
#include "core/run_files.h"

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

// Runs the copy's exiftool command through run; -1 when its arguments
// could not be made.
template <typename Run> static int run_copy_command(const char* source, const char* dng, Run run) {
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
        status = run(argv);
    }
    free(source_arg);
    free(dng_arg);
    if (literal) exiftool_alias_remove(&alias);
    return status;
}

static const char copy_warning[] = "**WARNING** exiftool couldn't update DNG tag data\n";

int copy_tags_from_source_into(const char* source, const char* dng, const char* shown) {
    fprintf(report_out(), "%-16s: copying EXIF from %s\n", shown, source);
    int status = run_copy_command(source, dng, [](const char* const* argv) { return exiftool_run(argv); });
    if (status != 0) fputs(copy_warning, report_out());
    return status == 0;
}

void copy_tags_from_source_ahead(const char* source, const char* dng, const char* shown, metadata_copy_record* r) {
    r->taken = 0;
    r->status = -1;
    r->errors.clear();
    fprintf(report_out(), "%-16s: copying EXIF from %s\n", shown, source);
    r->status = run_copy_command(source, dng, [r](const char* const* argv) {
        int status = -1;
        r->taken = exiftool_run_kept(argv, &status, &r->errors);
        return status;
    });
}

int copy_tags_from_source_replay(const metadata_copy_record* r, const char* lines, size_t size) {
    fwrite(lines, 1, size, report_out());
    fflush(report_out());
    exiftool_write_errors(r->errors);
    if (r->status != 0) fputs(copy_warning, report_out());
    return r->status == 0;
}

void copy_tags_from_source(const char* source, const char* dng) { copy_tags_from_source_into(source, dng, dng); }


int set_white_level(const char* dng, int level) {
    size_t dng_size = strlen(dng) + 3;
    char* dng_arg = (char*)malloc(dng_size);
    char level_arg[32];
    snprintf(level_arg, sizeof level_arg, "-WhiteLevel=%d", level);
    int status = -1;
    // What exiftool writes beside the finished DNG goes with a stopped run.
    std::string leftover = std::string(dng) + "_exiftool_tmp";
    int listed = access(leftover.c_str(), F_OK) != 0;
    if (listed) run_temp_adopt(leftover.c_str());
    if (dng_arg) {
        const char* argv[] = {"exiftool", exiftool_file_arg(dng, dng_arg, dng_size), level_arg,
                              "-overwrite_original", "-q", nullptr};
        status = exiftool_run(argv);
    }
    if (listed) run_temp_forget(leftover.c_str());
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
    // Listed from its creation: a stopped run removes it (the DNG it was
    // taken from is still whole, or already the complete new one).
    std::string name = backup;
    if (!run_temp_make(&name, 5)) {
        backup[0] = 0;
        return 0;
    }
    snprintf(backup, backup_size, "%s", name.c_str());
    return 1;
}

static int make_backup_apply_anywhere(const char* json);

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
        if (status == 0 && !make_backup_apply_anywhere(backup)) status = -1;
        if (status != 0) {
            unlink(backup);
            run_temp_forget(backup);
            backup[0] = 0;
        }
    }
    free(dng_arg);
    if (status != 0) fprintf(report_out(), "%-16s: could not backup metadata\n", dng);
    return status == 0;
}

// exiftool applies a JSON entry only to the file its SourceFile names, and
// says nothing in its status when none matches: the backup's entry is made
// to apply to whichever file it is written into ("*"), so that it can be
// restored into the new file before that takes the DNG's name.
static int make_backup_apply_anywhere(const char* json) {
    FILE* f = fopen(json, "rb");
    if (!f) return 0;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    const std::string key = "\"SourceFile\": \"";
    size_t at = text.find(key);
    if (at == std::string::npos) return 0;
    size_t start = at + key.size(), end = start;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return 0;
    text = text.substr(0, start) + "*" + text.substr(end);
    f = fopen(json, "wb");
    if (!f) return 0;
    int ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fclose(f) == 0 && ok;
    return ok;
}

int dng_restore_metadata_into(const char* dng, const char* shown, const char* json) {
    fprintf(report_out(), "%-16s: restoring metadata\n", shown);
    size_t len = strlen(dng);
    char* json_arg = (char*)malloc(strlen(json) + 8);
    char* dng_arg = (char*)malloc(len + 3);
    int status = -1;
    if (json_arg && dng_arg) {
        snprintf(json_arg, strlen(json) + 8, "-json=%s", json);
        // exiftool reports success for a JSON file it cannot open, and the
        // metadata would silently stay lost: a missing backup is a failure.
        if (json[0] && access(json, R_OK) == 0) {
            const char* argv[] = {"exiftool", json_arg, exiftool_file_arg(dng, dng_arg, len + 3),
                                  "-overwrite_original", "-q", nullptr};
            status = exiftool_run(argv);
        }
    }
    if (status != 0) {
        fprintf(report_out(), "%-16s: could not restore metadata\n", shown);
        if (json[0] && access(json, F_OK) == 0)
            fprintf(report_out(), "%-16s: the metadata is kept in %s\n", shown, json);
    }
    free(json_arg);
    free(dng_arg);
    return status == 0;
}

int dng_restore_metadata(const char* dng, const char* json) {
    if (!dng_restore_metadata_into(dng, dng, json)) return 0;
    unlink(json);
    return 1;
}
