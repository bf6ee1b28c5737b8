// Small data files of the tests, kept under tests/data in the source tree.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorl::test {

// The bytes of tests/data/<relative>; throws when the file cannot be read, which fails the
// test that asked for it.
inline std::string read_test_data(std::string_view relative) {
    const std::string path = std::string(ZORL_TEST_DATA_DIR) + "/" + std::string(relative);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read test data " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zorl::test
