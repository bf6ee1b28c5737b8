// The stand-in service's tunnel of the stand-in kernel, as the client's tests use it: a
// start runs a real kernel and answers with its pid and controller, status follows that
// kernel, stop and the service's own stop end it, and replies can be scripted per method.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/file.hpp"
#include "tests/fixtures/fake_service/harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/sync.hpp"
#include "zorl-tun/windows/pipe_backend.hpp"

namespace zorl_tun {
namespace {

using namespace std::chrono_literals;
using zorl::test::Opened;

// A configuration as the client sends it in TUN mode: no controller port, no secret.
const std::string tun_config =
    R"({"inbounds":[{"type":"tun","tag":"tun-in"}],"outbounds":[{"type":"direct","tag":"direct"}],)"
    R"("experimental":{"clash_api":{"external_controller":"127.0.0.1:0","secret":""}}})";

std::uint16_t port_of(const ClashApi& api) {
    return static_cast<std::uint16_t>(std::stoi(api.addr.substr(api.addr.rfind(':') + 1)));
}

// An empty text passes as well, so the caller checks the length separately.
bool is_lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class FakeServiceTunnel : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before the service is made and the backend is used, since reading an identity
        // field with no record installed is a failed assertion.
        zorl::test::use_fake_service_identity();
        owned_ = std::make_unique<zorl::test::FakeService>();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on a
        // started service.
        ASSERT_TRUE(service().created());
        ASSERT_TRUE(service().start());
        service().script({{"kernel", true}});
    }
    zorl::test::FakeService& service() { return *owned_; }

    // Constructed with the fixture and therefore before SetUp has run; its first call comes in the
    // test body.
    WindowsPipeBackend backend;

  private:
    // Held by pointer so that it can be made inside SetUp, after the identity is in place.
    std::unique_ptr<zorl::test::FakeService> owned_;
};

TEST_F(FakeServiceTunnel, StartRunsTheKernelWithItsOwnControllerAndStopEndsIt) {
    const auto started = backend.start(tun_config);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // 4242 is the pid that the service reports when it is not scripted to run a kernel.
    EXPECT_NE(started->pid, 4242u);
    EXPECT_TRUE(started->clash_api.addr.starts_with("127.0.0.1:"));
    // The configuration asks for port 0 and an empty secret, so a real port and a 48-digit secret
    // show that the reply carries values chosen at the start and not an echo of the request.
    EXPECT_NE(port_of(started->clash_api), 0);
    EXPECT_EQ(started->clash_api.secret.size(), 48u);
    EXPECT_TRUE(is_lower_hex(started->clash_api.secret));
    // Opened while the first kernel runs, so its end can still be observed after the second start
    // has replaced it.
    Opened kernel(started->pid, "fake_kernel.exe");
    ASSERT_TRUE(kernel.valid());
    EXPECT_TRUE(kernel.running());

    // The controller is the kernel's own, ready when the reply comes, with the reply's secret.
    const auto port = port_of(started->clash_api);
    const auto version = zorl::test::loopback_http(
        "GET", port, "/version", {{"Authorization", "Bearer " + started->clash_api.secret}});
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->status, 200);
    // The same request without the header is refused, so the 200 above really depended on the
    // secret.
    EXPECT_EQ(zorl::test::loopback_http("GET", port, "/version")->status, 401);

    const auto running = backend.status();
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(running->running);
    // Status must repeat what the start reply said, so a client can pick up the tunnel again from
    // status alone.
    EXPECT_EQ(running->pid, std::optional<std::uint32_t>(started->pid));
    EXPECT_EQ(running->since, std::optional<std::string>(started->since));
    EXPECT_EQ(running->clash_api, std::optional<ClashApi>(started->clash_api));

    // A second start replaces the tunnel: the first kernel ends.
    const auto second = backend.start(tun_config);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_TRUE(kernel.ends_within(5000));
    // The secret is made anew for each start; the old one is of no use against the new kernel.
    EXPECT_NE(second->clash_api.secret, started->clash_api.secret);
    Opened second_kernel(second->pid, "fake_kernel.exe");
    ASSERT_TRUE(second_kernel.valid());

    EXPECT_TRUE(backend.stop().has_value());
    EXPECT_TRUE(second_kernel.ends_within(5000));
    const auto stopped = backend.status();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(stopped->running);
    EXPECT_EQ(stopped->pid, std::nullopt);
    EXPECT_EQ(stopped->clash_api, std::nullopt);
}

