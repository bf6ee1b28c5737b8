// Files and folders acted on through handles, never by a path checked earlier: a folder is
// opened once without following a link, checked through its handle, and what is in it is
// opened, listed and deleted relative to that handle. A junction, symbolic link or other
// reparse point met on the way is opened as itself and never followed, so nothing that an
// ordinary user swaps in along a path after it was checked steers an elevated act.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/win.hpp"
#include "base/win_error.hpp"

namespace zorl::base {

inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens `path` itself (FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT): a folder
// as well as a file, and a reparse point as the link, never what it leads to. Only the last
// part of the path is held so; the folders above it are resolved by the system as usual.
std::expected<FileHandle, Win32Error> open_no_follow(const std::filesystem::path& path,
                                                     DWORD access, DWORD share = share_all);

// What an entry opened relative to a folder must be; another kind fails with
// ERROR_DIRECTORY (a folder was wanted) or ERROR_ACCESS_DENIED (a file was wanted), as the
// system reports it.
enum class EntryKind { any, folder, file };
enum class Disposition {
    open_existing,  // fails when the entry is missing
    open_always,    // opens the entry or creates it
    create_new,     // fails when the entry exists (ERROR_FILE_EXISTS)
    create_always,  // opens the entry and empties it, or creates it
};

struct ChildOpen {
    DWORD access = 0;  // SYNCHRONIZE is always added: the handle does synchronous I/O
    DWORD share = share_all;
    Disposition disposition = Disposition::open_existing;
    EntryKind kind = EntryKind::any;  // a folder is created only when a folder is wanted
    // The security of an entry this open creates; none: what the folder passes on.
    PSECURITY_DESCRIPTOR security = nullptr;
};

// Opens the entry `name` of the folder that `folder` holds, relative to that handle
// (NtCreateFile with RootDirectory and FILE_OPEN_REPARSE_POINT): a reparse point is opened
// as itself. `name` is one plain name; one with a separator or a colon, "." or ".." fails
// with ERROR_INVALID_NAME. The empty name opens the object `folder` holds once more (with
// other rights).
std::expected<FileHandle, Win32Error> open_child(HANDLE folder, std::wstring_view name,
                                                 const ChildOpen& how);

// The system call through which open_child (and so reopen and every tree deletion) opens:
// NtCreateFile, its object attributes and I/O status block left untyped here. open_child asks
// it for synchronous I/O, backup intent (a folder may be opened as well as a file), the kind
// wanted, and always FILE_OPEN_REPARSE_POINT, so that a reparse point is opened as itself and
// never followed.
using NativeCreateFile = LONG(NTAPI*)(PHANDLE handle, ACCESS_MASK access, void* object_attributes,
                                      void* io_status, PLARGE_INTEGER allocation_size,
                                      ULONG file_attributes, ULONG share, ULONG disposition,
                                      ULONG create_options, PVOID ea_buffer, ULONG ea_length);

// For tests: puts `stand_in` in the place of NtCreateFile for every open_child from now on
// (null: NtCreateFile again), so that a test sees what each open really asks of the system.
// Returns the system's NtCreateFile (null when ntdll has none), to which a stand-in may pass
// the call on.
NativeCreateFile set_native_create_file(NativeCreateFile stand_in);

// The object that `handle` holds, opened once more with `access`.
std::expected<FileHandle, Win32Error> reopen(HANDLE handle, DWORD access, DWORD share = share_all);

// The attributes and the reparse tag of what a handle holds (FileAttributeTagInfo).
struct EntryInfo {
    DWORD attributes = 0;
    DWORD reparse_tag = 0;  // 0 unless a reparse point
    bool folder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    bool reparse_point() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
    // A folder that is not a link: one whose entries may be walked.
    bool real_folder() const { return folder() && !reparse_point(); }
};
std::expected<EntryInfo, Win32Error> entry_info(HANDLE handle);

// How many names the file has (FileStandardInfo.NumberOfLinks): above 1 it is also reachable
// under a hard link elsewhere.
std::expected<std::uint32_t, Win32Error> link_count(HANDLE handle);

// The path the system gives the object now (GetFinalPathNameByHandleW, "\\?\" form).
std::expected<std::filesystem::path, Win32Error> final_path(HANDLE handle);

// A security descriptor allocated by the system, freed with LocalFree.
struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
};
using LocalDescriptor = std::unique_ptr<void, LocalFreer>;

// The owner and the DACL of what the handle holds (GetSecurityInfo); the handle needs
// READ_CONTROL.
std::expected<LocalDescriptor, Win32Error> owner_and_dacl(HANDLE handle);

// One entry of a folder as its listing gave it.
struct FolderEntry {
    std::wstring name;
    DWORD attributes = 0;
};

// The entries of the folder that `folder` holds ("." and ".." left out), read through the
// handle (GetFileInformationByHandleEx with FileIdBothDirectoryRestartInfo, then
// FileIdBothDirectoryInfo until the end); the handle needs FILE_LIST_DIRECTORY.
std::expected<std::vector<FolderEntry>, Win32Error> list_folder(HANDLE folder);

// Deletes what the handle holds, by the handle (it needs DELETE): with POSIX semantics where
// the system has them (the name goes at once, even while others hold the file open with
// delete sharing), else the classic disposition, which takes effect when the last handle to
// it closes. A read-only entry is deleted too; for the classic disposition its flag is taken
// off first and put back when the deletion fails, except on a file with further names (the
// flag belongs to the file, which stays under them): such a file is not deleted then
// (ERROR_ACCESS_DENIED). A folder must be empty.
std::expected<void, Win32Error> delete_by_handle(HANDLE handle);

// Whether a tree deletion lists and walks what the entry whose handle told `info` holds: only a
// real folder. A link of any kind (a junction, a symbolic link, any other reparse point) is
// deleted as itself, whatever it leads to.
bool walks_into(const EntryInfo& info);

// What a tree deletion takes an entry's handle to hold: entry_info, unless a test stands in.
using EntryFacts = std::function<std::expected<EntryInfo, Win32Error>(HANDLE entry)>;

// Deletes what `entry` holds with everything in it: a file or a link as itself, a folder after
// its entries, depth first. Every entry is opened relative to its folder's handle, as a link
// where it is one, and judged (walks_into) by what its handle holds, not by what the listing
// said, so a link that appears in the tree while it is walked is deleted as the link and never
// followed. One pass: the first entry that cannot be deleted ends it with its error (an entry
// that has gone meanwhile counts as deleted), the rest stays.
std::expected<void, Win32Error> remove_tree_at(HANDLE entry, const EntryFacts& facts = entry_info);

// For tests: called during every tree deletion, once a real folder of the walk is open and
// before it is listed (`entries` null), and once it has been listed and before its entries
// are opened (`entries` the listing). Empty: no hook (the default).
using TreeWalkHook = std::function<void(HANDLE folder, const std::vector<FolderEntry>* entries)>;
void set_tree_walk_hook(TreeWalkHook hook);

}  // namespace zorl::base
