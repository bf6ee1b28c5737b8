#include "base/file.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <functional>
#include <mutex>
#include <vector>

#include "base/dir_handle.hpp"
#include "base/text.hpp"
#include "base/win.hpp"

namespace zorl::base {

namespace fs = std::filesystem;

fs::path temp_file_name(const fs::path& target, std::string_view fallback, std::uint64_t random) {
    std::string name = ".";
    const std::wstring leaf = target.filename().native();
    if (leaf.empty())
        name += fallback;
    else
        name += narrow(leaf);
    name += ".tmp-";
    static constexpr char digits[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) name += digits[(random >> shift) & 0xF];
    return fs::path(widen(name));
}

std::expected<void, Win32Error> write_all(void* file, std::string_view bytes) {
    constexpr std::size_t chunk = 1u << 30;
    while (!bytes.empty()) {
        const DWORD want = static_cast<DWORD>(bytes.size() < chunk ? bytes.size() : chunk);
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), want, &written, nullptr))
            return std::unexpected(Win32Error::last());
        if (written == 0) return std::unexpected(Win32Error{ERROR_WRITE_FAULT});
        bytes.remove_prefix(written);
    }
    return {};
}

std::expected<std::uint64_t, Win32Error> copy_bytes(void* from, void* to, std::uint64_t limit) {
    std::vector<char> buffer(65536);
    std::uint64_t copied = 0;
    while (copied < limit) {
        const auto want =
            static_cast<DWORD>(std::min<std::uint64_t>(limit - copied, buffer.size()));
        DWORD got = 0;
        if (!::ReadFile(from, buffer.data(), want, &got, nullptr))
            return std::unexpected(Win32Error::last());
        if (got == 0) break;
        if (auto w = write_all(to, std::string_view(buffer.data(), got)); !w)
            return std::unexpected(w.error());
        copied += got;
    }
    return copied;
}

namespace {

std::expected<void, Win32Error> write_temp(HANDLE file, std::string_view bytes) {
    if (auto r = write_all(file, bytes); !r) return r;
    if (!::FlushFileBuffers(file)) return std::unexpected(Win32Error::last());
    return {};
}

// Keeps this process's own readers of a file and the rename over that file apart. A file
// that is open cannot be renamed over with MoveFileExW, whatever sharing its reader chose
// (and wine knows no other rename), so the rename waits until the reads of that file that
// have begun are done, and reads that want to begin wait for the rename. Writers go first,
// so readers looping back to back cannot hold a rename off. Files map to one of a few
// gates by their path; two files sharing a gate only wait for each other a little longer.
class ReadGate {
  public:
    void enter_read() {
        std::unique_lock held(lock_);
        changed_.wait(held, [&] { return !renaming_ && waiting_renames_ == 0; });
        ++readers_;
    }
    void leave_read() {
        std::lock_guard held(lock_);
        if (--readers_ == 0) changed_.notify_all();
    }
    void enter_rename() {
        std::unique_lock held(lock_);
        ++waiting_renames_;
        changed_.wait(held, [&] { return !renaming_ && readers_ == 0; });
        --waiting_renames_;
        renaming_ = true;
    }
    void leave_rename() {
        std::lock_guard held(lock_);
        renaming_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int readers_ = 0;
    int waiting_renames_ = 0;
    bool renaming_ = false;
};

ReadGate& gate_of(const fs::path& path) {
    static std::array<ReadGate, 32> gates;
    // File names on Windows ignore case; an absolute path where one can be formed.
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    std::wstring key = (ec ? path : full).lexically_normal().native();
    for (wchar_t& c : key) c = static_cast<wchar_t>(std::towlower(c));
    return gates[std::hash<std::wstring>{}(key) % gates.size()];
}

// The headers name these only for newer targets than ours.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;

// Renames the open temporary file over `target` with POSIX semantics (Windows 10 and
// later, on NTFS): the name changes at once even while readers that share deletion have
// the old file open; they go on reading the old content. False where the system or the
// file system has no such rename (wine answers ERROR_INVALID_PARAMETER) or it fails.
bool rename_over_open_readers(HANDLE temp, const fs::path& target) {
    std::error_code ec;
    const fs::path full = fs::absolute(target, ec);
    if (ec) return false;
    const std::wstring& name = full.native();
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = rename_replace_if_exists | rename_posix_semantics;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, name.data(), name_bytes);
    if (!::SetFileInformationByHandle(temp, file_rename_info_ex, info,
                                      static_cast<DWORD>(buffer.size())))
        return false;
    // The content is on the disk already; this only hurries the new name after it.
    ::FlushFileBuffers(temp);
    return true;
}

}  // namespace

