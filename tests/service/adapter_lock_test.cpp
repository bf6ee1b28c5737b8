/*
 * Runs adapter_lock::acquire against real named Windows mutexes that are free, held, abandoned,
 * owned by different accounts or impossible to create. The fixture gives a test its own mutex name
 * and log folder, and Holder starts a child process that takes the mutex before acquire is called.
 * The outcome is then read from the guard (has_handle, owned), from the time spent and from the
 * exact log text. A lock that cannot be had leaves an unowned guard and a warning, so the caller
 * can go on without it.
 */
#include "src/service/adapter_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sddl.h>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "tests/service/log_lines.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_service {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The process id keeps parallel test runs apart. The tick count advances in steps of several
// milliseconds, so two calls close together can return the same name; a test that needs a second,
// different mutex adds a suffix of its own.
std::wstring unique_name() {
    return L"Global\\ZorlTunAdapterLifecycle-test-" + std::to_wstring(::GetCurrentProcessId()) +
           L"-" + std::to_wstring(::GetTickCount64());
}

// Another process that makes the mutex with the owner `owner` (an SDDL SID; the other
// product's service makes it as LocalSystem), takes it and then runs `then` (svc_child steps).
struct Holder {
    zorl::base::process::ChildProcess process;
    explicit Holder(const std::wstring& name, const std::wstring& then,
                    const std::wstring& owner = L"SY") {
        // The event is created before the child starts, so it already exists when the child runs.
        // Manual reset keeps it signalled even if that happens before the wait below begins.
        zorl::base::Handle held(::CreateEventW(nullptr, TRUE, FALSE, (name + L"-held").c_str()));
        const auto exe = zorl::test::fixture_path(L"svc_child.exe").wstring();
        auto p = zorl::base::process::start(
            exe, L"\"" + exe + L"\" owner " + owner + L" hold-mutex " + name + L" " + then,
            DETACHED_PROCESS, {});
        // A failed start leaves `process` empty, which is why the tests assert on it before they
        // go on.
        if (!p) return;
        process = std::move(*p);
        ::WaitForSingleObject(held.get(), 10000);
    }
    // Ends the child even in the middle of its steps, so a holder told to sleep 30 seconds does
    // not outlive its test.
    ~Holder() {
        if (process) ::TerminateProcess(process.handle(), 9);
    }
};

// Members are destroyed in reverse order, so the fixture lets go of its log before the folder that
// holds the log files is deleted.
struct LockTest : ::testing::Test {
    zorl::test::TempDir tmp;
    std::shared_ptr<svclog::ServiceLog> log = svclog::open_in(tmp.path(), false);
    std::wstring name = unique_name();
    Lines lines() { return zorl::test::log_lines(tmp.path()); }
};

