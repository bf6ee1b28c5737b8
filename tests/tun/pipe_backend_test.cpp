/*
 * Drives WindowsPipeBackend against a fake Windows service: what it reports about the service,
 * what it sends through the pipe, and how replies turn into results or errors. The fixture
 * supplies a backend with short time limits, and a test that needs a service creates and starts a
 * FakeService in its own body. Requests then go from the backend to that fake, which answers by
 * itself or as told through script(), and requests() gives back what was received. The last test
 * covers the Windows helper registrar without the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tests/fixtures/fake_service/harness.hpp"
#include "zorl-tun/backend.hpp"
#include "zorl-tun/windows/pipe_backend.hpp"

namespace zorl_tun {
namespace {

using namespace std::chrono_literals;

// Compared in full, so any change to the wording in the backend has to be repeated here.
const char* const helper_missing_text =
    "Zorl 特权服务没有运行。接管全部流量要用到它；如果还没有安装，应用会在需要时请求管理员权限";

// Googletest builds a new fixture object for each test, so no backend state carries over from one
// test to the next.
class PipeBackend : public ::testing::Test {
  protected:
    // Runs after the backend member is constructed but before the test body, so the fake identity
    // is in place by the first backend call.
    void SetUp() override { zorl::test::use_fake_service_identity(); }

    // Bounds each exchange to a few seconds, so a reply that does not come fails the test instead
    // of stalling it. A limit not set here keeps its default.
    static pipe_client::Limits fast_limits() {
        pipe_client::Limits limits;
        limits.write = 1000ms;
        limits.read_start = 2000ms;
        limits.read_other = 2000ms;
        return limits;
    }

    WindowsPipeBackend backend{fast_limits()};
};

TEST_F(PipeBackend, HelperStatusFollowsTheServiceManager) {
    // One error stands for three situations below: no service, a stopped service, and a running
    // service whose program is gone. Comparing a result with std::unexpected fails if the call
    // succeeded and otherwise compares the whole error.
    const TunClientError missing(TunErrorCode::helper_missing, helper_missing_text);

    // Not installed.
    EXPECT_EQ(backend.helper_status(), HelperStatus::not_registered);
    EXPECT_EQ(backend.ensure_helper(), std::unexpected(missing));

    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    // Installed and stopped.
    EXPECT_EQ(backend.helper_status(), HelperStatus::not_registered);
    EXPECT_EQ(backend.ensure_helper(), std::unexpected(missing));

    // Running from an existing program.
    ASSERT_TRUE(service.start());
    EXPECT_EQ(backend.helper_status(), HelperStatus::enabled);
    EXPECT_TRUE(backend.ensure_helper().has_value());

    // Running, but its configured program is gone.
    ASSERT_TRUE(service.set_program(LR"("C:\no-such-folder\zorl-cli-service.exe" --service)"));
    // The service is still running here, so this result comes from checking the configured program
    // and not from the service state.
    EXPECT_EQ(backend.helper_status(), HelperStatus::not_found);
    EXPECT_EQ(backend.ensure_helper(), std::unexpected(missing));

    // Running, with a folder where the program should be.
    ASSERT_TRUE(service.set_program(L"C:\\windows"));
    // The path names a folder, so a check that only asks whether the path exists would not be
    // enough to get this result.
    EXPECT_EQ(backend.helper_status(), HelperStatus::not_found);

    // Stopped again.
    ASSERT_TRUE(service.stop());
    // The configured program is still the folder, yet the answer is not_registered and not
    // not_found: a stopped service is reported as such whatever its program is.
    EXPECT_EQ(backend.helper_status(), HelperStatus::not_registered);
}

TEST_F(PipeBackend, StartStopAndStatusThroughThePipe) {
    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    ASSERT_TRUE(service.start());

    const auto idle = backend.status();
    ASSERT_TRUE(idle.has_value()) << idle.error().message();
    EXPECT_FALSE(idle->running);
    EXPECT_EQ(idle->pid, std::nullopt);

    // Passed to start() as text. In the request list at the end it appears as an escaped JSON
    // string, not as a nested object.
    const std::string config = R"({"inbounds":[{"type":"tun"}]})";
    const auto started = backend.start(config);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    EXPECT_EQ(started->pid, 4242u);
    EXPECT_EQ(started->clash_api, (ClashApi{"127.0.0.1:19090", std::string(48, 'a')}));
    // A default DnsHijack is expected when the start reply brings no other values for it.
    EXPECT_EQ(started->dns_hijack, DnsHijack{});

    const auto running = backend.status();
    ASSERT_TRUE(running.has_value()) << running.error().message();
    EXPECT_TRUE(running->running);
    EXPECT_EQ(running->pid, std::optional<std::uint32_t>(4242));
    // Checked against the value start() returned, since the start time is not fixed. Both calls
    // must report the same moment.
    EXPECT_EQ(running->since, std::optional<std::string>(started->since));

    EXPECT_TRUE(backend.stop().has_value());
    const auto stopped = backend.status();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(stopped->running);

    // stop_session is the same stop request.
    EXPECT_TRUE(backend.stop_session(10s).has_value());

    // Pins the exact bytes and order of the six requests: status, start, status, stop, status, and
    // the stop sent by stop_session. The 10 s given to stop_session does not show up in its
    // request.
    EXPECT_EQ(service.requests(),
              (std::vector<std::string>{
                  R"({"method":"status"})",
                  R"({"method":"start","config":"{\"inbounds\":[{\"type\":\"tun\"}]}"})",
                  R"({"method":"status"})", R"({"method":"stop"})", R"({"method":"status"})",
                  R"({"method":"stop"})"}));
}

TEST_F(PipeBackend, RefusalsAndUnreadableResults) {
    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    ASSERT_TRUE(service.start());

    // A refused start keeps the service's code, message and wire code.
    service.script({{"reply", "error"}, {"code", "config_invalid"}, {"message", "配置不对"}});
    EXPECT_EQ(backend.start("{}"),
              std::unexpected(TunClientError(TunErrorCode::config_invalid, "配置不对",
                                             nlohmann::json({{"wire_code", "config_invalid"}}))));
    // Returns the fake to its own replies, so the next status can show the refused start as
    // last_error.
    service.script({{"reply", "auto"}});
    const auto after = backend.status();
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(after->last_error.has_value());
    EXPECT_EQ(after->last_error->code, TunErrorCode::config_invalid);

    // A start result without pid.
    service.script({{"result", {{"clash_api", {{"addr", "a"}, {"secret", "s"}}}, {"since", "t"}}}});
    // The reply has clash_api and since, so the absent pid alone must make the whole result
    // unreadable. No partly filled result is handed to the caller.
    const auto start = backend.start("{}");
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error().code(), TunErrorCode::transport_error);
    EXPECT_EQ(start.error().message(), "特权服务返回了无法识别的启动结果");
    EXPECT_EQ(start.error().local_code(), "transport_error");
    EXPECT_TRUE(start.error().detail()->contains("detail"));

    // A start that succeeds without a result.
    service.script({{"reply", "body"}, {"body", R"({"ok":true})"}});
    // Here the reply is a success with no result at all, and it must end in the same message as a
    // result that lacks a field.
    EXPECT_EQ(backend.start("{}").error().message(), "特权服务返回了无法识别的启动结果");

    // A status result that is no snapshot.
    service.script({{"result", "running"}});
    // The result is a plain string where an object is expected. The error code matches the one for
    // an unreadable start, and only the message tells the two apart.
    const auto status = backend.status();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code(), TunErrorCode::transport_error);
    EXPECT_EQ(status.error().message(), "特权服务返回了无法识别的状态");
    EXPECT_EQ(status.error().local_code(), "transport_error");

    // A stop result is dropped, whatever it is.
    EXPECT_TRUE(backend.stop().has_value());

    // A failed exchange: the pipe client's error.
    service.script({{"reply", "none"}});
    const auto broken = backend.stop();
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().code(), TunErrorCode::transport_error);
    EXPECT_EQ(broken.error().message(), "与 Zorl 特权服务的连接失败");
}

TEST_F(PipeBackend, OperationsThatNeverReachTheService) {
    // Nothing is installed: these answer without the pipe.
    EXPECT_EQ(backend.presence(), PresenceOutcome::not_applicable);
    EXPECT_TRUE(backend.post_stop_hook().has_value());
    EXPECT_EQ(backend.install_helper(),
              std::unexpected(TunClientError(TunErrorCode::unsupported_platform,
                                             "这个平台还不支持接管全部流量，请改用代理模式")));
    // ipconfig may or may not know /flushdns here; either way the answer is quick and a
    // failure carries the runner's text.
    const auto flushed = backend.flush_dns();
    // A successful flush is accepted without further checks. On failure only the fixed prefix is
    // compared, because the text after it depends on the machine.
    if (!flushed) {
        EXPECT_EQ(flushed.error().code(), TunErrorCode::internal);
        EXPECT_TRUE(flushed.error().message().starts_with("刷新 DNS 缓存失败："));
        EXPECT_EQ(flushed.error().detail(), std::nullopt);
    }
    EXPECT_NE(new_windows_pipe(), nullptr);
    EXPECT_EQ(WindowsPipeBackend::id, "windows_pipe");
}

// Registering and unregistering fail with the same error, while refresh succeeds with nothing
// registered. The error's code is the string helper_missing, although status() answers
// unsupported.
TEST(HelperRegistrar, TheWindowsStubSupportsNothing) {
    const auto registrar = HelperRegistrar::new_windows();
    EXPECT_EQ(registrar->name(), "unsupported");
    EXPECT_EQ(registrar->status(), HelperStatus::unsupported);
    const RegistrarError expected{"helper_missing", "这个平台上还不支持接管全部流量"};
    EXPECT_EQ(registrar->register_helper(), std::unexpected(expected));
    EXPECT_EQ(registrar->unregister(), std::unexpected(expected));
    EXPECT_TRUE(registrar->refresh().has_value());
}

}  // namespace
}  // namespace zorl_tun
