/*
 * Takes an exclusive whole-file lock in a single attempt: the file is opened or created, then
 * locked, and the open handle is handed out as the lock itself. A lock held elsewhere is an
 * ordinary result, not an error.
 */
#include "base/file_lock.hpp"

#include "base/file.hpp"

namespace zorl::base::file_lock {

std::expected<LockAttempt, Win32Error> try_lock_file(const std::filesystem::path& path) {
    if (path.has_relative_path() && !path.parent_path().empty()) {
        if (auto made = create_folders(path.parent_path()); !made)
            return std::unexpected(made.error());
    }
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(Win32Error::last());
    OVERLAPPED whole{};
    if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF,
                     0xFFFFFFFF, &whole))
        return LockAttempt{Locked{std::move(file)}};
    // Read before the handle closes, as closing it may overwrite the thread's last error.
    const Win32Error err = Win32Error::last();
    file.reset();
    if (err.code == ERROR_LOCK_VIOLATION) return LockAttempt{WouldBlock{}};
    return std::unexpected(err);
}

}  // namespace zorl::base::file_lock
