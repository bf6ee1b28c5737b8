#include "base/task.hpp"
#include "tests/support/sync.hpp"

#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zorl::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using zorl::test::eventually;
using zorl::test::Gate;

TEST(TaskPool, BlockedTasksDoNotStarveALaterTask) {
    TaskPool pool;
    Gate gate;
    std::vector<Task<void>> blocked;
    for (int i = 0; i < 24; ++i) blocked.push_back(spawn(pool, [&gate] { gate.wait(); }));

    Task<int> later = spawn(pool, [] { return 7; });
    ASSERT_TRUE(later.wait_for(2s));
    EXPECT_EQ(later.get(), 7);
    EXPECT_EQ(pool.thread_count(), 25u);
    for (auto& t : blocked) EXPECT_FALSE(t.ready());

    gate.open();
    for (auto& t : blocked) EXPECT_TRUE(t.wait_for(2s));
}

TEST(TaskPool, IdleWorkersAreReusedThenRetire) {
    TaskPool pool(TaskPool::Options{.idle_timeout = 100ms});
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(spawn(pool, [i] { return i; }).get(), i);
        // The worker counts as free once it is back waiting for work.
        ASSERT_TRUE(eventually([&] { return pool.idle_count() == pool.thread_count(); }));
    }
    EXPECT_EQ(pool.thread_count(), 1u);  // one worker served them all, one after another

    Gate gate;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(spawn(pool, [&gate] { gate.wait(); }));
    ASSERT_TRUE(eventually([&] { return pool.thread_count() == 3; }));
    gate.open();
    for (auto& t : tasks) t.wait();

    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
    // A pool whose workers have all retired still runs new work.
    EXPECT_EQ(spawn(pool, [] { return 1; }).get(), 1);
    EXPECT_EQ(pool.thread_count(), 1u);
}

// Resident pages of the calling thread's committed stack below the caller's frame.
[[gnu::noinline]] std::size_t resident_stack_pages_below_here() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    const auto* tib = reinterpret_cast<const NT_TIB*>(::NtCurrentTeb());
#pragma GCC diagnostic pop
    volatile char here = 0;
    const auto low = reinterpret_cast<std::uintptr_t>(tib->StackLimit);
    const auto high = reinterpret_cast<std::uintptr_t>(&here) & ~std::uintptr_t{4095};
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> pages(high > low ? (high - low) / 4096 : 0);
    for (std::size_t i = 0; i < pages.size(); ++i)
        pages[i].VirtualAddress = reinterpret_cast<void*>(low + i * 4096);
    EXPECT_TRUE(::QueryWorkingSetEx(::GetCurrentProcess(), pages.data(),
                                    static_cast<DWORD>(pages.size() * sizeof(pages[0]))));
    std::size_t resident = 0;
    for (const auto& p : pages) resident += p.VirtualAttributes.Valid ? 1 : 0;
    return resident;
}

// Writes `bytes` of stack below the caller, as a deep call would.
[[gnu::noinline]] void use_stack(std::size_t bytes) {
    volatile char block[64 * 1024];
    for (std::size_t i = 0; i < sizeof block; i += 4096) block[i] = 1;
    if (bytes > sizeof block) use_stack(bytes - sizeof block);
}

TEST(TaskPool, WorkersKeepLittleOfTheirStacksResident) {
    // Wine writes about 1 MB of every new thread's stack before the thread runs; a worker
    // gives those pages back when it starts, and what a deep job used when it goes idle.
    TaskPool pool;
    EXPECT_LT(spawn(pool, [] { return resident_stack_pages_below_here(); }).get(), 16u);
    // A job's result is there before its worker counts as idle again; a job posted in between
    // gets a second worker. The deep job below is to run on the first one.
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == pool.thread_count(); }));

    const std::size_t after_deep_use = spawn(pool, [] {
                                           use_stack(512 * 1024);
                                           return resident_stack_pages_below_here();
                                       }).get();
    EXPECT_GT(after_deep_use, 100u);  // the measure sees what a job wrote
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == pool.thread_count(); }));
    EXPECT_EQ(pool.thread_count(), 1u);
    EXPECT_LT(spawn(pool, [] { return resident_stack_pages_below_here(); }).get(), 16u);

    // A thread of its own gives its unused stack back on request.
    std::size_t before = 0, after = 0;
    std::thread own([&] {
        use_stack(256 * 1024);
        before = resident_stack_pages_below_here();
        release_unused_stack();
        after = resident_stack_pages_below_here();
    });
    own.join();
    EXPECT_GT(before, 60u);
    EXPECT_LT(after, 16u);
}

