// The local HTTPS test server (tests/fixtures/https_server) as the tests see it, and the
// trust of its certificate in the wine prefix.
//
// CTest starts the server for the tests that require the fixture "https_server" (the
// prefix_tests program). It listens on two ports of 127.0.0.1 with a "localhost"
// certificate each: one that a test may trust for its run, one that is never trusted.
// Every request gets 200 and a JSON echo {"method", "path", "authorization", "user_agent"}.
//
//     auto server = zorl::test::https_test_server();      // fails the test when not running
//     ASSERT_TRUE(server);
//     zorl::test::TrustedRoot trust(server->trusted_cert);  // removed again at scope end
//     ... request server->trusted_url("/v1/mobile/profile") ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorl::test {

struct HttpsTestServer {
    std::uint16_t trusted_port = 0;
    std::uint16_t untrusted_port = 0;
    std::string trusted_cert;  // PEM file, as a Windows path

    // "https://localhost:<port>" + path
    std::string trusted_url(std::string_view path) const;
    std::string untrusted_url(std::string_view path) const;
};

// The running server; a test failure (and none) when CTest did not start it.
std::optional<HttpsTestServer> https_test_server();

// Adds a certificate (PEM file) to the CurrentUser "Root" store of the wine prefix and
// removes every copy of it again on destruction. Trust is only reliably seen by
// connections made in this process after the certificate was added.
class TrustedRoot {
  public:
    explicit TrustedRoot(const std::string& pem_path);
    ~TrustedRoot();
    TrustedRoot(const TrustedRoot&) = delete;
    TrustedRoot& operator=(const TrustedRoot&) = delete;

    bool added() const { return added_; }

  private:
    std::vector<unsigned char> der_;
    bool added_ = false;
};

}  // namespace zorl::test
