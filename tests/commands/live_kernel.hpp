// A running connection for command tests: the stand-in kernel started through the state's
// own proxy runtime (the rig's kernel must be the stand-in), recorded in the connection
// manager as a connected system-proxy connection.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "src/kernel/outbounds.hpp"
#include "src/kernel/route_scope.hpp"
#include "src/state/app_state.hpp"
#include "tests/support/fake_kernel.hpp"

namespace zorl::test {

class LiveKernel {
  public:
    // `outbounds` as the kernel runs them; `scope` the scope record of the connection.
    // `known_controller`: the controller port the manager is told of, when it is not the
    // kernel's own (a scripted server that stands in for the controller).
    LiveKernel(zorl_cli::AppState& state, std::filesystem::path request_log,
               const nlohmann::json& outbounds, std::string config_id,
               std::optional<zorl_cli::RouteSelector> scope = std::nullopt,
               nlohmann::json script = nlohmann::json::object(),
               std::optional<std::uint16_t> known_controller = std::nullopt)
        : state_(state), log_(std::move(request_log)) {
        nlohmann::json config;
        config["log"] = {{"level", "warn"}};
        config["outbounds"] = outbounds;
        config["experimental"]["clash_api"] = {
            {"external_controller", "127.0.0.1:" + std::to_string(port_)}, {"secret", secret_}};
        script["request_log"] = zorl::base::path_to_utf8(log_);
        config["fake_kernel"] = script;
        auto started = state.connection->runtime()->start(
            "live", config, known_controller.value_or(port_), secret_, zorl::test::free_tcp_port());
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        EXPECT_TRUE(zorl::test::wait_for_controller(port_));
        const auto selector = zorl_cli::connection::selector_tag(config);
        state.connection->with_record([&](zorl_cli::ConnectionRecord& r) {
            r.mode = zorl_cli::ConnectMode::system_proxy;
            r.selector_tag = selector;
            r.scope_switch = scope;
            r.state =
                zorl_cli::ConnectionState::connected(config_id, started->pid, "", std::nullopt);
        });
    }
    ~LiveKernel() {
        state_.connection->runtime()->stop();
        state_.connection->with_record([](zorl_cli::ConnectionRecord& r) {
            r.state = zorl_cli::ConnectionState::idle();
            r.mode.reset();
        });
    }
    LiveKernel(const LiveKernel&) = delete;
    LiveKernel& operator=(const LiveKernel&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<RecordedRequest> requests() const { return read_request_log(log_); }
    std::vector<RecordedRequest> requests_to(std::string_view path) const {
        std::vector<RecordedRequest> out;
        for (auto& r : requests())
            if (r.path() == path) out.push_back(r);
        return out;
    }
    // The group's member as the kernel reports it now.
    std::string now_of(std::string_view group) const {
        auto reply = loopback_http("GET", port_, "/proxies/" + std::string(group),
                                   {{"Authorization", "Bearer " + secret_}});
        if (!reply || reply->status != 200) return "<unreadable>";
        return nlohmann::json::parse(reply->body).value("now", "<none>");
    }

  private:
    zorl_cli::AppState& state_;
    std::filesystem::path log_;
    std::uint16_t port_ = zorl::test::free_tcp_port();
    std::string secret_ = "s3cret";
};

// Watches a process from the moment it is handed over: whether it has ended by now.
class ProcessWatch {
  public:
    void watch(DWORD pid) { handle_ = ::OpenProcess(SYNCHRONIZE, FALSE, pid); }
    ~ProcessWatch() {
        if (handle_) ::CloseHandle(handle_);
    }
    bool watching() const { return handle_ != nullptr; }
    bool ended_within(std::chrono::milliseconds limit) const {
        return handle_ &&
               ::WaitForSingleObject(handle_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    }

  private:
    HANDLE handle_ = nullptr;
};

}  // namespace zorl::test
