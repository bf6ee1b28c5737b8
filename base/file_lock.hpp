// Exclusive file locks taken without waiting: the lock lasts while its handle stays open,
// and ends with the process that holds it.
#pragma once

#include <expected>
#include <filesystem>
#include <variant>

#include "base/win.hpp"
#include "base/win_error.hpp"

namespace zorl::base::file_lock {

// A lock taken: the open handle holds it until it is closed.
struct Locked {
    FileHandle handle;
};
// The lock is held through another handle (of this process or another one).
struct WouldBlock {};
using LockAttempt = std::variant<Locked, WouldBlock>;

// Takes an exclusive lock on the whole of `path` without waiting: the parent folder is
// created, the file opened (created when missing, never truncated, shared for read,
// write and delete) and locked with LockFileEx. The lock lasts until the handle closes.
std::expected<LockAttempt, Win32Error> try_lock_file(const std::filesystem::path& path);

}  // namespace zorl::base::file_lock
