#include "base/file.hpp"

#include <windows.h>

#include <vector>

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

namespace {

std::expected<void, Win32Error> write_temp(HANDLE file, std::string_view bytes) {
    if (auto r = write_all(file, bytes); !r) return r;
    if (!::FlushFileBuffers(file)) return std::unexpected(Win32Error::last());
    return {};
}

}  // namespace

std::expected<void, Win32Error> replace_file(const fs::path& target, std::string_view bytes,
                                             const fs::path& temp_name, TempOpen open) {
    const fs::path temp = target.parent_path() / temp_name;
    const DWORD disposition = open == TempOpen::create_new ? CREATE_NEW : CREATE_ALWAYS;
    FileHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        // Nothing of ours to delete: the name is either free or another writer's file.
        return std::unexpected(Win32Error::last());
    }

    std::expected<void, Win32Error> result = write_temp(file.get(), bytes);
    const HANDLE raw = file.release();
    if (!::CloseHandle(raw) && result) result = std::unexpected(Win32Error::last());
    if (result && !::MoveFileExW(temp.c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        result = std::unexpected(Win32Error::last());
    if (!result) ::DeleteFileW(temp.c_str());
    return result;
}

std::expected<std::string, Win32Error> read_file(const fs::path& path) {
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
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const Win32Error err = Win32Error::last();
        if (is_not_found(err)) return {};
        return std::unexpected(err);
    }
    // A read-only entry cannot be deleted until the flag is gone.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    // A link to a folder (junction or symbolic link) is removed itself, never followed.
    const bool folder =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (folder) {
        WIN32_FIND_DATAW entry;
        const std::wstring pattern = (path / L"*").wstring();
        HANDLE find = ::FindFirstFileW(pattern.c_str(), &entry);
        if (find == INVALID_HANDLE_VALUE) {
            const Win32Error err = Win32Error::last();
            if (err.code != ERROR_FILE_NOT_FOUND) return std::unexpected(err);
        } else {
            std::expected<void, Win32Error> result;
            do {
                const std::wstring_view name = entry.cFileName;
                if (name == L"." || name == L"..") continue;
                result = remove_tree(path / name);
            } while (result && ::FindNextFileW(find, &entry));
            ::FindClose(find);
            if (!result) return result;
        }
        if (::RemoveDirectoryW(path.c_str())) return {};
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str())
                                                       : ::DeleteFileW(path.c_str())) {
        return {};
    }
    const Win32Error err = Win32Error::last();
    if (is_not_found(err)) return {};
    return std::unexpected(err);
}

}  // namespace zorl::base
