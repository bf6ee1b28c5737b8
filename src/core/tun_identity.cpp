/*
 * Fills one identity record from the build's constants and fixed literals and hands it to the
 * zorl_tun library. install() builds the record through product_identity() inside a once-guard, so
 * callers on several threads make one attempt between them.
 */
#include "src/core/tun_identity.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "zorl_build_config.hpp"

namespace zorl_cli::tun_identity {

zorl_tun::Identity product_identity() {
    // Used twice below, so that the label and the plist file name, which is the label plus
    // ".plist", cannot drift apart.
    const std::string launchd_label(zorl::build::helper_label);
    return zorl_tun::Identity{
        .app_id = std::string(zorl::build::app_identifier),
        .team_id = std::string(zorl::build::team_identifier),
        .helper_id = "zorl-cli-helper",
        .version = std::string(zorl::build::version),
        .app_dir_name = "zorl-cli",
        .user_dir_name = ".zorl-cli",
        .loopback_address = "127.0.0.2",
        .pipe_name = R"(\\.\pipe\zorl-cli-helper)",
        .service_name = "ZorlCliService",
        .service_display_name = "zorl-cli Privileged Service",
        .program_dir_name = "zorl-cli",
        .launchd_label = launchd_label,
        .launchd_plist = launchd_label + ".plist",
        .mac_support_dir = "/Library/Application Support/zorl-cli",
        .tun_inet4_address = "172.20.0.1/30",
        .tun_inet4_range = "198.20.0.1/16",
        .adapter_name = "zorl-cli-tun",
        .singbox_sha256 = std::string(zorl::build::singbox_sha256),
        .rules_sha256 = std::string(zorl::build::rules_sha256),
        .wintun_sha256 = std::string(zorl::build::wintun_sha256),
        .reserved_1 = std::nullopt,
        .reserved_2 = std::nullopt,
        .reserved_3 = std::nullopt,
    };
}

void install() {
    static std::once_flag once;
    // A second thread that arrives during the first call waits here until the record is installed.
    std::call_once(once, [] {
        if (!zorl_tun::install(product_identity())) {
            std::fputs("zorl-tun: 身份只能注入一次\n", stderr);
            // abort() need not flush streams, so the message is pushed out first.
            std::fflush(stderr);
            std::abort();
        }
    });
}

}  // namespace zorl_cli::tun_identity