TEST_F(FakeServiceTunnel, StatusFollowsAKernelThatExitsAndTheServiceStopEndsItsKernel) {
    service().script({{"kernel", true}, {"kernel_script", {{"exit_after_ms", 300}}}});
    const auto started = backend.start(tun_config);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // The exit is noticed some time after it happens, hence the polling. The four conditions must
    // hold in one and the same snapshot, so a stopped state with a leftover pid does not count.
    EXPECT_TRUE(zorl::test::eventually([&] {
        const auto s = backend.status();
        return s && !s->running && !s->pid && !s->clash_api && !s->since;
    }));
    // A tunnel that started and ended later leaves no last_error, unlike the failed starts in the
    // next test.
    EXPECT_FALSE(backend.status()->last_error.has_value());

    // This script has no exit_after_ms, so the kernel's end below is due to the service's stop and
    // not to a timer.
    service().script({{"kernel", true}});
    const auto again = backend.start(tun_config);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    Opened kernel(again->pid, "fake_kernel.exe");
    ASSERT_TRUE(kernel.valid());
    ASSERT_TRUE(service().stop());
    EXPECT_TRUE(kernel.ends_within(5000));
}

TEST_F(FakeServiceTunnel, ScriptedRefusalsAndADroppedStart) {
    struct Case {
        const char* name;
        nlohmann::json script;
        TunErrorCode code;
        // An empty message also switches off the last_error check below, so the dropped connection
        // is judged by its code and the stopped state alone.
        std::string message;  // empty: not compared
    };
    const Case cases[] = {
        {"refused start",
         {{"kernel", true},
          {"methods",
           {{"start", {{"reply", "error"}, {"code", "config_forbidden"}, {"message", "不允许"}}}}}},
         TunErrorCode::config_forbidden,
         "不允许"},
        {"kernel fails at start",
         {{"kernel", true}, {"kernel_script", {{"check_error", "boom"}}}},
         TunErrorCode::tun_start_failed,
         "sing-box 启动后退出，退出码 1"},
        {"connection dropped",
         {{"kernel", true}, {"methods", {{"start", {{"reply", "none"}}}}}},
         TunErrorCode::transport_error,
         ""},
    };
    // The cases share one service, so each also shows that the failure before it did not stop the
    // service from answering.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().script(c.script);
        const auto started = backend.start(tun_config);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().code(), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(started.error().message(), c.message);
        }
        // Status is still answered as usual, and no tunnel runs.
        const auto status = backend.status();
        ASSERT_TRUE(status.has_value()) << status.error().message();
        EXPECT_FALSE(status->running);
        if (!c.message.empty()) {
            ASSERT_TRUE(status->last_error.has_value());
            // The failure is remembered: status reports the same code that the start reply gave.
            EXPECT_EQ(status->last_error->code, c.code);
        }
    }
}

TEST_F(FakeServiceTunnel, ADelayScriptedForOneMethodHoldsOnlyThatMethod) {
    service().script({{"kernel", true}, {"methods", {{"start", {{"delay_ms", 800}}}}}});
    const auto clock = [] { return std::chrono::steady_clock::now(); };
    auto before = clock();
    ASSERT_TRUE(backend.status().has_value());
    // The bound lies below the scripted 800 ms, so a status held up by the start's delay would
    // fail here.
    EXPECT_LT(clock() - before, 700ms);
    // Taken afresh, so the time spent on status does not count towards the 800 ms.
    before = clock();
    const auto started = backend.start(tun_config);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_GE(clock() - before, 800ms);
    EXPECT_TRUE(backend.stop().has_value());
}

}  // namespace
}  // namespace zorl_tun
