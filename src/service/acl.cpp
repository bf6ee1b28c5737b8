/*
 * Creates the service's folders with fixed security descriptors and refuses a folder whose type,
 * owner or DACL would let an ordinary account change it. A folder is opened without following a
 * link, its handle is judged, the descriptor is read through that same handle, and
 * check_descriptor decides on owner and grants. The data folder has to come first, because the
 * folders inside it are opened or made relative to its held handle. Failures travel back as
 * finished texts built from the caller's label, and the first one ends the run. No state is kept
 * between calls; what lasts is the folders made and the handles returned.
 */
#include "src/service/acl.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/win.hpp"

namespace zorl_service::acl {

namespace {

using LocalPtr = Descriptor;

// The error_code overload does not throw, so a path that cannot be queried counts as no directory.
bool is_dir(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

Result unexpected(std::string text) { return std::unexpected(std::move(text)); }

// The entry `name` of the folder that `parent` holds, opened relative to that handle as itself
// (a link is not followed), or, when there is none, made there as a folder with the descriptor
// `sddl`; `taken` is the refusal when a file takes the name meanwhile. What the entry is has yet
// to be judged.
std::expected<zorl::base::FileHandle, std::string> open_or_make_folder(HANDLE parent,
                                                                       std::wstring_view name,
                                                                       std::string_view label,
                                                                       std::wstring_view sddl,
                                                                       std::string_view taken) {
    auto held = zorl::base::open_child(parent, name, {.access = held_access});
    if (held) return std::move(*held);
    // Creation is tried only when the name is missing. Another failure, such as access denied,
    // says that something may be there, so it is reported with its code.
    if (!zorl::base::is_not_found(held.error()))
        return std::unexpected(
            fmt::format("读取{}的 ACL 失败（Win32 {}）", label, held.error().code));
    // The descriptor must outlive the open below, which is given only its raw pointer.
    const auto descriptor = descriptor_from_sddl(sddl);
    if (!descriptor)
        return std::unexpected(
            fmt::format("构造目录安全描述符失败（Win32 {}）", descriptor.error()));
    // A folder made by another meanwhile is opened, and judged like any folder found.
    held = zorl::base::open_child(parent, name,
                                  {.access = held_access,
                                   .disposition = zorl::base::Disposition::open_always,
                                   .kind = zorl::base::EntryKind::folder,
                                   .security = descriptor->get()});
    if (held) return std::move(*held);
    if (held.error().code == ERROR_DIRECTORY) return std::unexpected(std::string(taken));
    return std::unexpected(fmt::format("创建{}失败（Win32 {}）", label, held.error().code));
}

}  // namespace

std::optional<std::wstring> token_user_sid(HANDLE token) {
    // The first call has no buffer and is expected to fail; it is made for the size it writes. A
    // size still at 0 means the token could not be queried at all.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    wchar_t* text = nullptr;
    // The SID pointer leads into the buffer itself, so the buffer has to stay alive until the text
    // is made.
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
                                  &text))
        return std::nullopt;
    // The system allocated the text with LocalAlloc. The owner frees it on return, after the
    // result has taken its own copy.
    const std::unique_ptr<wchar_t, LocalFreer> owned(text);
    return std::wstring(text);
}

std::optional<std::wstring> own_user_sid() {
    HANDLE raw = nullptr;
    // This is the process token, so an impersonation on the calling thread does not alter the
    // answer.
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    const zorl::base::Handle token(raw);
    return token_user_sid(token.get());
}

std::expected<Descriptor, DWORD> descriptor_from_sddl(std::wstring_view sddl) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    // A string_view need not end in a null character, which the conversion requires, hence the
    // copy.
    const std::wstring text(sddl);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &raw,
                                                                nullptr))
        return std::unexpected(::GetLastError());
    return Descriptor(raw);
}

DescriptorReader::Answer DescriptorReader::operator()(HANDLE folder,
                                                      const std::filesystem::path& path) const {
    if (read_) return read_(folder, path);
    auto held = zorl::base::owner_and_dacl(folder);
    if (!held) return std::unexpected(held.error().code);
    return Descriptor(held->release());
}

Result create_protected_dir(const std::filesystem::path& path, std::string_view label,
                            std::wstring_view sddl) {
    auto descriptor = descriptor_from_sddl(sddl);
    if (!descriptor)
        return unexpected(fmt::format("构造目录安全描述符失败（Win32 {}）", descriptor.error()));
    // The descriptor is applied in the creation itself, so there is no moment at which the new
    // folder has inherited, looser rights. FALSE concerns handle inheritance only.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor->get(), FALSE};
    if (!::CreateDirectoryW(path.c_str(), &attributes)) {
        const DWORD code = ::GetLastError();
        // The code for an existing name is also given when a file holds it. Success therefore
        // means only that the name is taken, and callers must check what is there.
        if (code != ERROR_ALREADY_EXISTS)
            return unexpected(fmt::format("创建{}失败（Win32 {}）", label, code));
    }
    return {};
}

