// Where the stand-in programs of tests/fixtures are: next to the test program.
#pragma once

#include <filesystem>

#include "base/file.hpp"

namespace zorl::test {

// The full path of the program `exe` beside the running test program (the bare name when
// the test program's own path cannot be found).
inline std::filesystem::path fixture_path(const wchar_t* exe) {
    auto self = zorl::base::current_exe_path();
    return self ? self->parent_path() / exe : std::filesystem::path(exe);
}

}  // namespace zorl::test
