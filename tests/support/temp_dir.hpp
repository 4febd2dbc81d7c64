/*
 * Gives a test its own directory under the system's temporary folder, created on construction and
 * deleted with its contents on destruction.
 */
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace mirrovane::testing {

// A fresh empty folder for one test, removed afterwards.
struct TempDir {
    std::filesystem::path path;

    TempDir() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "test";
        // Parameterized tests have slashes in their names, which would turn one folder into nested
        // ones.
        for (char& c : name)
            if (c == '/') c = '_';
        path = std::filesystem::temp_directory_path() /
               ("mirrovane-" + name + "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        // The overload taking an error_code reports a failed removal instead of throwing out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace mirrovane::testing
