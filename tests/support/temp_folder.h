// A fresh temporary folder as the current folder, for tests of code that
// writes into the current folder (diagnostic images, batch outputs); the
// previous current folder comes back afterwards. The folder itself goes
// when the test program ends, as every test folder does (make_temp_dir).
#pragma once
#include <gtest/gtest.h>

#include <string>

// For the length of a scope.
struct scoped_temp_cwd {
    std::string dir, old_cwd;
    explicit scoped_temp_cwd(const std::string& tag = "lw");
    ~scoped_temp_cwd();
    scoped_temp_cwd(const scoped_temp_cwd&) = delete;
    scoped_temp_cwd& operator=(const scoped_temp_cwd&) = delete;
};

// For each test of a fixture; a fixture's own SetUp and TearDown call these
// first and last.
class temp_folder_test : public ::testing::Test {
protected:
    explicit temp_folder_test(const std::string& tag = "lw") : tag_(tag) {}
    void SetUp() override;
    void TearDown() override;
    std::string dir, old_cwd;

private:
    std::string tag_;
};
