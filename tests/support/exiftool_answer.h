// One exiftool run through the bridge's reader (the long-lived exiftool or a
// run of its own, as the bridge chooses), for the keeper tests.
#pragma once
#include <string>
#include <vector>

struct answer {
    std::string out;
    int status = -100;  // -100: the run could not be started
};

answer read_run(const std::vector<std::string>& args);