std::expected<void, Win32Error> replace_file(const fs::path& target, std::string_view bytes,
                                             const fs::path& temp_name, TempOpen open) {
    const fs::path temp = target.parent_path() / temp_name;
    const DWORD disposition = open == TempOpen::create_new ? CREATE_NEW : CREATE_ALWAYS;
    FileHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        // Nothing of ours to delete: the name is either free or another writer's file.
        return std::unexpected(Win32Error::last());
    }

    std::expected<void, Win32Error> result = write_temp(file.get(), bytes);
    bool renamed = false;
    if (result) {
        ReadGate& gate = gate_of(target);
        gate.enter_rename();
        // Where the POSIX rename is not there (older systems, other file systems, wine),
        // the classic rename by name, which fails while any handle to the target is open.
        renamed = rename_over_open_readers(file.get(), target);
        const HANDLE raw = file.release();
        if (!::CloseHandle(raw) && !renamed) result = std::unexpected(Win32Error::last());
        if (result && !renamed &&
            !::MoveFileExW(temp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            result = std::unexpected(Win32Error::last());
        gate.leave_rename();
    } else {
        file.reset();
    }
    if (!result) ::DeleteFileW(temp.c_str());
    return result;
}

std::expected<std::string, Win32Error> read_file(const fs::path& path) {
    ReadGate& gate = gate_of(path);
    gate.enter_read();
    const struct Leave {
        ReadGate& gate;
        ~Leave() { gate.leave_read(); }
    } leave{gate};
    FileHandle file(::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return std::unexpected(Win32Error::last());

    std::string out;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
        static_cast<unsigned long long>(size.QuadPart) < out.max_size())
        out.reserve(static_cast<std::size_t>(size.QuadPart));

    // Read until the end, whatever the size said: the file may grow or shrink meanwhile.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                        nullptr))
            return std::unexpected(Win32Error::last());
        if (got == 0) break;
        out.append(buffer.data(), got);
    }
    return out;
}

bool is_not_found(const Win32Error& err) {
    return err.code == ERROR_FILE_NOT_FOUND || err.code == ERROR_PATH_NOT_FOUND;
}

std::string path_to_utf8(const fs::path& p) { return narrow(p.native()); }

fs::path path_from_utf8(std::string_view utf8) { return fs::path(widen(utf8)); }

std::expected<fs::path, Win32Error> current_exe_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::unexpected(Win32Error::last());
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(std::move(buffer));
        }
        // Truncated: try again with more room (long paths reach 32,767 characters).
        if (buffer.size() >= 32768) return std::unexpected(Win32Error{ERROR_INSUFFICIENT_BUFFER});
        buffer.resize(buffer.size() * 2);
    }
}

std::expected<void, Win32Error> create_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return {};
    Win32Error err = Win32Error::last();
    if (err.code == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return {};
        return std::unexpected(err);
    }
    if (err.code != ERROR_PATH_NOT_FOUND) return std::unexpected(err);
    const std::filesystem::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return std::unexpected(err);
    if (auto made = create_folders(parent); !made) return made;
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return {};
    err = Win32Error::last();
    if (err.code == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = ::GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return {};
    }
    return std::unexpected(err);
}

std::expected<void, Win32Error> remove_tree(const std::filesystem::path& path) {
    // The entry itself, a link as the link: nothing below it is reached by its path again.
    auto entry = open_no_follow(path, DELETE | FILE_READ_ATTRIBUTES);
    if (!entry) {
        if (is_not_found(entry.error())) return {};
        return std::unexpected(entry.error());
    }
    return remove_tree_at(entry->get());
}

}  // namespace zorl::base
