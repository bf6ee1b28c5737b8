#include "src/service/adapter_lock.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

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
    const std::wstring wname(name);
    zorl::base::Handle mutex(::CreateMutexW(nullptr, FALSE, wname.c_str()));
    if (!mutex) {
        const DWORD code = ::GetLastError();
        svclog::warn(log, fmt::format("无法创建跨进程适配器锁 {}（Win32 {}），本次跳过串行化",
                                      zorl::base::narrow(name), code));
        return Guard();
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
