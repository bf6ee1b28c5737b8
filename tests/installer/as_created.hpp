// Wine stores neither the owner nor the DACL a folder is created with: the folder checks of the
// installer's tests read the descriptor that Windows keeps for a folder the installer created
// (the protected folders' own descriptors), while the folders themselves are real.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>

#include "src/service/acl.hpp"

namespace zorl_cli::install::testing {

inline std::expected<zorl_service::acl::Descriptor, DWORD> stored_as_created(
    const std::filesystem::path& p) {
    if (::GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES)
        return std::unexpected(::GetLastError());
    const auto name = p.filename().wstring();
    return zorl_service::acl::descriptor_from_sddl(name == L"logs" || name == L"state"
                                                       ? zorl_service::acl::readable_by_users
                                                       : zorl_service::acl::administrators_only);
}

// The descriptor an ordinary user's folder has: owned by the Users group, which may change it.
inline std::expected<zorl_service::acl::Descriptor, DWORD> planted_by_a_user() {
    return zorl_service::acl::descriptor_from_sddl(
        L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)");
}

}  // namespace zorl_cli::install::testing
