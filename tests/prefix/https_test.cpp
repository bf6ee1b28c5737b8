// HTTPS through the shared client: certificates are checked against the Windows trusted
// roots, and an untrusted certificate is a failure to connect.
#include "src/net/http_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/https_test_server.hpp"

namespace zorl_cli::http_client {
namespace {

// The echo test compares this Authorization value with what the server says it received, so a
// change here has to be made there too. Ten seconds bounds how long either test waits on one
// request.
Request get(std::string url) {
    Request req;
    req.url = std::move(url);
    req.headers = {{"Authorization", "Basic em9ybDp0b2tlbg=="}};
    req.timeout = std::chrono::seconds(10);
    return req;
}

TEST(SharedHttpClientTls, TrustedCertificatePasses) {
    const auto server = zorl::test::https_test_server();
    ASSERT_TRUE(server);
    // The object is named so that it lives until the test ends; an unnamed temporary would be
    // destroyed before the request goes out.
    const zorl::test::TrustedRoot trust(server->trusted_cert);
    ASSERT_TRUE(trust.added());

    auto client = build();
    ASSERT_TRUE(client.has_value());
    auto resp = client->send(get(server->trusted_url("/v1/mobile/profile")));
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->status(), 200);
    // The false argument turns parse exceptions off: a body that is not JSON gives a discarded
    // value and fails the object check below.
    const auto echo = nlohmann::json::parse(resp->read_all(4096).value_or(""), nullptr, false);
    ASSERT_TRUE(echo.is_object());
    EXPECT_EQ(echo["path"], "/v1/mobile/profile");
    EXPECT_EQ(echo["authorization"], "Basic em9ybDp0b2tlbg==");
    EXPECT_EQ(echo["user_agent"], user_agent());
}

TEST(SharedHttpClientTls, UntrustedCertificateFailsToConnect) {
    const auto server = zorl::test::https_test_server();
    ASSERT_TRUE(server);
    auto client = build();
    ASSERT_TRUE(client.has_value());
    // Same kind of server, but this test adds no trusted root. The failure has to come from send
    // itself, before there is a response.
    auto resp = client->send(get(server->untrusted_url("/v1/mobile/profile")));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, ErrorKind::connect);
    // Wine reports 12157 (secure channel error) where Windows reports 12175.
    EXPECT_TRUE(resp.error().code == 12157 || resp.error().code == 12175) << resp.error().code;
}

}  // namespace
}  // namespace zorl_cli::http_client
