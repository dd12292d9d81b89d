// Reading what a test works on: the files its build step made (in the folder that the test's
// environment names) and any other file by its path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// The folder that the environment variable `variable` names, or `fallback` when it is unset.
// ovrel_unit_test sets OVREL_TEST_DATA to the test's build folder.
std::string test_data_dir(const char* variable = "OVREL_TEST_DATA", const char* fallback = ".");

// The whole file; empty when it cannot be read.
std::vector<uint8_t> read_file_bytes(const std::string& path);

// read_file_bytes of `name` in test_data_dir(); a missing file fails the current test.
std::vector<uint8_t> read_test_data(const std::string& name);

}  // namespace test_support
