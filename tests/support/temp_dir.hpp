// A temporary folder for one test, removed with everything in it.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/file.hpp"
#include "base/random.hpp"

namespace zorl::testing {

class TempDir {
  public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() /
                (L"zorl-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++n_) + L"-" + std::to_wstring(zorl::base::random_u32()));
        std::filesystem::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { (void)zorl::base::remove_tree(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    static inline std::atomic<int> n_ = 0;
    std::filesystem::path path_;
};

}  // namespace zorl::testing
