#include <cstdio>

#include "driver/options.h"
#include "raw/raw.h"

int main(int argc, char** argv) {
    printf("lumaweave: a post processing tool for Twingain images\n\n");
    printf("Last update: %s\n", module_last_update());
    fast_randn_init();
    if (argc < 2) {
        print_usage(argv[0]);
        return 0;
    }
    parse_options(argc, argv);
    print_active_options();
    return 0;
}
