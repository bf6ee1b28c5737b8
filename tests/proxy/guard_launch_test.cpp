#include "src/proxy/guard_launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "base/file.hpp"
#include "base/win.hpp"
#include "src/proxy/lease.hpp"
#include "base/file_lock.hpp"
#include "tests/proxy/proxy_test_support.hpp"

namespace zorl_cli::guard {
namespace {

using zorl::test::GuardPlace;
using ::testing::HasSubstr;
using zorl::test::ScopedEnv;
using ::testing::StartsWith;
using zorl::test::TempDir;
using zorl::base::path_to_utf8;

class GuardLaunchTest : public ::testing::Test {
  protected:
    // The stand-in guard records its runs and takes proxy-guard.lock in lock_dir_.
    void script_guard(DWORD hold_ms) {
        env_.clear();
        env_.push_back(std::make_unique<ScopedEnv>(L"ZORL_FAKE_GUARD_RECORD", record_.wstring()));
        env_.push_back(std::make_unique<ScopedEnv>(L"ZORL_FAKE_GUARD_LOCK",
                                                   (lock_dir_ / zorl_cli::guard::kGuardLockFile).wstring()));
        env_.push_back(
            std::make_unique<ScopedEnv>(L"ZORL_FAKE_GUARD_HOLD_MS", std::to_wstring(hold_ms)));
    }
    void TearDown() override {
        for (const auto& line : zorl::test::file_lines(record_))
            zorl::test::end_process(zorl::test::pid_of(line), place_.guard_path(), 0);
    }

    TempDir dir_;
    GuardPlace place_{dir_.path()};
    std::filesystem::path lock_dir_ = dir_.path() / L"user" / L".zorl-cli";
    std::filesystem::path record_ = dir_.path() / L"guard-runs.txt";
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(GuardLaunchTest, LocateFindsTheGuardBesideTheClientOnly) {
    auto found = locate(place_.setup());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, place_.guard_path());

    // Missing, or a folder of that name: both are "not found", with the path.
    const std::string missing = "找不到随包的代理看门狗：" + path_to_utf8(place_.guard_path());
    std::filesystem::remove(place_.guard_path());
    EXPECT_EQ(locate(place_.setup()).error(), missing);
    std::filesystem::create_directory(place_.guard_path());
    EXPECT_EQ(locate(place_.setup()).error(), missing);

    GuardSetup failing = place_.setup();
    failing.own_exe = []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string("拒绝访问。 (os error 5)"));
    };
    EXPECT_EQ(locate(failing).error(), "定位应用可执行文件失败：拒绝访问。 (os error 5)");
    GuardSetup rootless = place_.setup();
    rootless.own_exe = []() -> std::expected<std::filesystem::path, std::string> {
        return std::filesystem::path(L"C:\\");
    };
    EXPECT_EQ(locate(rootless).error(), "应用可执行文件没有所在目录");
}

TEST_F(GuardLaunchTest, LaunchStartsTheGuardDetachedWhenNoGuardHoldsItsLock) {
    script_guard(0);
    ASSERT_TRUE(launch(lock_dir_, place_.setup()).has_value());
    const auto lines = zorl::test::wait_for_lines(record_, 1);
    ASSERT_EQ(lines.size(), 1u);
    // It took the lock the launch only probed, has no console, and got no arguments.
    EXPECT_THAT(lines[0], HasSubstr(" lock=locked "));
    EXPECT_THAT(lines[0], HasSubstr(" console=0 "));
    EXPECT_THAT(lines[0], HasSubstr("cmdline=\"" + path_to_utf8(place_.guard_path()) + "\""));
    zorl::test::end_process(zorl::test::pid_of(lines[0]), place_.guard_path());
    // The probe created the folder and left the lock free.
    auto probe = zorl::base::file_lock::try_lock_file(lock_dir_ / zorl_cli::guard::kGuardLockFile);
    ASSERT_TRUE(probe.has_value());
    EXPECT_TRUE(std::holds_alternative<zorl::base::file_lock::Locked>(*probe));
}

