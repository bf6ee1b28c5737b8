// A scripted tick source for the watchers' tests: each wait for the next tick returns at
// once and moves the wall clock (and the monotonic clock) to the next scripted value; when
// the script is used up the wait blocks until the watcher is stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/time.hpp"

namespace zorl::test {

class Ticks {
  public:
    // Seconds of the wall clock: the first is the time of the first tick, each further one
    // that of one more tick.
    explicit Ticks(const std::vector<int>& wall_seconds) {
        for (int s : wall_seconds) script_.push_back(s);
        now_ = script_.front();
        script_.pop_front();
    }

    zorl::base::SystemTime wall() const {
        std::lock_guard lock(mutex_);
        return zorl::base::SystemTime{} + std::chrono::hours(24 * 365 * 50) +
               std::chrono::seconds(now_);
    }
    std::chrono::steady_clock::time_point steady() const {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
               std::chrono::seconds(now_);
    }

    bool sleep(std::chrono::steady_clock::duration, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!script_.empty()) {
            now_ = script_.front();
            script_.pop_front();
            ++ticks_;
            return true;
        }
        used_up_ = true;
        cv_.notify_all();
        cv_.wait(lock, stop, [] { return false; });
        return false;
    }

    // Waits until the watcher waits for a tick past the script (false after 20 s).
    bool wait_used_up() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return used_up_; });
    }
    // The scripted value of the current tick.
    int now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool used_up() const {
        std::lock_guard lock(mutex_);
        return used_up_;
    }
    int ticks() const {
        std::lock_guard lock(mutex_);
        return ticks_;
    }
    std::size_t left() const {
        std::lock_guard lock(mutex_);
        return script_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<int> script_;
    int now_ = 0;
    int ticks_ = 0;
    bool used_up_ = false;
};

}  // namespace zorl::test
