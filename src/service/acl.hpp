// Protected folders: the service's folders are created with fixed security descriptors
// and, before every use, verified to let no account but SYSTEM and the Administrators
// change them. A folder that fails is refused with a text naming it, never repaired.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Reads the owner and DACL of a folder, or gives the Win32 error code.
using DescriptorReader =
    std::function<std::expected<Descriptor, DWORD>(const std::filesystem::path&)>;

// GetNamedSecurityInfoW with the owner and the DACL.
std::expected<Descriptor, DWORD> read_named_security(const std::filesystem::path& path);

// The descriptor of an SDDL text, or the Win32 error code.
std::expected<Descriptor, DWORD> descriptor_from_sddl(std::wstring_view sddl);

// Creates the folder with the descriptor `sddl`, or accepts an existing one unchanged.
// The parent must exist.
Result create_protected_dir(const std::filesystem::path& path, std::string_view label,
                            std::wstring_view sddl);

// Creates the folder when it cannot be examined, then verifies it: a directory, not a
// reparse point, and a descriptor that check_descriptor accepts.
Result ensure_protected_dir(const std::filesystem::path& path, std::string_view label,
                            std::wstring_view sddl,
                            const DescriptorReader& read = read_named_security);

// The user of an access token as an SDDL SID text ("S-1-5-18"), none when it cannot be read.
std::optional<std::wstring> token_user_sid(HANDLE token);

// The user this process runs as (LocalSystem for the service), as an SDDL SID text.
std::optional<std::wstring> own_user_sid();

// LocalSystem (S-1-5-18) or the built-in Administrators (S-1-5-32-544).
bool is_admin_sid(PSID sid);

// The owner and DACL checks of a folder's descriptor (which must carry both): an admitted
// owner, a DACL, and no grant of a write-type right to any other account.
Result check_descriptor(PSECURITY_DESCRIPTOR descriptor, std::string_view label);

// The six folders of the data folder, in order, each with its label and descriptor;
// stops at the first failure.
Result ensure_data_dirs(const std::filesystem::path& data_dir,
                        const DescriptorReader& read = read_named_security);

// The data folder and its logs folder, created without verification (the installer's log).
Result ensure_log_dir(const std::filesystem::path& data_dir);

// An administrators-only folder that must be a directory; not verified further.
Result create_private_dir(const std::filesystem::path& path, std::string_view label);

}  // namespace zorl_service::acl
