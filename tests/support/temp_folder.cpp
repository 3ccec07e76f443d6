/*
 * Moves the process into a fresh temporary folder and back, for a scope or around each test; the
 * current folder is process-wide, so uses must nest.
 */
#include "support/temp_folder.h"

#include <unistd.h>

#include "support/test_support.h"

static std::string current_folder() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}

scoped_temp_cwd::scoped_temp_cwd(const std::string& tag) : old_cwd(current_folder()) {
    EXPECT_FALSE(old_cwd.empty()) << "getcwd";
    dir = make_temp_dir(tag);
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
}

scoped_temp_cwd::~scoped_temp_cwd() {
    if (old_cwd.empty() || chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "chdir back to " << old_cwd;
}

// A fatal failure here makes gtest skip the test body, so it cannot write into the previous
// folder; TearDown still runs.
void temp_folder_test::SetUp() {
    old_cwd = current_folder();
    ASSERT_FALSE(old_cwd.empty()) << "getcwd";
    dir = make_temp_dir(tag_);
    ASSERT_EQ(chdir(dir.c_str()), 0) << dir;
}

void temp_folder_test::TearDown() {
    if (old_cwd.empty() || chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "chdir back to " << old_cwd;
}
