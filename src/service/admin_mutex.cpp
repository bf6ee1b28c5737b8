/*
 * Creates a named mutex with an owner and access list written as SDDL, and looks up the owner when
 * the name was already taken. create reads the process's user once and uses it twice: as the owner
 * it sets and as an owner that owner_of accepts.
 */
#include "src/service/admin_mutex.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "base/text.hpp"
#include "src/service/acl.hpp"

namespace zorl_service::admin_mutex {

Owner owner_of(HANDLE object, const std::optional<std::wstring>& self) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &raw) != ERROR_SUCCESS)
        return {};
    // `owner` points into this descriptor, which therefore has to outlive its uses below.
    const acl::Descriptor descriptor(raw);
    if (owner == nullptr || !::IsValidSid(owner)) return {};
    Owner result;
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(owner, &sid)) {
        const std::unique_ptr<wchar_t, acl::LocalFreer> owned(sid);
        result.sid = zorl::base::narrow(sid);
    }
    result.trusted = acl::is_admin_sid(owner) ||
                     (result.sid != "?" && self && zorl::base::widen(result.sid) == *self);
    return result;
}

Created create(std::wstring_view name) {
    const std::wstring wname(name);
    const auto self = acl::own_user_sid();
    const std::wstring sddl =
        (self ? L"O:" + *self : std::wstring()) + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    const auto descriptor = acl::descriptor_from_sddl(sddl);
    // Windows applies these attributes only to a new mutex; an existing one keeps its own.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor ? descriptor->get() : nullptr,
                                   FALSE};
    Created created;
    created.handle = zorl::base::Handle(
        ::CreateMutexW(descriptor ? &attributes : nullptr, FALSE, wname.c_str()));
    created.error = ::GetLastError();
    // An existing mutex still yields a valid handle, so only the error code tells the cases apart.
    if (created.handle && created.error == ERROR_ALREADY_EXISTS)
        created.existing = owner_of(created.handle.get(), self);
    return created;
}

}  // namespace zorl_service::admin_mutex