TEST_F(GuardLaunchTest, LaunchStartsNothingWhileAGuardHoldsItsLock) {
    script_guard(60000);
    ASSERT_TRUE(launch(lock_dir_, place_.setup()).has_value());
    auto lines = zorl::test::wait_for_lines(record_, 1);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_THAT(lines[0], HasSubstr(" lock=locked "));

    // A second launch succeeds without even looking for the program: with the guard
    // missing it would otherwise fail.
    GuardSetup elsewhere = place_.setup();
    elsewhere.own_exe = [this]() -> std::expected<std::filesystem::path, std::string> {
        return dir_.path() / L"empty" / L"zorl-cli.exe";
    };
    EXPECT_TRUE(launch(lock_dir_, elsewhere).has_value());
    EXPECT_EQ(zorl::test::file_lines(record_).size(), 1u);
    zorl::test::end_process(zorl::test::pid_of(lines[0]), place_.guard_path(), 0);

    // The same when this process holds the lock through another handle.
    auto held = zorl::base::file_lock::try_lock_file(lock_dir_ / zorl_cli::guard::kGuardLockFile);
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(std::holds_alternative<zorl::base::file_lock::Locked>(*held));
    EXPECT_TRUE(launch(lock_dir_, elsewhere).has_value());
}

TEST_F(GuardLaunchTest, LaunchFailures) {
    // The lock folder cannot be created: a file stands where a folder should be.
    std::ofstream(dir_.path() / L"blocker") << "x";
    EXPECT_THAT(launch(dir_.path() / L"blocker" / L"sub", place_.setup()).error(),
                StartsWith("检查看门狗单实例锁失败："));

    // No guard beside the client.
    std::filesystem::remove(place_.guard_path());
    EXPECT_EQ(launch(lock_dir_, place_.setup()).error(),
              "找不到随包的代理看门狗：" + path_to_utf8(place_.guard_path()));

    // A guard file that is no program.
    std::ofstream(place_.guard_path()) << "not a program";
    const auto failed = launch(lock_dir_, place_.setup());
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error(),
                StartsWith("启动代理看门狗失败（" + path_to_utf8(place_.guard_path()) + "）："));
    EXPECT_GT(failed.error().size(),
              ("启动代理看门狗失败（" + path_to_utf8(place_.guard_path()) + "）：").size());
}

TEST_F(GuardLaunchTest, RunOnceValueIsTheQuotedGuardPathAndIsRemoved) {
    ASSERT_TRUE(register_run_once(place_.setup()).has_value());
    const std::wstring quoted = L"\"" + place_.guard_path().wstring() + L"\"";
    ASSERT_NE(quoted.find(L"client folder"), std::wstring::npos);
    EXPECT_EQ(place_.run_once(), zorl::test::wide_value(REG_SZ, quoted));
    // A second registration writes the same data again.
    ASSERT_TRUE(register_run_once(place_.setup()).has_value());
    EXPECT_EQ(place_.run_once(), zorl::test::wide_value(REG_SZ, quoted));

    unregister_run_once(place_.setup());
    EXPECT_EQ(place_.run_once(), std::nullopt);
    // Nothing to delete, or no key at all: nothing happens.
    unregister_run_once(place_.setup());
    GuardSetup no_key = place_.setup();
    no_key.run_once_key += L"\\missing";
    unregister_run_once(no_key);
}

TEST_F(GuardLaunchTest, RunOnceFailures) {
    GuardSetup no_key = place_.setup();
    no_key.run_once_key += L"\\missing";
    EXPECT_THAT(register_run_once(no_key).error(), StartsWith("打开 RunOnce 失败："));
    EXPECT_FALSE(zorl::test::TestKey::read_raw(no_key.run_once_key, L"").has_value());

    std::filesystem::remove(place_.guard_path());
    EXPECT_EQ(register_run_once(place_.setup()).error(),
              "找不到随包的代理看门狗：" + path_to_utf8(place_.guard_path()));
    EXPECT_EQ(place_.run_once(), std::nullopt);
}

}  // namespace
}  // namespace zorl_cli::guard
