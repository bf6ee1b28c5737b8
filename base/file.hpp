// Whole-file reads and the atomic replace of a file, with Win32 errors as values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/win_error.hpp"

namespace zorl::base {

// How the temporary file of an atomic replace is opened.
enum class TempOpen {
    create_new,          // fails when a file of that name already exists
    create_or_truncate,  // an existing file of that name is truncated and reused
};

// The temporary name used beside `target`: "." + the target's file name (as UTF-8,
// invalid sequences replaced; `fallback` when the target has no file name) + ".tmp-"
// + `random` as 16 lowercase hexadecimal digits, zero-padded.
// temp_file_name("C:\\d\\profiles.json", "file", 0xab) == ".profiles.json.tmp-00000000000000ab"
std::filesystem::path temp_file_name(const std::filesystem::path& target, std::string_view fallback,
                                     std::uint64_t random);

// Replaces `target` with `bytes` so that a reader sees the old content or the new one,
// never a part: the bytes go into the file `temp_name` in the target's folder (the
// current folder when the target has no parent), which is flushed to the disk
// (FlushFileBuffers) and renamed over the target. The rename uses POSIX semantics where
// the system has them (Windows 10 and later on NTFS), which replace the target even while
// other programs read it with delete sharing; elsewhere (and under wine) MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, which fails with access denied
// while any handle to the target is open. Either way the rename waits for this process's
// own read_file calls on the target that have begun, and holds new ones back until it
// is done, so this process's readers never make it fail. The target's folder must exist.
// On any failure the temporary file is deleted (when this call created or opened it)
// and the first failure is returned; the target keeps its old content.
std::expected<void, Win32Error> replace_file(const std::filesystem::path& target,
                                             std::string_view bytes,
                                             const std::filesystem::path& temp_name, TempOpen open);

// Writes all of `bytes` to the open file (a HANDLE), in pieces of at most 1 GiB; a write that
// takes no byte fails with ERROR_WRITE_FAULT.
std::expected<void, Win32Error> write_all(void* file, std::string_view bytes);

// Copies the open file `from` (a HANDLE), from where it stands, to the open file `to`, until
// the end of `from` or `limit` bytes, whichever comes first; the number of bytes copied.
std::expected<std::uint64_t, Win32Error> copy_bytes(void* from, void* to,
                                                    std::uint64_t limit = UINT64_MAX);

// The whole file as bytes, read until its end. The file is opened with read, write and
// delete sharing, so the reader holds nothing against other programs; a replace_file of
// the same file in this process waits until the read is done (see replace_file). Every
// file the programs read goes through here.
std::expected<std::string, Win32Error> read_file(const std::filesystem::path& path);

// Creates the folder and every missing parent; a folder already there (or an empty path,
// the current folder) is success, a file in its place fails with ERROR_ALREADY_EXISTS.
std::expected<void, Win32Error> create_folders(const std::filesystem::path& folder);

// Deletes the folder with everything in it (a file: the file; a link: the link, never what it
// leads to); a missing path is success. Everything below the path is reached through handles
// (remove_tree_at in base/dir_handle): a link that appears in the tree while it is walked is
// deleted as the link and never followed. One pass, depth first: an entry that cannot be
// deleted (a file another program holds open without delete sharing) ends it with that
// entry's error, the rest stays.
std::expected<void, Win32Error> remove_tree(const std::filesystem::path& path);

// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
bool is_not_found(const Win32Error& err);

// Paths as UTF-8 text (unpaired surrogates become U+FFFD) and back.
std::string path_to_utf8(const std::filesystem::path& p);
std::filesystem::path path_from_utf8(std::string_view utf8);

// The full path of this process's executable (GetModuleFileNameW).
std::expected<std::filesystem::path, Win32Error> current_exe_path();

}  // namespace zorl::base
