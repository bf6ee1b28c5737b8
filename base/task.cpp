#include "base/task.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>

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

// ------------------------------------------------------------------ thread stacks

namespace {

constexpr std::uintptr_t page_size = 4096;
// Pages just below the stack pointer stay: the thread is about to use them again.
constexpr std::uintptr_t stack_margin = 16 * 1024;

// [the lowest committed page of the stack, the page below the stack pointer)
struct StackSpan {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

const NT_TIB* thread_block() {
    // GCC 12 takes the gs-relative read in NtCurrentTeb for an access to an empty array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    return reinterpret_cast<const NT_TIB*>(::NtCurrentTeb());
#pragma GCC diagnostic pop
}

[[gnu::noinline]] StackSpan unused_stack_span() {
    const NT_TIB* tib = thread_block();
    volatile char here = 0;
    const auto sp = reinterpret_cast<std::uintptr_t>(&here);
    StackSpan span;
    span.low =
        (reinterpret_cast<std::uintptr_t>(tib->StackLimit) + page_size - 1) & ~(page_size - 1);
    span.high = sp & ~(page_size - 1);
    if (span.high < span.low) span.high = span.low;
    return span;
}

}  // namespace

void release_unused_stack() {
    StackSpan span = unused_stack_span();
    if (span.high < span.low + stack_margin) return;
    span.high -= stack_margin;
    if (span.high <= span.low) return;
    // The pages stay committed (the stack can grow into them at any time); a failure only
    // leaves them as they were.
    (void)::VirtualAlloc(reinterpret_cast<void*>(span.low), span.high - span.low, MEM_RESET,
                         PAGE_READWRITE);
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
    release_unused_stack();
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
        // Whatever depth the jobs reached, an idle worker keeps no stack pages below this.
        // It counts as idle already: a job posted meanwhile is found by the wait's check.
        lock.unlock();
        release_unused_stack();
        lock.lock();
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