TEST(TaskPool, DestructionRunsQueuedWorkIncludingWorkItPosts) {
    std::atomic<int> ran{0};
    {
        TaskPool pool(TaskPool::Options{.max_threads = 1});
        Gate gate;
        pool.post([&gate] { gate.wait(); });
        for (int i = 0; i < 10; ++i)
            pool.post([&pool, &ran] {
                ++ran;
                pool.post([&ran] { ++ran; });
            });
        EXPECT_EQ(pool.thread_count(), 1u);  // the cap holds; the rest waits in the queue
        gate.open();
    }
    EXPECT_EQ(ran.load(), 20);
}

TEST(Task, ResultsTimeoutsAndStops) {
    TaskPool pool;
    Gate gate;
    Task<std::unique_ptr<int>> task = spawn(pool, [&gate] {
        gate.wait();
        return std::make_unique<int>(42);
    });

    EXPECT_FALSE(task.wait_for(20ms));
    EXPECT_EQ(task.wait(std::stop_token{}, deadline_after(20ms)), WaitStatus::timed_out);

    // The waiter's own stop ends its wait, not the task.
    std::stop_source waiter;
    std::thread stopper([&waiter] {
        std::this_thread::sleep_for(20ms);
        waiter.request_stop();
    });
    EXPECT_EQ(task.wait(waiter.get_token()), WaitStatus::stopped);
    stopper.join();
    EXPECT_FALSE(task.ready());

    gate.open();
    EXPECT_EQ(task.wait(std::stop_token{}, deadline_after(2s)), WaitStatus::ready);
    // Once the task has ended, even a stopped waiter sees the result.
    EXPECT_EQ(task.wait(waiter.get_token()), WaitStatus::ready);
    EXPECT_EQ(*task.get(), 42);

    Task<void> fails = spawn(pool, []() -> void { throw std::runtime_error("boom"); });
    EXPECT_THROW(fails.get(), std::runtime_error);
}

TEST(Task, StopEndsASleepingTaskEarly) {
    Task<bool> sleeper = spawn([](std::stop_token stop) { return sleep_for(10s, stop); });
    std::this_thread::sleep_for(20ms);
    const auto start = Clock::now();
    sleeper.request_stop();
    ASSERT_TRUE(sleeper.wait_for(2s));
    EXPECT_FALSE(sleeper.get());
    EXPECT_LT(Clock::now() - start, 1s);

    // Without a stop the sleep lasts its time and reports so.
    const auto before = Clock::now();
    EXPECT_TRUE(sleep_for(30ms, std::stop_token{}));
    EXPECT_GE(Clock::now() - before, 30ms);

    // A stop requested beforehand ends it at once.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(sleep_until(no_deadline, stopped.get_token()));
}

