// The client's presence lease with the privileged helper: a background thread that
// establishes the lease soon after start and renews it every six hours for as long as the
// client runs. On Windows the backend answers not_applicable at once, so the schedule runs
// without effect.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "base/task.hpp"
#include "zorl-tun/backend.hpp"
#include "zorl-tun/error.hpp"

namespace zorl_tun {

// The connection manager's check before each TUN start: one operation whose default does
// nothing and succeeds.
class PreStartCheck {
  public:
    virtual ~PreStartCheck() = default;
    virtual std::expected<void, TunClientError> pre_start_check() { return {}; }
};

// One per client process, shared between the application state and the presence thread.
// It keeps the default pre-start check.
class PresenceState : public PreStartCheck {
  public:
    explicit PresenceState(std::shared_ptr<TunBackend> backend);
    PresenceState(const PresenceState&) = delete;
    PresenceState& operator=(const PresenceState&) = delete;

    // True once the backend has answered established (it never goes back).
    bool established() const;

    // The thread's two steps, one at a time. acquire asks the backend unless the lease is
    // established already; renew always asks.
    void acquire();
    void renew();

  private:
    // Asks the backend once; `what` names the step in the log line of a failure.
    void ask(std::string_view what);

    const std::shared_ptr<TunBackend> backend_;
    std::mutex op_mutex_;
    std::atomic<bool> established_ = false;
};

namespace presence {

// The thread's timing; tests replace the sleep to run the schedule without waiting.
struct Schedule {
    using Duration = std::chrono::steady_clock::duration;

    int attempts = 3;
    Duration attempt_gap = std::chrono::milliseconds(500);
    Duration renew_interval = std::chrono::hours(6);
    // Sleeps for the duration; false when the thread is to end (a stop was requested).
    std::function<bool(Duration, std::stop_token)> sleep = [](Duration d, std::stop_token stop) {
        return zorl::base::sleep_for(d, std::move(stop));
    };
};

// Starts the presence thread on the task runtime and returns at once. In the client the
// thread lives as long as the process and the handle is dropped; stopping the handle ends
// the thread at its next sleep.
zorl::base::Task<void> spawn(std::shared_ptr<PresenceState> state, Schedule schedule = {});

}  // namespace presence

}  // namespace zorl_tun