TEST_F(LockTest, AFreeMutexIsOwnedAtOnceWithoutALogLine) {
    {
        auto guard = adapter_lock::acquire(*log, name);
        EXPECT_TRUE(guard.owned());
        DWORD other = 0;
        // A Windows mutex belongs to a thread and can be taken again by its owner, so a probe from
        // the test's own thread would succeed even while the guard holds it. A zero timeout only
        // asks for the state.
        std::thread([&] {
            zorl::base::Handle m(::CreateMutexW(nullptr, FALSE, name.c_str()));
            other = ::WaitForSingleObject(m.get(), 0);
            // A thread that ended while still owning the mutex would leave it abandoned, so the
            // probe gives back what it got.
            if (other == WAIT_OBJECT_0) ::ReleaseMutex(m.get());
        }).join();
        EXPECT_EQ(other, static_cast<DWORD>(WAIT_TIMEOUT));
        adapter_lock::release(guard);
        EXPECT_FALSE(guard.has_handle());
    }
    DWORD after = 0;
    std::thread([&] {
        zorl::base::Handle m(::CreateMutexW(nullptr, FALSE, name.c_str()));
        after = ::WaitForSingleObject(m.get(), 0);
        if (after == WAIT_OBJECT_0) ::ReleaseMutex(m.get());
    }).join();
    EXPECT_EQ(after, static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(lines(), Lines{});
}

TEST_F(LockTest, AHolderPastTheLimitIsSkippedWithAWarning) {
    // The child holds on for 30 seconds, far past the 1 second limit given to acquire, so the wait
    // can only end by timing out.
    Holder holder(name, L"sleep 30000");
    ASSERT_TRUE(holder.process);
    const auto t0 = std::chrono::steady_clock::now();
    auto guard = adapter_lock::acquire(*log, name, 1s);
    // The 100 ms of slack below the limit allows for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    // A handle without ownership marks a wait that timed out; a mutex that was refused or could
    // not be created gives no handle at all.
    EXPECT_TRUE(guard.has_handle());
    EXPECT_FALSE(guard.owned());
    guard.release();  // only closes the handle
    EXPECT_EQ(lines(), Lines{"[warn] 等待适配器锁超过 1 秒，跳过串行化直接启动"});
}

TEST_F(LockTest, AMutexMadeByAnOrdinaryUserIsNotWaitedFor) {
    // Another user's account, and Everyone, as the owners an ordinary user's mutex has.
    const std::wstring user = L"S-1-5-21-1-2-3-1001";
    for (const std::wstring& owner : {user, std::wstring(L"WD")}) {
        // A separate log folder for each owner lets the check expect exactly one line.
        zorl::test::TempDir logs;
        auto own_log = svclog::open_in(logs.path(), false);
        const std::wstring held = unique_name();
        Holder holder(held, L"sleep 30000", owner);
        ASSERT_TRUE(holder.process);
        const auto t0 = std::chrono::steady_clock::now();
        auto guard = adapter_lock::acquire(*own_log, held, 5s);
        // With a limit of 5 seconds, returning within 1 second shows that the mutex was turned
        // down by its owner and not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        EXPECT_FALSE(guard.has_handle());
        EXPECT_FALSE(guard.owned());
        EXPECT_EQ(zorl::test::log_lines(logs.path()),
                  Lines{fmt::format("[warn] 跨进程适配器锁 {} 的属主 {} 不是 SYSTEM 或 "
                                    "Administrators，不等待它，本次跳过串行化",
                                    zorl::base::narrow(held),
                                    owner == L"WD" ? "S-1-1-0" : zorl::base::narrow(user))});
    }
    // One this service's own user made (LocalSystem, for the service) is waited for.
    {
        auto first = adapter_lock::acquire(*log, name, 1s);
        ASSERT_TRUE(first.owned());
        zorl::test::TempDir logs;
        auto other_log = svclog::open_in(logs.path(), false);
        // The second acquire needs a thread of its own, since the thread that owns the mutex would
        // get it again at once.
        std::thread([&] {
            auto second = adapter_lock::acquire(*other_log, name, 1s);
            EXPECT_TRUE(second.has_handle());
            EXPECT_FALSE(second.owned());
        }).join();
        EXPECT_EQ(zorl::test::log_lines(logs.path()),
                  Lines{"[warn] 等待适配器锁超过 1 秒，跳过串行化直接启动"});
    }
    // One the Administrators made is waited for, as one LocalSystem made.
    const std::wstring admins_name = unique_name() + L"-admins";
    // BA is the SDDL alias for the built-in Administrators group.
    Holder admins(admins_name, L"sleep 30000", L"BA");
    ASSERT_TRUE(admins.process);
    auto guard = adapter_lock::acquire(*log, admins_name, 1s);
    EXPECT_TRUE(guard.has_handle());
    EXPECT_FALSE(guard.owned());
    // The fixture's log holds this line alone because `first` found its mutex free and logged
    // nothing, and `second` wrote to another folder.
    EXPECT_EQ(lines(), Lines{"[warn] 等待适配器锁超过 1 秒，跳过串行化直接启动"});
}

TEST_F(LockTest, AnAbandonedMutexIsTakenOver) {
    // The child exits after 300 ms while it still owns the mutex, so Windows hands it to the
    // waiter as abandoned, well inside the 10 second limit. The exact comparison below also shows
    // that no separate line about the wait is added.
    Holder holder(name, L"sleep 300");  // ends without releasing
    ASSERT_TRUE(holder.process);
    auto guard = adapter_lock::acquire(*log, name, 10s);
    EXPECT_TRUE(guard.owned());
    EXPECT_EQ(lines(), Lines{"[warn] 适配器锁的上一个持有者异常退出，已接管"});
}

TEST_F(LockTest, AWaitOfAtLeast100MillisecondsIsLogged) {
    // The child releases after 400 ms but lives on for 5 seconds, so the mutex changes hands
    // normally and does not count as abandoned.
    Holder holder(name, L"sleep 400 release sleep 5000");
    ASSERT_TRUE(holder.process);
    auto guard = adapter_lock::acquire(*log, name, 10s);
    EXPECT_TRUE(guard.owned());
    const Lines got = lines();
    ASSERT_EQ(got.size(), 1u);
    // The measured time varies from run to run, so only the text around the number is compared.
    EXPECT_TRUE(got[0].starts_with("[info] 等待另一个产品的适配器生命周期锁 ")) << got[0];
    EXPECT_TRUE(got[0].ends_with("ms 后取得")) << got[0];
}

TEST_F(LockTest, AMutexThatCannotBeMadeLeavesTheStartUnserialised) {
    // The part before the backslash must name an existing object namespace, so creating this mutex
    // fails. The Win32 code is left out of the comparison.
    auto guard = adapter_lock::acquire(*log, L"NoSuchNamespace\\ZorlTunAdapterLifecycle", 1s);
    EXPECT_FALSE(guard.has_handle());
    EXPECT_FALSE(guard.owned());
    const Lines got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with(
        "[warn] 无法创建跨进程适配器锁 NoSuchNamespace\\ZorlTunAdapterLifecycle（Win32 "))
        << got[0];
    EXPECT_TRUE(got[0].ends_with("），本次跳过串行化")) << got[0];
}

TEST(AdapterLockName, IsTheMachineWideName) {
    EXPECT_EQ(adapter_lock::mutex_name, L"Global\\ZorlTunAdapterLifecycle");
    // 7 characters for the prefix with its backslash and 23 for the rest; a doubled or lost
    // backslash would change the sum.
    EXPECT_EQ(adapter_lock::mutex_name.size(), 30u);
    EXPECT_EQ(adapter_lock::wait_limit, 90s);
}

}  // namespace
}  // namespace zorl_service
