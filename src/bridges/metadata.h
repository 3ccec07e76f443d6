// Metadata of the output DNG through exiftool: copying the input's tags,
// rewriting the white level, and saving/restoring the user-level metadata of
// a DNG that is rebuilt from its embedded original.
//
// None of these stops the run: a failing exiftool prints a warning and the
// DNG stays as it was.
#pragma once
#include <cstddef>
#include <string>

// Copies every tag of the input raw file source into the finished DNG dng,
// adds the "Twingain" keyword and sets UniqueCameraModel from Model.
void copy_tags_from_source(const char* source, const char* dng);
// As copy_tags_from_source into the file dng, with shown as the name in the
// report (dng may be a temporary file that becomes shown). 1 on success.
int copy_tags_from_source_into(const char* source, const char* dng, const char* shown);

// The same copy made ahead of its turn (beside the stages, into a DNG
// written in two phases), through the kept exiftool only; its report lines
// go to report_out() as usual, for the caller to hold, and what exiftool
// says on standard error is kept in the record.
struct metadata_copy_record {
    int taken;           // 0: the keeper could not take it and nothing ran
    int status;          // exiftool's exit status
    std::string errors;  // what it wrote on standard error
};
void copy_tags_from_source_ahead(const char* source, const char* dng, const char* shown, metadata_copy_record* r);
// In the copy's turn: prints the held lines, the errors and the warning of a
// failed copy, as copy_tags_from_source_into would have. 1 when it worked.
int copy_tags_from_source_replay(const metadata_copy_record* r, const char* lines, size_t size);

// Rewrites the WhiteLevel tag of an existing DNG in place. 1 on success.
int set_white_level(const char* dng, int level);

// Saves the user-level metadata of dng (everything but the EXIF, File,
// ExifTool, MakerNotes and Composite groups) as JSON into a new file of its
// own beside it (".lumaweave-meta-XXXXXX.json"; a user's X.json is never
// touched), whose name goes into backup. 1 on success; on failure nothing is
// left behind and backup is empty. With beside, the backup file is made
// beside that name instead (a DNG rebuilt into an output folder).
int dng_backup_metadata(const char* dng, char* backup, size_t backup_size, const char* beside = nullptr);

// Writes the backup json back into dng and deletes it. On failure the backup
// is kept and its name printed, so that it can be applied by hand. 1 on
// success.
int dng_restore_metadata(const char* dng, const char* json);
// Writes the backup json into dng (which may be a new file that is to take
// the name shown) and keeps the backup. 1 on success.
int dng_restore_metadata_into(const char* dng, const char* shown, const char* json);

// ---- Shared by the exiftool bridges ---------------------------------------
//
// exiftool reads some file names as more than a name, even from an argument
// list: a standalone argument that starts with '-' is an option ("-" alone is
// standard input), "@" after -tagsFromFile is the target file itself, and the
// name after -tagsFromFile or "-TAG<=" is a pattern in which %d, %f, %e ...
// stand for parts of the target's name. These helpers give every name a
// spelling that exiftool takes literally and that still names the same file.

// Spelling of name for a standalone exiftool argument: "./" in front of a
// name that starts with '-' or is "@", the name itself otherwise. Returns
// out, or null when it does not fit into out_size bytes.
const char* exiftool_file_arg(const char* name, char* out, size_t out_size);

// 1 when exiftool would expand name as a file-name pattern (it contains a
// '%' code such as %d, %-2f or %3:e).
int exiftool_name_is_pattern(const char* name);

// A private symbolic link that stands in for a file whose name exiftool
// would expand.
struct exiftool_alias {
    char dir[64];    // private folder holding the link, empty when unused
    char link[128];  // the link's name
};

// Name under which exiftool reads the file name literally after
// -tagsFromFile or "-TAG<=": name itself when it holds no pattern code, else
// the name of a link to it made in a private folder (removed again by
// exiftool_alias_remove). Returns null when no such link could be made (for
// example because the file does not exist).
const char* exiftool_literal_source(const char* name, exiftool_alias* alias);
void exiftool_alias_remove(exiftool_alias* alias);
