// The task runtime: a growing thread pool, tasks with results and cancellation, sleeps and
// waits that end early when stopped, and a one-permit operation lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorl::base {

// ------------------------------------------------------------------ deadlines and waits

using Deadline = std::chrono::steady_clock::time_point;
// Waits with this deadline never time out.
inline constexpr Deadline no_deadline = Deadline::max();

// now + d; durations too long to matter (over a year) give no_deadline.
Deadline deadline_after(std::chrono::steady_clock::duration d);

enum class WaitStatus { ready, timed_out, stopped };

// Waits on `cv` (with `lock` holding the mutex that guards `pred`) until `pred` holds, the
// deadline passes or a stop is requested. `pred` is checked first, so an already-true
// condition is `ready` even when a stop was requested.
template <class Lock, class Pred>
WaitStatus wait_until(std::condition_variable_any& cv, Lock& lock, std::stop_token stop,
                      Deadline deadline, Pred pred) {
    bool ok;
    if (deadline == no_deadline)
        ok = cv.wait(lock, stop, pred);
    else
        ok = cv.wait_until(lock, stop, deadline, pred);
    if (ok) return WaitStatus::ready;
    return stop.stop_requested() ? WaitStatus::stopped : WaitStatus::timed_out;
}

// Sleeps until the deadline or until a stop is requested; true when the deadline passed
// without a stop. Timers are tasks that sleep this way.
bool sleep_until(Deadline deadline, std::stop_token stop);
bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop);

// ------------------------------------------------------------------ thread stacks

// Gives the system back the pages of the calling thread's stack below its current depth
// (less a small margin), keeping them committed: what lies below the stack pointer is dead,
// and a page used again later reads as zero. Wine writes about 1 MB of every new thread's
// stack before the thread's own code runs, and those pages would otherwise stay in the
// process's private memory for the thread's whole life. The pool's workers do this when
// they start and whenever they go idle; a thread of its own may call it at any time.
void release_unused_stack();

// ------------------------------------------------------------------ pool

// Runs jobs on worker threads. A job never waits for a busy worker: when every worker is
// busy a new one is started (up to max_threads), so blocking work cannot starve other jobs.
// A worker that has had nothing to do for idle_timeout ends; while it waits, its stack holds
// no more memory than the depth it is at (release_unused_stack).
class TaskPool {
  public:
    struct Options {
        std::chrono::milliseconds idle_timeout{10'000};
        std::size_t max_threads = 512;
    };

    TaskPool();
    explicit TaskPool(Options options);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    // Runs every job already posted (and those they post), then joins every worker. Jobs
    // that block forever keep it waiting: stop them first.
    ~TaskPool();

    // Queues a job. The job must not throw (an escaping exception ends the process; spawn
    // catches for its tasks). If no worker exists and none can be started, the process ends.
    void post(std::move_only_function<void()> job);

    std::size_t thread_count() const;
    std::size_t idle_count() const;

  private:
    using Worker = std::list<std::thread>::iterator;
    void run_worker(Worker self);
    void reap();

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable work_cv_;  // jobs queued or stopping
    std::condition_variable done_cv_;  // a worker ended
    std::deque<std::move_only_function<void()>> queue_;
    std::list<std::thread> workers_;   // running workers
    std::list<std::thread> finished_;  // ended workers, not yet joined
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// The process-wide pool. It is never destroyed: at process exit its workers end with the
// process instead of being waited for.
TaskPool& default_pool();

// ------------------------------------------------------------------ tasks

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct TaskState {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool done = false;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    std::stop_source stop;

    template <class... A>
    void finish(std::exception_ptr e, A&&... a) {
        {
            std::lock_guard lock(mutex);
            if (e)
                error = std::move(e);
            else
                value.emplace(std::forward<A>(a)...);
            done = true;
        }
        cv.notify_all();
    }
};

template <class F, bool TakesToken = std::is_invocable_v<F&, std::stop_token>>
struct TaskResult {
    using type = std::invoke_result_t<F&, std::stop_token>;
};
template <class F>
struct TaskResult<F, false> {
    using type = std::invoke_result_t<F&>;
};

}  // namespace detail

// The handle of a spawned task: its result and its stop request. Dropping the handle
// neither stops nor waits for the task.
template <class T>
class Task {
  public:
    Task() = default;

    bool valid() const { return state_ != nullptr; }
    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    void wait() const { (void)wait(std::stop_token{}, no_deadline); }
    // True when the task ended before the deadline.
    bool wait_until(Deadline deadline) const {
        return wait(std::stop_token{}, deadline) == WaitStatus::ready;
    }
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> d) const {
        return wait_until(
            deadline_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d)));
    }
    // Waits for the end of the task, the deadline or a stop of the waiter (not of the task).
    WaitStatus wait(std::stop_token stop, Deadline deadline = no_deadline) const {
        std::unique_lock lock(state_->mutex);
        return base::wait_until(state_->cv, lock, std::move(stop), deadline,
                                [this] { return state_->done; });
    }

    // Waits for the end, then hands over the result (once) or rethrows what the task threw.
    T get() {
        wait();
        std::lock_guard lock(state_->mutex);
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

    // Asks the task to stop, through the stop token it was given.
    void request_stop() { state_->stop.request_stop(); }
    std::stop_token stop_token() const { return state_->stop.get_token(); }

    // Used by spawn.
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs f on the pool: f() or, when it takes one, f(stop_token) with the token of the
// returned task. An exception thrown by f is kept and rethrown by Task::get.
template <class F>
auto spawn(TaskPool& pool, F&& f) {
    using Fn = std::decay_t<F>;
    using R = typename detail::TaskResult<Fn>::type;
    auto state = std::make_shared<detail::TaskState<R>>();
    pool.post([state, fn = Fn(std::forward<F>(f))]() mutable {
        try {
            if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
                if constexpr (std::is_void_v<R>) {
                    fn(state->stop.get_token());
                    state->finish(nullptr);
                } else {
                    state->finish(nullptr, fn(state->stop.get_token()));
                }
            } else {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    state->finish(nullptr);
                } else {
                    state->finish(nullptr, fn());
                }
            }
        } catch (...) {
            state->finish(std::current_exception());
        }
    });
    return Task<R>(std::move(state));
}

template <class F>
auto spawn(F&& f) {
    return spawn(default_pool(), std::forward<F>(f));
}

// ------------------------------------------------------------------ operation lock

// A lock with one permit (binary-semaphore semantics): taking it never depends on the
// thread, and the permit may be handed to another thread and given back there. The lock
// must outlive its permits.
class OpLock {
  public:
    class Permit {
      public:
        Permit() = default;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        Permit(Permit&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }

        explicit operator bool() const { return lock_ != nullptr; }
        // Gives the permit back now (nothing when it holds none).
        void release();

      private:
        friend class OpLock;
        explicit Permit(OpLock* lock) : lock_(lock) {}
        OpLock* lock_ = nullptr;
    };

    OpLock() = default;
    OpLock(const OpLock&) = delete;
    OpLock& operator=(const OpLock&) = delete;

    // The permit if it is free now; an empty permit otherwise.
    [[nodiscard]] Permit try_acquire();
    // Waits for the permit.
    [[nodiscard]] Permit acquire();
    // Waits for the permit until the deadline or a stop; an empty permit when it gave up.
    [[nodiscard]] Permit acquire(std::stop_token stop, Deadline deadline = no_deadline);

  private:
    void give_back();

    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool free_ = true;
};

}  // namespace zorl::base
