#include "base/task.hpp"

#include <algorithm>

namespace zorl::base {

Deadline deadline_after(std::chrono::steady_clock::duration d) {
    using namespace std::chrono_literals;
    if (d > std::chrono::duration_cast<std::chrono::steady_clock::duration>(24h * 366))
        return no_deadline;
    return std::chrono::steady_clock::now() + d;
}

bool sleep_until(Deadline deadline, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    return wait_until(cv, lock, std::move(stop), deadline, [] { return false; }) ==
           WaitStatus::timed_out;
}

bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) {
    return sleep_until(deadline_after(d), std::move(stop));
}

// ------------------------------------------------------------------ pool

TaskPool::TaskPool() : TaskPool(Options{}) {}

TaskPool::TaskPool(Options options) : options_(options) {}

TaskPool::~TaskPool() {
    std::list<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        work_cv_.notify_all();
        done_cv_.wait(lock, [this] { return workers_.empty(); });
        ended.swap(finished_);
    }
    for (auto& t : ended) t.join();
}

void TaskPool::post(std::move_only_function<void()> job) {
    std::list<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        if (idle_ > 0) work_cv_.notify_one();
        // Every queued job needs a worker of its own: the idle ones take one job each.
        if (queue_.size() > idle_ &&
            workers_.size() < std::max<std::size_t>(options_.max_threads, 1)) {
            const Worker slot = workers_.emplace(workers_.end());
            try {
                *slot = std::thread(&TaskPool::run_worker, this, slot);
            } catch (...) {
                workers_.erase(slot);
                // Nobody would ever run the job.
                if (workers_.empty()) std::terminate();
            }
        }
        ended.swap(finished_);
    }
    // Ended workers have left the lock for good; joining them only waits for their exit.
    for (auto& t : ended) t.join();
}

void TaskPool::run_worker(Worker self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            std::move_only_function<void()> job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            [&job]() noexcept { job(); }();
            job = nullptr;  // what the job holds is released outside the lock
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        const bool woken = work_cv_.wait_for(lock, options_.idle_timeout,
                                             [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woken) break;  // idle for too long
    }
    finished_.splice(finished_.end(), workers_, self);
    done_cv_.notify_all();
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

std::size_t TaskPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

TaskPool& default_pool() {
    static TaskPool* const pool = new TaskPool();
    return *pool;
}

// ------------------------------------------------------------------ operation lock

void OpLock::Permit::release() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->give_back();
}

OpLock::Permit OpLock::try_acquire() {
    std::lock_guard lock(mutex_);
    if (!free_) return Permit();
    free_ = false;
    return Permit(this);
}

OpLock::Permit OpLock::acquire() { return acquire(std::stop_token{}, no_deadline); }

OpLock::Permit OpLock::acquire(std::stop_token stop, Deadline deadline) {
    std::unique_lock lock(mutex_);
    if (wait_until(cv_, lock, std::move(stop), deadline, [this] { return free_; }) !=
        WaitStatus::ready)
        return Permit();
    free_ = false;
    return Permit(this);
}

void OpLock::give_back() {
    // Notified under the lock: once it is released, a taker may end the lock's life.
    std::lock_guard lock(mutex_);
    free_ = true;
    cv_.notify_one();
}

}  // namespace zorl::base
