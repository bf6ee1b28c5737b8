// The TLS front of the update tests (tests/fixtures/tls_front): a TLS port with the trusted
// "localhost" test certificate in front of one scripted plain HTTP test server.
//
//     zorl::test::HttpTestServer server;
//     zorl::test::update::TlsFront front(server.port());   // fails the test when not running
//     zorl::test::TrustedRoot trust(front.cert());
//     ... request front.url("/updates/zorl-cli/latest.json") ...
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/net/http_client.hpp"

namespace zorl::test::update {

// Borrows an HTTPS port for one plain HTTP backend. The constructor reads the front's control port
// and certificate from a JSON state file, asks for a mapping of the backend port and keeps the
// port it gets back; the destructor hands that port in again. Both go through control(), which
// turns a failed request into an empty string. After a failed setup port_ stays 0, so the
// destructor sends nothing, though url() still builds an address with port 0.
class TlsFront {
  public:
    explicit TlsFront(std::uint16_t backend_port) {
        const std::string state_file =
            "Z:" ZORL_TEST_HOST_BUILD_DIR "/test-tls-front/tls_front.json";
        std::ifstream in(state_file);
        // Parsing runs with exceptions off, so a missing or broken file gives a discarded value.
        // The failure is then reported with ADD_FAILURE and a plain return, because the fatal
        // ASSERT macros cannot be used in a constructor.
        const auto state = nlohmann::json::parse(in, nullptr, false);
        if (state.is_discarded() || !state.is_object()) {
            ADD_FAILURE() << "the TLS front is not running (" << state_file
                          << " is missing); run this test through ctest";
            return;
        }
        control_ = state.value("control_port", 0);
        cert_ = state.value("cert", std::string());
        const auto answer = control(fmt::format("/map/{}", backend_port));
        if (answer.empty()) {
            ADD_FAILURE() << "the TLS front did not map port " << backend_port;
            return;
        }
        port_ = std::stoi(answer);
    }
    ~TlsFront() {
        if (port_ != 0) (void)control(fmt::format("/unmap/{}", port_));
    }
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    // "https://localhost:<port>" + path
    std::string url(std::string_view path) const {
        return fmt::format("https://localhost:{}{}", port_, path);
    }
    const std::string& cert() const { return cert_; }

  private:
    std::string control(const std::string& path) const {
        auto client = zorl_cli::http_client::build();
        if (!client) return {};
        zorl_cli::http_client::Request req;
        req.url = fmt::format("http://127.0.0.1:{}{}", control_, path);
        req.timeout = std::chrono::seconds(10);
        auto resp = client->send(req);
        if (!resp || resp->status() != 200) return {};
        return resp->read_all(64).value_or("");
    }

    int control_ = 0;
    int port_ = 0;
    std::string cert_;
};

}  // namespace zorl::test::update