bool is_admin_sid(PSID sid) {
    // A null or malformed SID counts as not admitted, so callers refuse it.
    if (sid == nullptr || !::IsValidSid(sid)) return false;
    // The comparison is with these exact SIDs. A personal account that belongs to Administrators
    // does not match, so a folder owned by its own SID is refused.
    for (const wchar_t* text : {L"S-1-5-18", L"S-1-5-32-544"}) {
        PSID admitted = nullptr;
        if (!::ConvertStringSidToSidW(text, &admitted)) continue;
        const LocalPtr owned(admitted);
        if (::EqualSid(sid, admitted)) return true;
    }
    return false;
}

Result check_descriptor(PSECURITY_DESCRIPTOR descriptor, std::string_view label,
                        const std::filesystem::path& path) {
    // The owner is judged before the DACL because Windows lets an owner rewrite the DACL, so a
    // strict list proves nothing under a foreign owner. Both pointers obtained here lead into the
    // descriptor and are not freed separately.
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted) || owner == nullptr ||
        !is_admin_sid(owner)) {
        std::string text = fmt::format("{}的所有者不是 SYSTEM/Administrators，拒绝使用", label);
        // Nothing here repairs it: whoever reads this has to know which folder it is and that
        // an administrator removes it, so that the next installation makes it anew.
        if (!path.empty())
            text += fmt::format("：{} 属于另一个账户，请由管理员删除该目录后重新安装",
                                zorl::base::path_to_utf8(path));
        return unexpected(std::move(text));
    }

    BOOL present = FALSE, dacl_defaulted = FALSE;
    PACL dacl = nullptr;
    // A missing or null DACL grants everyone full access. An empty one is the opposite: it grants
    // nothing, has an AceCount of 0 and passes the loop below.
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &dacl_defaulted) || !present ||
        dacl == nullptr)
        return unexpected(fmt::format("{}没有 DACL（等同于所有人可写）", label));

    ACL_SIZE_INFORMATION size{};
    if (!::GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation))
        return unexpected(
            fmt::format("读取{}的 DACL 信息失败（Win32 {}）", label, ::GetLastError()));

    // Each grant is judged alone. An earlier deny entry does not excuse a later write grant, and
    // inheritance flags are not consulted, so a grant meant only for children is refused too.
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
        // One shared bit is enough to go on. The Users entry of readable_by_users has 0x1200a9,
        // which shares no bit with 0x500D0156, so it is skipped here; a mask of 0x2 (add a file)
        // would reach the account test.
        if ((mask & write_rights) == 0) continue;
        if (type == ACCESS_ALLOWED_ACE_TYPE) {
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            // The SID starts at SidStart and runs on past the declared struct. The cast only
            // satisfies PSID, which is not const; nothing is written.
            PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            if (is_admin_sid(sid)) continue;
            return unexpected(
                fmt::format("{}的 DACL 允许非管理员写入（ACE #{}），拒绝使用", label, i));
        }
        // Other entry types may put other data where the SID would be, so no account is read from
        // them. With a write bit they are refused even if they name an administrator, and so is an
        // object-type deny entry.
        return unexpected(
            fmt::format("{}的 DACL 含未识别的授权类型（ACE #{}），拒绝使用", label, i));
    }
    return {};
}

Result judge_folder(const zorl::base::EntryInfo& info, std::string_view label) {
    if (!info.folder()) return unexpected(fmt::format("{}不是目录，拒绝使用", label));
    // Windows marks a junction as a directory as well, so being a folder does not rule out a link.
    // Either sign, the attribute or a nonzero tag, is enough to refuse.
    if (info.reparse_point() || info.reparse_tag != 0)
        return unexpected(fmt::format("{} 是 reparse point，拒绝使用", label));
    return {};
}

Result check_held_dir(HANDLE folder, const std::filesystem::path& path, std::string_view label,
                      const DescriptorReader& read) {
    const auto info = zorl::base::entry_info(folder);
    if (!info) return unexpected(fmt::format("{}不是目录，拒绝使用", label));
    // The type is settled before the descriptor is read, so a file or link is refused as such and
    // not with an ACL text.
    if (auto judged = judge_folder(*info, label); !judged) return judged;
    const auto descriptor = read(folder, path);
    if (!descriptor)
        return unexpected(fmt::format("读取{}的 ACL 失败（Win32 {}）", label, descriptor.error()));
    return check_descriptor(descriptor->get(), label, path);
}

std::expected<zorl::base::FileHandle, std::string> open_protected_dir(
    const std::filesystem::path& path, std::string_view label, std::wstring_view sddl,
    const DescriptorReader& read) {
    auto held = zorl::base::open_no_follow(path, held_access);
    if (!held) {
        // Any failure to open leads here, not only a missing folder. If the folder exists but
        // denies access, creation accepts the existing name and the second open reports the real
        // code; if the parent is missing, creation itself fails.
        if (auto created = create_protected_dir(path, label, sddl); !created)
            return std::unexpected(created.error());
        held = zorl::base::open_no_follow(path, held_access);
        if (!held)
            return std::unexpected(
                fmt::format("读取{}的 ACL 失败（Win32 {}）", label, held.error().code));
    }
    if (auto checked = check_held_dir(held->get(), path, label, read); !checked)
        return std::unexpected(checked.error());
    return std::move(*held);
}

