// A monotonic clock that moves only when the test moves it; safe to read from any thread.
#pragma once

#include <chrono>
#include <mutex>

namespace zorl::test {

class ManualClock {
  public:
    std::chrono::steady_clock::time_point now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }

  private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_ =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
};

}  // namespace zorl::test
