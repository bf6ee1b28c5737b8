// The watch on the client process of the running session: one thread of its own that
// waits for that process to end and then runs an action. There is at most one watch at a
// time: a new one replaces the old, and cancelling ends it. The thread is joined, never
// detached, and is not taken from the task pool, whose jobs (the kernel's log pumps) must
// never wait behind a client that lives for days.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "base/win.hpp"

namespace zorl_service {

class ClientWatch {
  public:
    ClientWatch() = default;
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;
    ~ClientWatch() { cancel(); }

    // Ends the current watch, then waits for `client` (a handle with SYNCHRONIZE access,
    // owned by the watch from now on) and runs `on_exit` once it has ended. `on_exit` runs
    // on the watch's thread and must not call watch() or cancel().
    void watch(zorl::base::Handle client, std::move_only_function<void()> on_exit);

    // Ends the current watch without running its action (waits for an action that has
    // already begun).
    void cancel();

    // How many watches are running: 0 or 1.
    int running() const;

  private:
    mutable std::mutex mutex_;
    zorl::base::Handle wake_;
    std::thread thread_;
    bool active_ = false;  // a watch was started and its thread has not been joined
};

}  // namespace zorl_service
