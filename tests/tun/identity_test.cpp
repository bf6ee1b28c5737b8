#include "zorl-tun/identity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "tests/support/test_identity.hpp"

namespace zorl_tun {
namespace {

// The record is process-wide and write-once, so each case runs in a fresh child
// process (a death-test child) and reports through its exit code and standard error.
[[noreturn]] void fail(const char* what) {
    std::fputs(what, stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

TEST(IdentityDeathTest, NothingIsInstalledAtStart) {
    EXPECT_EXIT(
        {
            if (identity::get() != nullptr) fail("a record before install");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(IdentityDeathTest, ReadingAFieldBeforeInstallIsAFailedAssertion) {
    EXPECT_DEATH((void)identity::pipe_name(), "Identity 尚未注入");
    EXPECT_DEATH((void)identity::require(), "zorl_tun::install");
}

TEST(IdentityDeathTest, InstallStoresTheRecordAndASecondInstallIsRefused) {
    EXPECT_EXIT(
        {
            const Identity first = zorl::test::test_identity();
            if (!install(first)) fail("first install refused");
            const Identity* got = identity::get();
            if (got == nullptr || *got != first) fail("stored record differs");
            if (got->pipe_name != "\\\\.\\pipe\\zorl-cli-helper" || got->pipe_name.size() != 24)
                fail("pipe name");

            Identity second = first;
            second.pipe_name = R"(\\.\pipe\other)";
            second.service_name = "Other";
            const auto again = install(second);
            if (again || again.error() != IdentityError::already_installed)
                fail("second install not refused");
            if (identity::get() != got || *identity::get() != first) fail("first record replaced");

            if (identity::pipe_name() != first.pipe_name ||
                identity::service_name() != "ZorlCliService" ||
                identity::adapter_name() != "zorl-cli-tun" ||
                identity::app_dir_name() != "zorl-cli" ||
                identity::program_dir_name() != "zorl-cli" ||
                identity::singbox_sha256() != first.singbox_sha256 ||
                identity::rules_sha256() != first.rules_sha256 ||
                identity::wintun_sha256() != first.wintun_sha256)
                fail("accessor");
            if (&identity::require() != got) fail("require");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(IdentityDeathTest, OfManyConcurrentInstallsExactlyOneWins) {
    EXPECT_EXIT(
        {
            constexpr int kThreads = 32;
            std::latch start(kThreads);
            std::atomic<int> wins{0};
            std::atomic<int> winner{-1};
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&, i] {
                    Identity mine = zorl::test::test_identity();
                    mine.app_id = "candidate-" + std::to_string(i);
                    start.arrive_and_wait();
                    if (install(std::move(mine))) {
                        wins.fetch_add(1);
                        winner.store(i);
                    }
                });
            }
            for (auto& t : threads) t.join();
            if (wins.load() != 1) fail("not exactly one winner");
            if (identity::get() == nullptr ||
                identity::get()->app_id != "candidate-" + std::to_string(winner.load()))
                fail("the stored record is not the winner's");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Identity, TestRecordCanBeInstalledByEveryTest) {
    const Identity& id = zorl::test::use_test_identity();
    EXPECT_EQ(&id, identity::get());
    EXPECT_EQ(&zorl::test::use_test_identity(), &id);
}

}  // namespace
}  // namespace zorl_tun
