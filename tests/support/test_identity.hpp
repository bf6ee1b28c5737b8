// A complete identity record for the tests of the helper library.
#pragma once

#include "zorl-tun/identity.hpp"

namespace zorl::test {

// The product's names with made-up build values (identifiers and digests).
inline zorl_tun::Identity test_identity() {
    return zorl_tun::Identity{
        .app_id = "com.zorl.cli.test-application-00000",
        .team_id = "TEST000000",
        .helper_id = "zorl-cli-helper",
        .version = "1.0.7",
        .app_dir_name = "zorl-cli",
        .user_dir_name = ".zorl-cli",
        .loopback_address = "127.0.0.2",
        .pipe_name = R"(\\.\pipe\zorl-cli-helper)",
        .service_name = "ZorlCliService",
        .service_display_name = "zorl-cli Privileged Service",
        .program_dir_name = "zorl-cli",
        .launchd_label = "com.zorl.cli.helper",
        .launchd_plist = "com.zorl.cli.helper.plist",
        .mac_support_dir = "/Library/Application Support/zorl-cli",
        .tun_inet4_address = "172.20.0.1/30",
        .tun_inet4_range = "198.20.0.1/16",
        .adapter_name = "zorl-cli-tun",
        .singbox_sha256 = "1111111111111111111111111111111111111111111111111111111111111111",
        .rules_sha256 = "2222222222222222222222222222222222222222222222222222222222222222",
        .wintun_sha256 = "3333333333333333333333333333333333333333333333333333333333333333",
        .reserved_1 = std::nullopt,
        .reserved_2 = std::nullopt,
        .reserved_3 = std::nullopt,
    };
}

// Installs test_identity() unless a record is installed already (tests of one program
// may share a process). Returns the installed record.
inline const zorl_tun::Identity& use_test_identity() {
    (void)zorl_tun::install(test_identity());
    return zorl_tun::identity::require();
}

}  // namespace zorl::test