std::expected<zorl::base::FileHandle, std::string> open_protected_child(
    HANDLE parent, const std::filesystem::path& parent_path, std::wstring_view name,
    std::string_view label, std::wstring_view sddl, const DescriptorReader& read) {
    // The refusal for a file that takes the name meanwhile has the same wording as judge_folder,
    // so the caller sees one text whenever the file appeared.
    auto held =
        open_or_make_folder(parent, name, label, sddl, fmt::format("{}不是目录，拒绝使用", label));
    if (!held) return held;
    if (auto checked = check_held_dir(held->get(), parent_path / name, label, read); !checked)
        return std::unexpected(checked.error());
    return held;
}

Result ensure_protected_dir(const std::filesystem::path& path, std::string_view label,
                            std::wstring_view sddl, const DescriptorReader& read) {
    // The handle closes when this statement ends, so the result tells how the folder was at the
    // check and does not hold it afterwards.
    if (auto held = open_protected_dir(path, label, sddl, read); !held)
        return unexpected(std::move(held.error()));
    return {};
}

std::expected<DataFolders, std::string> open_data_dirs(const std::filesystem::path& data_dir,
                                                       const DescriptorReader& read) {
    DataFolders folders;
    auto data = open_protected_dir(data_dir, "数据目录", administrators_only, read);
    if (!data) return std::unexpected(std::move(data.error()));
    folders.data = std::move(*data);
    // Each row pairs a folder with the member that receives its handle, so the "logs" row ends up
    // in folders.logs. A new folder needs both a row and a member.
    struct Folder {
        const wchar_t* name;
        std::string_view label;
        std::wstring_view sddl;
        zorl::base::FileHandle DataFolders::*slot;
    };
    const Folder inside[] = {
        {L"runtime", "运行时目录", administrators_only, &DataFolders::runtime},
        {L"tun", "配置目录", administrators_only, &DataFolders::tun},
        {L"rules", "规则目录", administrators_only, &DataFolders::rules},
        {L"logs", "日志目录", readable_by_users, &DataFolders::logs},
        {L"state", "状态目录", readable_by_users, &DataFolders::state},
    };
    for (const Folder& f : inside) {
        auto held =
            open_protected_child(folders.data.get(), data_dir, f.name, f.label, f.sddl, read);
        // An early return destroys `folders` and with it the handles gathered so far; folders
        // already created stay on disk.
        if (!held) return std::unexpected(std::move(held.error()));
        folders.*f.slot = std::move(*held);
    }
    return folders;
}

Result ensure_data_dirs(const std::filesystem::path& data_dir, const DescriptorReader& read) {
    if (auto held = open_data_dirs(data_dir, read); !held)
        return unexpected(std::move(held.error()));
    return {};
}

Result ensure_log_dir(const std::filesystem::path& data_dir, const DescriptorReader& read) {
    if (auto ok = create_protected_dir(data_dir, "数据目录", administrators_only); !ok) return ok;
    const auto data = zorl::base::open_no_follow(data_dir, held_access);
    if (!data)
        return unexpected(fmt::format("读取数据目录的 ACL 失败（Win32 {}）", data.error().code));
    const auto data_info = zorl::base::entry_info(data->get());
    // Tested ahead of check_held_dir, which would refuse a file too but with its general text
    // instead of this one about a file holding the name.
    if (!data_info || !data_info->folder()) return unexpected("数据目录被同名文件占用，拒绝使用");
    if (auto ok = check_held_dir(data->get(), data_dir, "数据目录", read); !ok) return ok;

    constexpr std::string_view taken = "日志目录被同名文件占用，拒绝使用";
    const auto logs =
        open_or_make_folder(data->get(), L"logs", "日志目录", readable_by_users, taken);
    if (!logs) return unexpected(logs.error());
    const auto logs_info = zorl::base::entry_info(logs->get());
    // A file found under the name and one that appeared during creation both give the `taken`
    // text. Links and the descriptor are left to the check that follows.
    if (!logs_info || !logs_info->folder()) return unexpected(std::string(taken));
    return check_held_dir(logs->get(), data_dir / L"logs", "日志目录", read);
}

Result create_private_dir(const std::filesystem::path& path, std::string_view label) {
    if (auto ok = create_protected_dir(path, label, administrators_only); !ok) return ok;
    // Needed because creation also succeeds when a file already has the name.
    if (!is_dir(path)) return unexpected(fmt::format("{}不是目录，拒绝使用", label));
    return {};
}

}  // namespace zorl_service::acl
