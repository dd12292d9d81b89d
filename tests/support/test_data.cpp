/*
 * Finds and reads the files a test works on; read_test_data joins the folder and the name, then
 * reads through read_file_bytes.
 */
#include "tests/support/test_data.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace test_support {

std::string test_data_dir(const char* variable, const char* fallback) {
  const char* dir = std::getenv(variable);
  return dir != nullptr ? dir : fallback;
}

std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> read_test_data(const std::string& name) {
  const std::string path = test_data_dir() + "/" + name;
  // An empty result cannot tell a missing file from an empty one, so opening is checked
  // separately.
  std::ifstream probe(path, std::ios::binary);
  EXPECT_TRUE(probe.good()) << "missing test data " << path;
  return read_file_bytes(path);
}

}  // namespace test_support
