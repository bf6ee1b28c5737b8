// The guard program itself (zorl-cli-proxy-guard.exe of this build), run in a per-user
// folder of its own. Runs that would touch the prefix's proxy settings are in tests/prefix.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "base/file.hpp"
#include "base/file_lock.hpp"
#include "src/proxy/lease.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli_proxy_guard {
namespace {

namespace fs = std::filesystem;
namespace proxy = zorl_cli::proxy;
using namespace std::chrono_literals;
using ::testing::StartsWith;

fs::path guard_exe() { return zorl::test::fixture_path(L"zorl-cli-proxy-guard.exe"); }

class GuardProgramTest : public ::testing::Test {
  protected:
    fs::path user_dir() const { return home_.path() / ".zorl-cli"; }
    fs::path log_file() const { return user_dir() / "logs" / "proxy-guard.log"; }
    fs::path guard_lock() const { return user_dir() / "proxy-guard.lock"; }

    // Runs the guard to its end; `took` is how long it ran.
    zorl::test::ProcessOutcome run(std::chrono::milliseconds& took,
                                   const std::vector<std::wstring>& args = {}) const {
        const auto start = std::chrono::steady_clock::now();
        auto outcome = zorl::test::run_program(guard_exe(), args, 30s);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        return outcome;
    }

    // What a guard run costs that ends at its first step (no USERPROFILE): starting a
    // program under wine on a busy machine can take longer than the guard's passes.
    std::chrono::milliseconds start_cost() const {
        const zorl::test::ScopedEnv unset(L"USERPROFILE", std::nullopt);
        std::chrono::milliseconds took{};
        (void)run(took);
        return took;
    }

    // Whether a run that took `took` ended without a pass: passes add two seconds to a start.
    // A start's cost varies on a busy machine, so the slower of two starts is the measure.
    bool ended_at_once(std::chrono::milliseconds took) const {
        return took < std::max(start_cost(), start_cost()) + 1500ms;
    }

    std::string log_text() const {
        auto text = zorl::base::read_file(log_file());
        return text ? *text : std::string();
    }

    zorl::test::TempDir home_;
    zorl::test::ScopedEnv profile_{L"USERPROFILE", home_.path().wstring()};
};

TEST_F(GuardProgramTest, WithoutALeaseItEndsAfterThreePassesSilently) {
    std::chrono::milliseconds took{};
    const auto outcome = run(took, {L"--ignored", L"argument"});
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_GE(took, 1900ms);  // three passes a second apart
    EXPECT_LT(took, 10s);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(log_text(), "");
    EXPECT_TRUE(fs::is_directory(user_dir() / "logs"));
    // It let go of its single-instance lock.
    auto lock = zorl::base::file_lock::try_lock_file(guard_lock());
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(std::holds_alternative<zorl::base::file_lock::Locked>(*lock));
}

TEST_F(GuardProgramTest, ASecondGuardEndsAtOnce) {
    auto held = zorl::base::file_lock::try_lock_file(guard_lock());
    ASSERT_TRUE(held && std::holds_alternative<zorl::base::file_lock::Locked>(*held));
    std::chrono::milliseconds took{};
    const auto outcome = run(took);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_TRUE(ended_at_once(took)) << took;
    EXPECT_EQ(log_text(), "[INFO] 另一个看门狗已在运行，退出\n");
}

TEST_F(GuardProgramTest, ALockThatCannotBeTakenIsLoggedAndEndsTheProgram) {
    fs::create_directories(guard_lock());  // a folder in place of the lock file
    std::chrono::milliseconds took{};
    const auto outcome = run(took);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_TRUE(ended_at_once(took)) << took;
    EXPECT_THAT(log_text(), StartsWith("[ERROR] 获取看门狗单实例锁失败："));
}

TEST_F(GuardProgramTest, WithoutUserProfileItOnlySaysSoOnStandardError) {
    for (const std::optional<std::wstring>& value :
         {std::optional<std::wstring>(), std::optional<std::wstring>(L"")}) {
        const zorl::test::ScopedEnv unset(L"USERPROFILE", value);
        std::chrono::milliseconds took{};
        const auto outcome = run(took);
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.exit_code, 0u);
        EXPECT_EQ(outcome.err, "zorl-cli-proxy-guard: USERPROFILE 未设置，无法定位数据目录\n");
        EXPECT_EQ(outcome.out, "");
        // It ends by itself (a guard that went on would run until the test's limit); the
        // time only has to stay well below that on a busy machine.
        EXPECT_LT(took, 5000ms);
    }
    EXPECT_FALSE(fs::exists(user_dir()));
}

}  // namespace
}  // namespace zorl_cli_proxy_guard
