#include "src/service/acl.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/win.hpp"

namespace zorl_service::acl {

namespace {

using LocalPtr = Descriptor;

bool is_dir(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

Result unexpected(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::optional<std::wstring> token_user_sid(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
                                  &text))
        return std::nullopt;
    const std::unique_ptr<wchar_t, LocalFreer> owned(text);
    return std::wstring(text);
}

std::optional<std::wstring> own_user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    const zorl::base::Handle token(raw);
    return token_user_sid(token.get());
}

std::expected<Descriptor, DWORD> descriptor_from_sddl(std::wstring_view sddl) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    const std::wstring text(sddl);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &raw,
                                                                nullptr))
        return std::unexpected(::GetLastError());
    return Descriptor(raw);
}

std::expected<Descriptor, DWORD> read_named_security(const std::filesystem::path& path) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD read = ::GetNamedSecurityInfoW(
        path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        nullptr, nullptr, nullptr, nullptr, &raw);
    if (read != ERROR_SUCCESS) return std::unexpected(read);
    return Descriptor(raw);
}

Result create_protected_dir(const std::filesystem::path& path, std::string_view label,
                            std::wstring_view sddl) {
    auto descriptor = descriptor_from_sddl(sddl);
    if (!descriptor)
        return unexpected(fmt::format("构造目录安全描述符失败（Win32 {}）", descriptor.error()));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor->get(), FALSE};
    if (!::CreateDirectoryW(path.c_str(), &attributes)) {
        const DWORD code = ::GetLastError();
        if (code != ERROR_ALREADY_EXISTS)
            return unexpected(fmt::format("创建{}失败（Win32 {}）", label, code));
    }
    return {};
}

bool is_admin_sid(PSID sid) {
    if (sid == nullptr || !::IsValidSid(sid)) return false;
    for (const wchar_t* text : {L"S-1-5-18", L"S-1-5-32-544"}) {
        PSID admitted = nullptr;
        if (!::ConvertStringSidToSidW(text, &admitted)) continue;
        const LocalPtr owned(admitted);
        if (::EqualSid(sid, admitted)) return true;
    }
    return false;
}

Result check_descriptor(PSECURITY_DESCRIPTOR descriptor, std::string_view label) {
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted) || owner == nullptr ||
        !is_admin_sid(owner))
        return unexpected(fmt::format("{}的所有者不是 SYSTEM/Administrators，拒绝使用", label));

    BOOL present = FALSE, dacl_defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &dacl_defaulted) || !present ||
        dacl == nullptr)
        return unexpected(fmt::format("{}没有 DACL（等同于所有人可写）", label));

    ACL_SIZE_INFORMATION size{};
    if (!::GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation))
        return unexpected(
            fmt::format("读取{}的 DACL 信息失败（Win32 {}）", label, ::GetLastError()));

    for (DWORD i = 0; i < size.AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace) || ace == nullptr) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        const BYTE type = header->AceType;
        if (type == ACCESS_DENIED_ACE_TYPE || type == SYSTEM_AUDIT_ACE_TYPE ||
            type == SYSTEM_ALARM_ACE_TYPE)
            continue;
        // Every ACE form carries its access mask right after the header.
        const ACCESS_MASK mask = *reinterpret_cast<const ACCESS_MASK*>(header + 1);
        if ((mask & write_rights) == 0) continue;
        if (type == ACCESS_ALLOWED_ACE_TYPE) {
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            if (is_admin_sid(sid)) continue;
            return unexpected(
                fmt::format("{}的 DACL 允许非管理员写入（ACE #{}），拒绝使用", label, i));
        }
        return unexpected(
            fmt::format("{}的 DACL 含未识别的授权类型（ACE #{}），拒绝使用", label, i));
    }
    return {};
}

Result ensure_protected_dir(const std::filesystem::path& path, std::string_view label,
                            std::wstring_view sddl, const DescriptorReader& read) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        if (auto created = create_protected_dir(path, label, sddl); !created) return created;
        status = std::filesystem::status(path, ec);
    }
    if (!std::filesystem::is_directory(status))
        return unexpected(fmt::format("{}不是目录，拒绝使用", label));
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return unexpected(fmt::format("{} 是 reparse point，拒绝使用", label));

    const auto descriptor = read(path);
    if (!descriptor)
        return unexpected(fmt::format("读取{}的 ACL 失败（Win32 {}）", label, descriptor.error()));
    return check_descriptor(descriptor->get(), label);
}

Result ensure_data_dirs(const std::filesystem::path& data_dir, const DescriptorReader& read) {
    struct Folder {
        const wchar_t* name;
        std::string_view label;
        std::wstring_view sddl;
    };
    const Folder folders[] = {
        {L"", "数据目录", administrators_only},    {L"runtime", "运行时目录", administrators_only},
        {L"tun", "配置目录", administrators_only}, {L"rules", "规则目录", administrators_only},
        {L"logs", "日志目录", readable_by_users},  {L"state", "状态目录", readable_by_users},
    };
    for (const Folder& f : folders) {
        const auto path = *f.name ? data_dir / f.name : data_dir;
        if (auto ok = ensure_protected_dir(path, f.label, f.sddl, read); !ok) return ok;
    }
    return {};
}

Result ensure_log_dir(const std::filesystem::path& data_dir) {
    if (auto ok = create_protected_dir(data_dir, "数据目录", administrators_only); !ok) return ok;
    if (!is_dir(data_dir)) return unexpected("数据目录被同名文件占用，拒绝使用");
    const auto logs = data_dir / L"logs";
    if (auto ok = create_protected_dir(logs, "日志目录", readable_by_users); !ok) return ok;
    if (!is_dir(logs)) return unexpected("日志目录被同名文件占用，拒绝使用");
    return {};
}

Result create_private_dir(const std::filesystem::path& path, std::string_view label) {
    if (auto ok = create_protected_dir(path, label, administrators_only); !ok) return ok;
    if (!is_dir(path)) return unexpected(fmt::format("{}不是目录，拒绝使用", label));
    return {};
}

}  // namespace zorl_service::acl
