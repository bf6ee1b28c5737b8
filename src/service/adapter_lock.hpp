// The machine-wide lock around TUN adapter set-up and tear-down, shared with the other
// product's service: a named mutex in the global namespace. When it cannot be had, or
// someone other than a privileged process made it, the start goes on without it, after
// saying so in the service log.
#pragma once

#include <chrono>
#include <string_view>

#include "base/win.hpp"
#include "src/service/service_log.hpp"

namespace zorl_service::adapter_lock {

inline constexpr std::wstring_view mutex_name = L"Global\\ZorlTunAdapterLifecycle";
inline constexpr std::chrono::milliseconds wait_limit{90'000};

// The mutex handle (if any) and whether this thread owns the mutex. Releasing happens on
// destruction too, on the thread that acquired it.
class Guard {
  public:
    Guard() = default;
    Guard(zorl::base::Handle handle, bool owned) : handle_(std::move(handle)), owned_(owned) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }

    bool has_handle() const { return handle_.valid(); }
    bool owned() const { return owned_; }
    void release();

  private:
    zorl::base::Handle handle_;
    bool owned_ = false;
};

// Waits up to `limit` for the mutex `name`, which it makes open to LocalSystem and the
// Administrators only. Never fails: a mutex that cannot be created, one that exists with
// another owner than LocalSystem or the Administrators (made by an ordinary user: it is not
// waited for), a time-out or a failed wait give a guard that does not own it, with a
// warning logged.
Guard acquire(svclog::ServiceLog& log, std::wstring_view name = mutex_name,
              std::chrono::milliseconds limit = wait_limit);

inline void release(Guard& guard) { guard.release(); }

}  // namespace zorl_service::adapter_lock
