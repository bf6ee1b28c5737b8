/*
 * Checks the process-wide identity record: it is empty at first, is set by the first install and
 * stays as it is after that. An install cannot be undone, so the cases that need an empty record
 * run their body in a fresh process. There fail reports a broken expectation through standard
 * error and exit code 1, success leaves with code 0, and the parent checks both. The last case
 * uses the shared test record in the test process itself.
 */
#include "zorl-tun/identity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/fresh_process.hpp"
#include "tests/support/test_identity.hpp"

namespace zorl_tun {
namespace {

// The record is process-wide and write-once, so each case runs in a fresh process of its
// own and reports through its exit code and standard error.
[[noreturn]] void fail(const char* what) {
    std::fputs(what, stderr);
    std::fflush(stderr);
    // _Exit runs no exit handlers or static destructors and need not flush streams, so the text is
    // flushed by hand first.
    std::_Exit(1);
}

TEST(IdentityDeathTest, NothingIsInstalledAtStart) {
    const auto run = zorl::test::in_fresh_process([] {
        if (identity::get() != nullptr) fail("a record before install");
        // Leaves explicitly, because a body that simply returns is reported with the separate code
        // kFreshBodyReturned.
        std::_Exit(0);
    });
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u) << run.err;
}

TEST(IdentityDeathTest, ReadingAFieldBeforeInstallIsAFailedAssertion) {
    const auto field = zorl::test::in_fresh_process([] { (void)identity::pipe_name(); });
    const auto record = zorl::test::in_fresh_process([] { (void)identity::require(); });
    // Pairs each run with the text expected of it; pointers avoid copying the results into the
    // list.
    for (const auto& [run, text] :
         {std::pair{&field, "Identity 尚未注入"}, std::pair{&record, "zorl_tun::install"}}) {
        EXPECT_TRUE(run->finished) << text;
        EXPECT_NE(run->exit_code, 0u) << text;
        // kFreshBodyReturned must be ruled out as well, as it would mean that the read came back
        // normally instead of ending the process.
        EXPECT_NE(run->exit_code, zorl::test::kFreshBodyReturned) << text;
        EXPECT_NE(run->err.find(text), std::string::npos) << run->err;
    }
}

TEST(IdentityDeathTest, InstallStoresTheRecordAndASecondInstallIsRefused) {
    const auto run = zorl::test::in_fresh_process([] {
        const Identity first = zorl::test::test_identity();
        if (!install(first)) fail("first install refused");
        const Identity* got = identity::get();
        if (got == nullptr || *got != first) fail("stored record differs");
        // The escaped literal stands for 24 characters: 9 for the pipe prefix and 15 for the name.
        if (got->pipe_name != "\\\\.\\pipe\\zorl-cli-helper" || got->pipe_name.size() != 24)
            fail("pipe name");

        // Differs from the first in two fields, so even a partial overwrite would show.
        Identity second = first;
        second.pipe_name = R"(\\.\pipe\other)";
        second.service_name = "Other";
        const auto again = install(second);
        if (again || again.error() != IdentityError::already_installed)
            fail("second install not refused");
        // Both the address and the contents are checked, so pointers handed out earlier stay
        // usable after a refused install.
        if (identity::get() != got || *identity::get() != first) fail("first record replaced");

        if (identity::pipe_name() != first.pipe_name ||
            identity::service_name() != "ZorlCliService" ||
            identity::adapter_name() != "zorl-cli-tun" || identity::app_dir_name() != "zorl-cli" ||
            identity::program_dir_name() != "zorl-cli" ||
            identity::singbox_sha256() != first.singbox_sha256 ||
            identity::rules_sha256() != first.rules_sha256 ||
            identity::wintun_sha256() != first.wintun_sha256)
            fail("accessor");
        if (&identity::require() != got) fail("require");
        std::_Exit(0);
    });
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u) << run.err;
}

TEST(IdentityDeathTest, OfManyConcurrentInstallsExactlyOneWins) {
    const auto run = zorl::test::in_fresh_process([] {
        constexpr int kThreads = 32;
        // Holds the threads until the last of the 32 has arrived, so the installs compete instead
        // of following the order of thread creation.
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
        // Checked before the winner's number, which with several successes would merely be the
        // last one stored.
        if (wins.load() != 1) fail("not exactly one winner");
        if (identity::get() == nullptr ||
            identity::get()->app_id != "candidate-" + std::to_string(winner.load()))
            fail("the stored record is not the winner's");
        std::_Exit(0);
    });
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u) << run.err;
}

TEST(Identity, TestRecordCanBeInstalledByEveryTest) {
    // This process may already hold the record from another test, so the case asks for the shared
    // one and does not assume an empty start.
    const Identity& id = zorl::test::use_test_identity();
    EXPECT_EQ(&id, identity::get());
    EXPECT_EQ(&zorl::test::use_test_identity(), &id);
}

}  // namespace
}  // namespace zorl_tun
