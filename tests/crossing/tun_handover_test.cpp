// What the client hands the service in TUN mode must pass the service's gate: a profile's
// configuration assembled and sanitised by the client, then validated as the service does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/kernel/assemble.hpp"
#include "src/core/tun_identity.hpp"
#include "src/kernel/sanitize.hpp"
#include "src/service/config_validate.hpp"
#include "tests/support/test_data.hpp"

namespace zorl_cli {
namespace {

TEST(TunHandOver, ASanitisedProfileOfTheAdmittedKindsPassesTheServicesGate) {
    tun_identity::install();
    const std::string profile = zorl::test::read_test_data("service/tun-1.12.json");
    auto parsed = assemble::parse_config(profile);
    ASSERT_TRUE(parsed) << parsed.error().message;
    AssembleParams params;
    params.mode = ConnectMode::tun;
    auto assembled = assemble::build_config(std::move(*parsed), params);
    ASSERT_TRUE(assembled) << assembled.error().message;
    auto sanitized = assemble::sanitize(std::move(*assembled));
    ASSERT_TRUE(sanitized) << sanitized.error().message;

    const zorl_service::protocol::RuleSetMap rules{
        {"geosite-cn", L"C:\\ProgramData\\zorl-cli\\rules\\geosite-cn.srs"},
        {"geoip-cn", L"C:\\ProgramData\\zorl-cli\\rules\\geoip-cn.srs"}};
    const auto validated =
        zorl_service::protocol::validate_config(sanitized->dump(), rules, 40001, "secret");
    ASSERT_TRUE(validated) << validated.error().message;
    EXPECT_EQ((*validated)["experimental"]["clash_api"]["external_controller"],
              "127.0.0.1:40001");
    EXPECT_EQ((*validated)["inbounds"][0]["type"], "tun");
}

}  // namespace
}  // namespace zorl_cli
