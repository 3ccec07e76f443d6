// --help, -h and --version. They stand outside the option table: the table
// drives the conversion settings, these only answer and end the run.
#include "driver/help.h"

#include <cstdio>
#include <cstring>

#include "driver/arguments.h"
#include "driver/options.h"
#include "lumaweave_version.h"

int answer_help_or_version(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        // Past "--" every word is a file name; the word after -o a folder.
        if (!strcmp(argv[i], "--")) break;
        if (!strcmp(argv[i], "-o")) {
            i++;
            continue;
        }
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            print_option_help(argv[0]);
            print_batch_option_help();
            printf("Information:\n");
            printf("%-16s: %s\n", "--help, -h", "print this text and exit");
            printf("%-16s: %s\n", "--version", "print the program's version and exit");
            printf("\nThe manual page lumaweave(1) explains every report line, the output names,\n"
                   "the environment variables and the exit statuses.\n");
            return 1;
        }
        if (!strcmp(argv[i], "--version")) {
            printf("lumaweave %s\n", lumaweave_version_text);
            return 1;
        }
    }
    return 0;
}
