// A temporary folder for one test, removed with everything in it, and files written into it.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/win.hpp"

namespace zorl::test {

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

    // Writes the bytes to a file of that name in the folder and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view bytes) const {
        const auto p = path_ / zorl::base::path_from_utf8(name);
        zorl::base::FileHandle f(::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (f)
            ::WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        return p;
    }

  private:
    static inline std::atomic<int> n_ = 0;
    std::filesystem::path path_;
};

}  // namespace zorl::test