TEST(Wait, ConditionTimeoutAndStopWithoutLostWakeups) {
    std::mutex mutex;
    std::condition_variable_any cv;
    int value = 0;

    for (int round = 1; round <= 200; ++round) {
        std::thread producer([&] {
            std::lock_guard lock(mutex);
            value = round;
            cv.notify_all();
        });
        std::unique_lock lock(mutex);
        EXPECT_EQ(wait_until(cv, lock, std::stop_token{}, deadline_after(2s),
                             [&] { return value == round; }),
                  WaitStatus::ready);
        lock.unlock();
        producer.join();
    }

    std::unique_lock lock(mutex);
    EXPECT_EQ(wait_until(cv, lock, std::stop_token{}, deadline_after(20ms), [] { return false; }),
              WaitStatus::timed_out);

    std::stop_source source;
    std::thread stopper([&source] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    EXPECT_EQ(wait_until(cv, lock, source.get_token(), no_deadline, [] { return false; }),
              WaitStatus::stopped);
    stopper.join();
    // A condition that already holds wins over the stop.
    EXPECT_EQ(wait_until(cv, lock, source.get_token(), no_deadline, [] { return true; }),
              WaitStatus::ready);
}

// Runs `body` on a thread of its own and gives it `limit` to finish. A body that hangs
// cannot be recovered, so the test program ends at once with a failure.
template <class Body>
void finishes_within(std::chrono::seconds limit, const char* what, Body body) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread runner([done, body]() mutable {
        body();
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->mutex);
    if (done->cv.wait_for(lock, limit, [&] { return done->done; })) {
        lock.unlock();
        runner.join();
    } else {
        std::fprintf(stderr, "%s did not finish within %lld s: a wake-up was lost\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::fflush(stdout);
        std::_Exit(1);
    }
}

// A stop that races the sleeper's own wake-up, and a semaphore handed back and forth,
// both many times: each wake-up must arrive (the toolchain's atomic wait once lost some).
// One long-lived thread sleeps again and again, so the rounds cost no thread start.
TEST(Wait, StopsAndSemaphoresNeverLoseAWakeUp) {
    finishes_within(60s, "stopping sleepers", [] {
        constexpr int rounds = 1'000;
        std::vector<std::stop_source> sources(rounds);
        std::mutex mutex;
        std::condition_variable cv;
        int woken = 0;
        std::thread sleeper([&] {
            for (int i = 0; i < rounds; ++i) {
                sleep_for(1h, sources[i].get_token());
                std::lock_guard lock(mutex);
                woken = i + 1;
                cv.notify_all();
            }
        });
        for (int i = 0; i < rounds; ++i) {
            sources[i].request_stop();
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return woken == i + 1; });
        }
        sleeper.join();
    });
    finishes_within(60s, "semaphore ping-pong", [] {
        std::binary_semaphore ping(0), pong(0);
        constexpr int rounds = 30'000;
        std::thread other([&] {
            for (int i = 0; i < rounds; ++i) {
                ping.acquire();
                pong.release();
            }
        });
        for (int i = 0; i < rounds; ++i) {
            ping.release();
            pong.acquire();
        }
        other.join();
    });
}

TEST(OpLock, OnePermitReleasedFromAnotherThread) {
    OpLock lock;
    OpLock::Permit held = lock.try_acquire();
    ASSERT_TRUE(held);
    EXPECT_FALSE(lock.try_acquire());
    EXPECT_FALSE(lock.acquire(std::stop_token{}, deadline_after(20ms)));

    // The permit travels to another thread and is given back there.
    Task<void> releaser = spawn([permit = std::move(held)]() mutable {
        std::this_thread::sleep_for(20ms);
        permit.release();
        permit.release();  // a second release gives back nothing more
    });
    EXPECT_FALSE(held);
    OpLock::Permit again = lock.acquire();  // waits for the release
    EXPECT_TRUE(again);
    releaser.wait();
    EXPECT_FALSE(lock.try_acquire());

    // A waiter gives up when stopped.
    std::stop_source source;
    Task<bool> waiter = spawn([&] { return static_cast<bool>(lock.acquire(source.get_token())); });
    EXPECT_FALSE(waiter.wait_for(20ms));
    source.request_stop();
    ASSERT_TRUE(waiter.wait_for(2s));
    EXPECT_FALSE(waiter.get());

    // Replacing a held permit gives it back.
    again = OpLock::Permit();
    EXPECT_TRUE(lock.try_acquire());
}

TEST(OpLock, SerialisesManyThreads) {
    OpLock lock;
    int inside = 0;
    int most = 0;
    int total = 0;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 8; ++i)
        tasks.push_back(spawn([&] {
            for (int n = 0; n < 200; ++n) {
                OpLock::Permit permit = (n % 2 == 0)
                                            ? lock.acquire()
                                            : lock.acquire(std::stop_token{}, deadline_after(10s));
                ASSERT_TRUE(permit);
                most = std::max(most, ++inside);
                ++total;
                --inside;
            }
        }));
    for (auto& t : tasks) t.wait();
    EXPECT_EQ(most, 1);
    EXPECT_EQ(total, 1600);
}

}  // namespace
}  // namespace zorl::base
