#include "src/service/adapter_lock.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "src/service/acl.hpp"

namespace zorl_service::adapter_lock {

Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::move(other.handle_);
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

void Guard::release() {
    if (!handle_) return;
    if (owned_) ::ReleaseMutex(handle_.get());
    owned_ = false;
    handle_.reset();
}

namespace {

using acl::LocalFreer;

// The user this process runs as (LocalSystem for the service), as an SDDL SID text.
std::optional<std::wstring> own_user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    const zorl::base::Handle token(raw);
    return acl::token_user_sid(token.get());
}

// The owner of an existing object as an SDDL SID text, and whether it is LocalSystem, the
// Administrators group or this process's own user (LocalSystem again for the service); "?"
// when it cannot be read or there is none.
std::pair<bool, std::string> owner_of(HANDLE object, const std::optional<std::wstring>& self) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                          nullptr, nullptr, &raw) != ERROR_SUCCESS)
        return {false, "?"};
    const std::unique_ptr<void, LocalFreer> descriptor(raw);
    if (owner == nullptr || !::IsValidSid(owner)) return {false, "?"};
    std::string text = "?";
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(owner, &sid)) {
        const std::unique_ptr<wchar_t, LocalFreer> owned(sid);
        text = zorl::base::narrow(sid);
    }
    const bool trusted = ::IsWellKnownSid(owner, WinLocalSystemSid) ||
                         ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                         (text != "?" && self && zorl::base::widen(text) == *self);
    return {trusted, std::move(text)};
}

}  // namespace

Guard acquire(svclog::ServiceLog& log, std::wstring_view name, std::chrono::milliseconds limit) {
    const std::wstring wname(name);
    // Made here, it is owned by this process's user and only LocalSystem and the
    // Administrators (the other product's service among them) may open it: nobody else can
    // take it and hold it.
    const auto self = own_user_sid();
    const std::wstring sddl =
        (self ? L"O:" + *self : std::wstring()) + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    const auto descriptor = acl::descriptor_from_sddl(sddl);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor ? descriptor->get() : nullptr,
                                   FALSE};
    zorl::base::Handle mutex(
        ::CreateMutexW(descriptor ? &attributes : nullptr, FALSE, wname.c_str()));
    if (!mutex) {
        const DWORD code = ::GetLastError();
        svclog::warn(log, fmt::format("无法创建跨进程适配器锁 {}（Win32 {}），本次跳过串行化",
                                      zorl::base::narrow(name), code));
        return Guard();
    }
    // One that existed already is only waited for when a privileged process made it: an
    // ordinary user who made and holds it first must not hold up every start.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        const auto [trusted, owner] = owner_of(mutex.get(), self);
        if (!trusted) {
            svclog::warn(log, fmt::format("跨进程适配器锁 {} 的属主 {} 不是 SYSTEM 或 "
                                          "Administrators，不等待它，本次跳过串行化",
                                          zorl::base::narrow(name), owner));
            return Guard();
        }
    }
    const auto started = std::chrono::steady_clock::now();
    const DWORD result = ::WaitForSingleObject(mutex.get(), static_cast<DWORD>(limit.count()));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    switch (result) {
        case WAIT_OBJECT_0:
            if (waited >= 100)
                svclog::info(log,
                             fmt::format("等待另一个产品的适配器生命周期锁 {}ms 后取得", waited));
            return Guard(std::move(mutex), true);
        case WAIT_ABANDONED:
            svclog::warn(log, "适配器锁的上一个持有者异常退出，已接管");
            return Guard(std::move(mutex), true);
        case WAIT_TIMEOUT:
            svclog::warn(log, fmt::format("等待适配器锁超过 {} 秒，跳过串行化直接启动",
                                          limit.count() / 1000));
            return Guard(std::move(mutex), false);
        default:
            svclog::warn(log, fmt::format("等待适配器锁失败（wait={}），跳过串行化", result));
            return Guard(std::move(mutex), false);
    }
}

}  // namespace zorl_service::adapter_lock
