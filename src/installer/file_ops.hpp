// The installer's file helpers: known folders, the same-location test, the replacement of the
// service executable, the runtime copy, and deletion now or at the next reboot.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/dir_handle.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"
#include "src/service/acl.hpp"

namespace zorl_cli::install {

// SHGetKnownFolderPath; error "读取系统目录失败（HRESULT 0x…）".
std::expected<std::filesystem::path, std::string> known_folder(const KNOWNFOLDERID& id);

// Whether the two paths name the same place: their canonical forms compared part by part,
// or, when either cannot be resolved, each one equal to or inside the other.
bool same_location(const std::filesystem::path& a, const std::filesystem::path& b);

// Opens a file for reading so that nobody can write, replace or rename it while the handle is
// open: what is read through it later is what was there when it was opened.
std::expected<zorl::base::FileHandle, zorl::base::Win32Error> open_held(
    const std::filesystem::path& file);

// Copies `source` to "<target>.new" beside the target and renames it over the target,
// retrying for about 5 s while the target is in use.
std::expected<void, std::string> copy_into_place(const std::filesystem::path& source,
                                                 const std::filesystem::path& target);
// The same from a file held open by open_held, read from its start.
std::expected<void, std::string> copy_into_place(HANDLE source,
                                                 const std::filesystem::path& target);

// Copies sing-box.exe and wintun.dll from `source` into `target` (created when missing),
// after checking that both are there. The source folder is refused when it is a reparse point;
// each file is opened once relative to it, never through a link, refused as a link or with a
// second name (a hard link), held against writes, replacement and renames, and copied from
// that handle. What each handle told is judged by runtime_folder_refusal and
// runtime_file_refusal.
std::expected<void, std::string> deploy_runtime(const std::filesystem::path& source,
                                                const std::filesystem::path& target);
// The same from the source folder held open (`source` names it in the texts).
std::expected<void, std::string> deploy_runtime(HANDLE source_folder,
                                                const std::filesystem::path& source,
                                                const std::filesystem::path& target);

// Why the package's runtime folder `source` is not copied from, judged on what its handle told
// (attributes and reparse tag): it is a reparse point. None when it may be used.
std::optional<std::string> runtime_folder_refusal(const zorl::base::EntryInfo& folder,
                                                  const std::filesystem::path& source);
// Why the runtime file `path` is not copied, judged on what its handle told (attributes and
// reparse tag, number of names): it is a reparse point, or it has a further name elsewhere.
// None when it may be copied.
std::optional<std::string> runtime_file_refusal(const zorl::base::EntryInfo& file,
                                                std::uint32_t links,
                                                const std::filesystem::path& path);

// Deletes the file now (false), or, when it is in use or access is denied, schedules it for
// the next reboot (true).
std::expected<bool, std::string> remove_or_schedule(const std::filesystem::path& file);

// MoveFileExW(path, none, MOVEFILE_DELAY_UNTIL_REBOOT).
bool delete_on_reboot(const std::filesystem::path& path);

// The rights a checked folder is held with: its security read, its entries listed and opened.
inline constexpr DWORD held_folder_access =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;

// Checks a folder held open without following a link (base::open_no_follow, base::open_child),
// in the protected folders' order and with their texts for `label`: a folder, not a reparse
// point (both judged on what the handle tells, by judge_folder_entry), owned by SYSTEM or the
// Administrators and writable by no other account. The descriptor is read from the handle;
// `read`, when given, reads it from the path the folder was opened under instead (tests: wine
// keeps no descriptor).
std::expected<void, std::string> check_held_folder(
    HANDLE folder, const std::filesystem::path& path, std::string_view label,
    const zorl_service::acl::DescriptorReader& read = {});

// The first checks of check_held_folder on what the folder's handle told (attributes and
// reparse tag): a folder, and not a reparse point (a junction or symbolic link is refused even
// when it leads to a sound folder).
std::expected<void, std::string> judge_folder_entry(const zorl::base::EntryInfo& entry,
                                                    std::string_view label);

// Attributes readable and FILE_ATTRIBUTE_REPARSE_POINT set.
bool is_reparse_point(const std::filesystem::path& path);
// An existing regular file (links followed).
bool regular_file_at(const std::filesystem::path& path);
// An existing folder (links followed).
bool folder_at(const std::filesystem::path& path);

}  // namespace zorl_cli::install
