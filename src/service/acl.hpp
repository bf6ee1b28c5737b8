// Protected folders: the service's folders are created with fixed security descriptors
// and, before every use, verified to let no account but SYSTEM and the Administrators
// change them. A folder that fails is refused with a text naming it, never repaired.
//
// Each folder is checked through one handle: opened without following a link, judged (a
// folder, no reparse point), and its owner and DACL read from that same handle; the folders
// inside it are opened, or created, relative to it. So the folder judged is the folder whose
// security is read and in which the next one is made, whatever its name leads to meanwhile,
// and a folder that an ordinary user made never passes. A folder that passed cannot be renamed,
// replaced or made a link by any account but SYSTEM and the Administrators.
#pragma once

#include <windows.h>

#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/dir_handle.hpp"
#include "base/win.hpp"

namespace zorl_service::acl {

// Owner Administrators, protected DACL, full access for SYSTEM and Administrators.
inline constexpr std::wstring_view administrators_only = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The same plus read and execute (0x1200a9) for the built-in Users group.
inline constexpr std::wstring_view readable_by_users =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// The rights that change a folder or what is in it.
inline constexpr ACCESS_MASK write_rights = 0x500D0156;

using Result = std::expected<void, std::string>;

// A security descriptor allocated by the system (LocalAlloc), freed with LocalFree.
struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
};
using Descriptor = std::unique_ptr<void, LocalFreer>;

// The rights a checked folder is held with: what it is and its security read, its entries
// listed and opened.
inline constexpr DWORD held_access =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;

class DescriptorReader;

// A stand-in reader given the folder's handle and the path it was opened under.
template <typename F>
concept HeldFolderReader = !std::same_as<std::remove_cvref_t<F>, DescriptorReader> &&
                           std::is_invocable_r_v<std::expected<Descriptor, DWORD>, const F&, HANDLE,
                                                 const std::filesystem::path&>;

// A stand-in reader given only that path.
template <typename F>
concept FolderPathReader =
    !std::same_as<std::remove_cvref_t<F>, DescriptorReader> && !HeldFolderReader<F> &&
    std::is_invocable_r_v<std::expected<Descriptor, DWORD>, const F&, const std::filesystem::path&>;

// Reads the owner and DACL of a folder held open (with READ_CONTROL), or gives the Win32 error
// code. The system's reader, the default, asks the handle (GetSecurityInfo). A stand-in (tests:
// wine keeps no descriptor) is given the handle and the path the folder was opened under, or
// only that path.
class DescriptorReader {
  public:
    using Answer = std::expected<Descriptor, DWORD>;
    using Read = std::function<Answer(HANDLE folder, const std::filesystem::path& path)>;

    DescriptorReader() = default;
    template <HeldFolderReader F>
    DescriptorReader(F read) : read_(std::move(read)) {}
    template <FolderPathReader F>
    DescriptorReader(F read)
        : read_([read = std::move(read)](HANDLE, const std::filesystem::path& path) {
              return read(path);
          }) {}

    // Whether a stand-in reads in place of the system.
    explicit operator bool() const { return static_cast<bool>(read_); }

    Answer operator()(HANDLE folder, const std::filesystem::path& path) const;

  private:
    Read read_;
};

// The descriptor of an SDDL text, or the Win32 error code.
std::expected<Descriptor, DWORD> descriptor_from_sddl(std::wstring_view sddl);

// Creates the folder with the descriptor `sddl`, or accepts an existing one unchanged.
// The parent must exist.
Result create_protected_dir(const std::filesystem::path& path, std::string_view label,
                            std::wstring_view sddl);

// What a folder held open must be, judged by what its handle told (its attributes and reparse
// tag): a folder ("{}不是目录，拒绝使用") and no reparse point of any kind, whatever it leads to
// ("{} 是 reparse point，拒绝使用").
Result judge_folder(const zorl::base::EntryInfo& info, std::string_view label);

// Checks a folder held open without following a link (the handle has held_access):
// judge_folder on what the handle tells, then check_descriptor on the owner and DACL read
// through the same handle. `path` names the folder for a stand-in reader and in the refusal of
// a folder another account owns.
Result check_held_dir(HANDLE folder, const std::filesystem::path& path, std::string_view label,
                      const DescriptorReader& read = {});

// Opens the folder without following a link, creates it (create_protected_dir) when it cannot
// be opened, and checks it through its handle (check_held_dir); the handle, held as checked.
std::expected<zorl::base::FileHandle, std::string> open_protected_dir(
    const std::filesystem::path& path, std::string_view label, std::wstring_view sddl,
    const DescriptorReader& read = {});

// The folder `name` of the folder that `parent` holds (checked, at `parent_path`): opened
// relative to that handle without following a link, created there with the descriptor `sddl`
// when missing, and checked through its own handle.
std::expected<zorl::base::FileHandle, std::string> open_protected_child(
    HANDLE parent, const std::filesystem::path& parent_path, std::wstring_view name,
    std::string_view label, std::wstring_view sddl, const DescriptorReader& read = {});

// open_protected_dir without keeping the handle.
Result ensure_protected_dir(const std::filesystem::path& path, std::string_view label,
                            std::wstring_view sddl, const DescriptorReader& read = {});

// The user of an access token as an SDDL SID text ("S-1-5-18"), none when it cannot be read.
std::optional<std::wstring> token_user_sid(HANDLE token);

// The user this process runs as (LocalSystem for the service), as an SDDL SID text.
std::optional<std::wstring> own_user_sid();

// LocalSystem (S-1-5-18) or the built-in Administrators (S-1-5-32-544).
bool is_admin_sid(PSID sid);

// The owner and DACL checks of a folder's descriptor (which must carry both): an admitted
// owner, a DACL, and no grant of a write-type right to any other account. Given the folder's
// `path`, the refusal of another account's folder names it and tells what an administrator
// does about it ("{}的所有者不是 SYSTEM/Administrators，拒绝使用：{} 属于另一个账户，……").
Result check_descriptor(PSECURITY_DESCRIPTOR descriptor, std::string_view label,
                        const std::filesystem::path& path = {});

// The six folders of the data folder, each held open as its check found it.
struct DataFolders {
    zorl::base::FileHandle data, runtime, tun, rules, logs, state;
};

// The six folders of the data folder, in order, each with its label and descriptor: the data
// folder by open_protected_dir, the others by open_protected_child relative to it. Stops at the
// first failure; the folders after it are neither created nor checked.
std::expected<DataFolders, std::string> open_data_dirs(const std::filesystem::path& data_dir,
                                                       const DescriptorReader& read = {});

// open_data_dirs without keeping the handles.
Result ensure_data_dirs(const std::filesystem::path& data_dir, const DescriptorReader& read = {});

// The data folder and its logs folder for the installer's log: the data folder is created
// when missing, then opened without following a link and checked through its handle before
// "logs" is made in it, relative to that handle; "logs" is checked through its own.
Result ensure_log_dir(const std::filesystem::path& data_dir, const DescriptorReader& read = {});

// An administrators-only folder that must be a directory; not verified further.
Result create_private_dir(const std::filesystem::path& path, std::string_view label);

}  // namespace zorl_service::acl
