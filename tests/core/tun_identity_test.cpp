/*
 * Pins the fields that product_identity() returns, then checks how install() treats a process that
 * already holds a record. The field test runs in the test process itself, as it only compares
 * values. The installing tests each hand a body to in_fresh_process, since a record left by one
 * case would change the result of the next. Two of those bodies report their verdict through the
 * exit code; the last expects the process to end inside install() and reads the message it left in
 * the captured error output.
 */
#include "src/core/tun_identity.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "tests/support/fresh_process.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::tun_identity {
namespace {

// Takes exactly 64 characters, the hex form of 32 bytes. An upper-case digit fails, and so does an
// empty string, which is why the caller tests for empty first.
bool is_lower_hex_digest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

TEST(TunIdentity, TheProductValues) {
    const zorl_tun::Identity id = product_identity();
    EXPECT_EQ(id.app_id, zorl::build::app_identifier);
    EXPECT_EQ(id.team_id.size(), 10u);
    for (char c : id.team_id) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << c;
    EXPECT_EQ(id.helper_id, "zorl-cli-helper");
    EXPECT_EQ(id.version, "1.0.7");
    EXPECT_EQ(id.app_dir_name, "zorl-cli");
    EXPECT_EQ(id.user_dir_name, ".zorl-cli");
    EXPECT_EQ(id.loopback_address, "127.0.0.2");
    EXPECT_EQ(id.pipe_name, "\\\\.\\pipe\\zorl-cli-helper");
    // The length catches a slip in the escaping of the backslashes: 9 characters for the pipe
    // prefix and 15 for the helper's name make 24.
    EXPECT_EQ(id.pipe_name.size(), 24u);
    EXPECT_EQ(id.service_name, "ZorlCliService");
    EXPECT_EQ(id.service_display_name, "zorl-cli Privileged Service");
    EXPECT_EQ(id.program_dir_name, "zorl-cli");
    EXPECT_EQ(id.launchd_label, zorl::build::helper_label);
    EXPECT_EQ(id.launchd_plist, std::string(zorl::build::helper_label) + ".plist");
    EXPECT_EQ(id.mac_support_dir, "/Library/Application Support/zorl-cli");
    EXPECT_EQ(id.tun_inet4_address, "172.20.0.1/30");
    EXPECT_EQ(id.tun_inet4_range, "198.20.0.1/16");
    EXPECT_EQ(id.adapter_name, "zorl-cli-tun");
    // Each digest is a full lower-case SHA-256, or empty in a build without the packaged files.
    for (const std::string* digest : {&id.singbox_sha256, &id.rules_sha256, &id.wintun_sha256}) {
        EXPECT_TRUE(digest->empty() || is_lower_hex_digest(*digest)) << *digest;
    }
    EXPECT_EQ(id.singbox_sha256, zorl::build::singbox_sha256);
    EXPECT_EQ(id.rules_sha256, zorl::build::rules_sha256);
    EXPECT_EQ(id.wintun_sha256, zorl::build::wintun_sha256);
    EXPECT_FALSE(id.reserved_1.has_value());
    EXPECT_FALSE(id.reserved_2.has_value());
    EXPECT_FALSE(id.reserved_3.has_value());
    // Every program builds the same record.
    EXPECT_EQ(product_identity(), id);
}

// The record is process-wide and write-once: each case runs in a fresh process of its own.
TEST(TunIdentityDeathTest, InstallingTwiceInstallsOnceAndKeepsRunning) {
    const auto run = zorl::test::in_fresh_process([] {
        install();
        const zorl_tun::Identity* first = zorl_tun::identity::get();
        install();
        // The same pointer after the second call shows that the record was neither replaced nor
        // moved, which comparing the values alone would miss.
        const bool ok = first != nullptr && zorl_tun::identity::get() == first &&
                        *first == product_identity() &&
                        zorl_tun::identity::pipe_name() == "\\\\.\\pipe\\zorl-cli-helper" &&
                        zorl_tun::identity::service_name() == "ZorlCliService" &&
                        zorl_tun::identity::adapter_name() == "zorl-cli-tun" &&
                        !first->reserved_1 && !first->reserved_2 && !first->reserved_3;
        // _Exit ends the child at once with the verdict as its code, without running static
        // destructors or exit handlers.
        std::_Exit(ok ? 0 : 1);
    });
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u) << run.err;
}

TEST(TunIdentityDeathTest, ThreadsRacingToInstallLeaveOneRecordAndKeepRunning) {
    const auto run = zorl::test::in_fresh_process([] {
        // The count must equal the number of threads started below. With fewer threads
        // arrive_and_wait would block for good; the latch holds all 16 back so that their
        // install() calls overlap.
        std::latch start(16);
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                install();
            });
        }
        for (auto& t : threads) t.join();
        const zorl_tun::Identity* got = zorl_tun::identity::get();
        std::_Exit(got != nullptr && *got == product_identity() ? 0 : 1);
    });
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u) << run.err;
}

TEST(TunIdentityDeathTest, ARecordInstalledByOtherCodeEndsTheProcess) {
    const auto run = zorl::test::in_fresh_process([] {
        zorl_tun::Identity other = product_identity();
        other.pipe_name = R"(\\.\pipe\other)";
        (void)zorl_tun::install(other);
        // The installed record differs from the product's in its pipe name alone, so this call
        // must not accept it. The checks below rule out both exit code 0 and kFreshBodyReturned.
        install();
    });
    EXPECT_TRUE(run.finished);
    EXPECT_NE(run.exit_code, 0u);
    EXPECT_NE(run.exit_code, zorl::test::kFreshBodyReturned);
    EXPECT_NE(run.err.find("zorl-tun: 身份只能注入一次"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace zorl_cli::tun_identity
