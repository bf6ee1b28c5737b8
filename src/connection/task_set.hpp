// A set of spawned tasks whose results are collected in the order the tasks finish. The
// owner starts tasks, takes the next finished one, and on going away asks every task still
// running to stop and waits for it, so no task outlives the set.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/task.hpp"

namespace zorl_cli {

template <class T>
class TaskSet {
  public:
    // A finished task: its value, or the exception that ended it abnormally.
    using Outcome = std::variant<T, std::exception_ptr>;

    explicit TaskSet(zorl::base::TaskPool& pool = zorl::base::default_pool())
        : pool_(pool), shared_(std::make_shared<Shared>()) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { stop_and_join(); }

    // Starts f(stop_token) on the pool.
    template <class F>
    void spawn(F&& f) {
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->running;
        }
        pool_.post([shared = shared_, fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
            std::optional<Outcome> outcome;
            try {
                outcome.emplace(std::in_place_index<0>, fn(shared->stop.get_token()));
            } catch (...) {
                outcome.emplace(std::in_place_index<1>, std::current_exception());
            }
            {
                std::lock_guard lock(shared->mutex);
                shared->done.push_back(std::move(*outcome));
                --shared->running;
            }
            shared->cv.notify_all();
        });
    }

    // Tasks started and not yet taken by join_next.
    std::size_t size() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->running + shared_->done.size();
    }
    bool empty() const { return size() == 0; }

    // The next task to finish; none when the set is empty or `stop` was requested first.
    std::optional<Outcome> join_next(std::stop_token stop = {}) {
        std::unique_lock lock(shared_->mutex);
        shared_->cv.wait(lock, stop,
                         [&] { return !shared_->done.empty() || shared_->running == 0; });
        if (shared_->done.empty()) return std::nullopt;
        Outcome out = std::move(shared_->done.front());
        shared_->done.pop_front();
        return out;
    }

    // Asks every running task to stop and waits until none runs; finished results are dropped.
    void stop_and_join() {
        shared_->stop.request_stop();
        std::unique_lock lock(shared_->mutex);
        shared_->cv.wait(lock, [&] { return shared_->running == 0; });
        shared_->done.clear();
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::size_t running = 0;
        std::deque<Outcome> done;
        std::stop_source stop;
    };

    zorl::base::TaskPool& pool_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zorl_cli
