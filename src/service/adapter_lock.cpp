#include "src/service/adapter_lock.hpp"

#include <windows.h>

#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "src/service/admin_mutex.hpp"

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

Guard acquire(svclog::ServiceLog& log, std::wstring_view name, std::chrono::milliseconds limit) {
    // Made here, it is owned by this process's user and only LocalSystem and the
    // Administrators (the other product's service among them) may open it: nobody else can
    // take it and hold it.
    auto created = admin_mutex::create(name);
    if (!created.handle) {
        svclog::warn(log, fmt::format("无法创建跨进程适配器锁 {}（Win32 {}），本次跳过串行化",
                                      zorl::base::narrow(name), created.error));
        return Guard();
    }
    // One that existed already is only waited for when a privileged process made it: an
    // ordinary user who made and holds it first must not hold up every start.
    if (created.existing && !created.existing->trusted) {
        svclog::warn(log, fmt::format("跨进程适配器锁 {} 的属主 {} 不是 SYSTEM 或 "
                                      "Administrators，不等待它，本次跳过串行化",
                                      zorl::base::narrow(name), created.existing->sid));
        return Guard();
    }
    zorl::base::Handle mutex = std::move(created.handle);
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
