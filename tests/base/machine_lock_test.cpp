// The machine lock of the test programs: a wait for a lock that another program holds ends at
// its limit with a failure of its own (never with ctest's kill), the default limit is the wait
// that the test's registration gives it, and a released lock is taken.
#include "tests/support/machine_lock.hpp"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/random.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "tests/support/fresh_process.hpp"
#include "tests/support/scoped_env.hpp"

namespace zorl::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const wchar_t* kWaitVariable = L"ZORL_MACHINE_LOCK_WAIT_SECONDS";
constexpr const wchar_t* kNameVariable = L"ZORL_TEST_OWN_MACHINE_LOCK";

// A machine lock of this test's own, never one of the real tests' (other build trees run this
// test beside this one). The test makes its name; the fresh processes that the test starts
// inherit it, so that they contend for the same lock. Its file goes with the test.
class OwnLock {
  public:
    OwnLock() {
        if (auto inherited = zorl::base::environment_variable(kNameVariable);
            inherited && !inherited->empty()) {
            name_ = std::move(*inherited);
            fresh_ = true;
            return;
        }
        name_ = L"machine-lock-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                std::to_wstring(zorl::base::random_u32());
        passed_.emplace(kNameVariable, name_);
    }
    ~OwnLock() {
        if (!fresh_) ::DeleteFileW((machine_shared_folder() / (name_ + L".lock")).c_str());
    }
    OwnLock(const OwnLock&) = delete;
    OwnLock& operator=(const OwnLock&) = delete;

    const std::wstring& name() const { return name_; }
    // Whether this is a fresh process of the test, which the test's own process started.
    bool in_fresh_process() const { return fresh_; }
    std::string text() const { return zorl::base::narrow(name_); }

  private:
    std::wstring name_;
    bool fresh_ = false;
    std::optional<ScopedEnv> passed_;
};

// In a fresh process: waits for the lock, then says whether it came and how long it took.
// None: the default limit.
void wait_and_tell(const OwnLock& own, std::optional<std::chrono::milliseconds> limit) {
    const auto started = std::chrono::steady_clock::now();
    const bool held =
        limit ? MachineLock(own.name(), *limit).held() : MachineLock(own.name()).held();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::printf("held %d after %lld ms\n", held ? 1 : 0, static_cast<long long>(waited.count()));
}

// The milliseconds that wait_and_tell reported, or -1.
long long waited_ms(const std::string& out) {
    const auto at = out.find(" after ");
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 7);
}

TEST(MachineLock, AWaitForALockThatAnotherProgramHoldsEndsAtItsLimitWithItsMessage) {
    const OwnLock own;
    std::optional<MachineLock> holder;
    if (!own.in_fresh_process()) {
        holder.emplace(own.name(), 10s);
        ASSERT_TRUE(holder->held());
    }
    // The lock is not given to another program while this one holds it, and that one's wait
    // ends at its limit, with a failure that names the lock and the limit.
    const auto refused = in_fresh_process([&] { wait_and_tell(own, 1500ms); });
    holder.reset();
    // Once it is let go, another program takes it.
    const auto taken = in_fresh_process([&] { wait_and_tell(own, 30s); });

    ASSERT_TRUE(refused.finished) << refused.out;
    EXPECT_EQ(refused.exit_code, kFreshBodyReturned) << refused.out;
    EXPECT_THAT(refused.out, HasSubstr("held 0 after"));
    EXPECT_THAT(refused.out, HasSubstr("another test program held the lock "));
    EXPECT_THAT(refused.out, HasSubstr(own.text() + ".lock for 1500 ms"));
    // It waited out its limit, and ended soon after (the bound is loose: the machine is busy).
    EXPECT_GE(waited_ms(refused.out), 1500);
    EXPECT_LT(waited_ms(refused.out), 1500 + 20'000);

    ASSERT_TRUE(taken.finished) << taken.out;
    EXPECT_EQ(taken.exit_code, kFreshBodyReturned) << taken.out;
    EXPECT_THAT(taken.out, HasSubstr("held 1 after"));
    EXPECT_THAT(taken.out, testing::Not(HasSubstr("another test program held the lock")));
}

// The default limit is what the test's registration hands it, so that the wait ends before the
// test's ctest limit, which the registration made long enough for the wait and the body; without
// it (another test, or a run by hand), a wait that leaves a plain test's body its time.
TEST(MachineLock, TheDefaultWaitIsTheOneTheTestsRegistrationGivesIt) {
    const struct {
        std::optional<std::wstring> value;
        std::chrono::milliseconds wait;
    } cases[] = {
        {std::nullopt, kUnregisteredLockWait},
        {L"180", 180s},
        {L"2", 2s},
        {L"0", kUnregisteredLockWait},
        {L"-5", kUnregisteredLockWait},
        {L"soon", kUnregisteredLockWait},
        {L"3s", kUnregisteredLockWait},
        {L"", kUnregisteredLockWait},
    };
    for (const auto& c : cases) {
        const ScopedEnv registered(kWaitVariable, c.value);
        EXPECT_EQ(MachineLock::default_wait(), c.wait)
            << (c.value ? zorl::base::narrow(*c.value) : "none");
    }

    // A wait with the default limit for a held lock ends at the registration's wait.
    const OwnLock own;
    std::optional<MachineLock> holder;
    if (!own.in_fresh_process()) {
        holder.emplace(own.name(), 10s);
        ASSERT_TRUE(holder->held());
    }
    const ScopedEnv registered(kWaitVariable, L"2");
    const auto refused = in_fresh_process([&] { wait_and_tell(own, std::nullopt); });
    ASSERT_TRUE(refused.finished) << refused.out;
    EXPECT_THAT(refused.out, HasSubstr("held 0 after"));
    EXPECT_THAT(refused.out, HasSubstr(own.text() + ".lock for 2000 ms"));
    EXPECT_GE(waited_ms(refused.out), 2000);
}

}  // namespace
}  // namespace zorl::test
