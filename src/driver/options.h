// The option table that drives parsing, the usage text and the "Active
// options:" listing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/options.h"

struct option_entry {
    size_t field;      // offset in options_record of the int32 field, or of
                       // the first of consecutive 32-bit slots
    int32_t value;     // stored value, or parameter count for patterns
    const char* text;  // option text or scanning pattern ("%d" / "%f" only)
    const char* help;  // null: hidden option
    int32_t given;     // set once a pattern option was parsed
};

struct option_group {
    const char* name;
    option_entry* entries; // ended by an entry without text
};

extern option_group options[]; // ended by a group without name

struct module_info_entry {
    const char* key;
    const char* value;
};
extern const module_info_entry module_info[]; // ended by a pair without key

// Value of "Last update" from the module-information block.
const char* module_last_update();

// Applies every argument starting with '-' to *out (normally a default
// record) and clears the "given" flags first; exits with status 1 on an
// error. Only the parser and tests write a record.
void parse_options(int argc, char** argv, options_record* out);

void print_usage(const char* program_name);
// The usage text from its "Command-line usage:" line on (also --help).
void print_option_help(const char* program_name);
// The help lines of the options in effect in o (pattern options: when given
// in the last parse).
void print_active_options(const options_record* o);

// 0 when o's --soft-film is sound (a finite lift of at most soft_film_max_ev
// EV; 0 and below mean no curve); otherwise 1 after a one-line message.
int validate_soft_film(const options_record* o);

// Beyond the 14-bit data's own range the first level above black would land
// past the middle of the output range: the frame posterises.
constexpr float soft_film_max_ev = 14.0f;
