// A connection manager driving the stand-in kernel, started through the real system-proxy
// runtime, with short intervals; and a recorder for the state hook.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "src/connection/connection.hpp"
#include "src/kernel/outbounds.hpp"
#include "src/kernel/proxy_runtime.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl::test {

// The rig speaks the client's own names.
using namespace ::zorl_cli;

inline ConnectionOptions fast_options() {
    ConnectionOptions o;
    o.probe_pause = std::chrono::milliseconds(50);
    o.sampler_interval = std::chrono::milliseconds(200);
    o.probe_timing.retry_pause = std::chrono::milliseconds(50);
    return o;
}

// A snapshot with its uptime reduced to whether it has one: two snapshots of one connection
// taken a moment apart differ in their uptime once a second boundary lies between them.
inline ConnectionSnapshot without_uptime(ConnectionSnapshot s) {
    if (s.uptime_seconds) s.uptime_seconds = 0;
    return s;
}

// Every snapshot the state hook received, in order.
class Recorder {
  public:
    StateHook hook() {
        return [this](const ConnectionSnapshot& s) {
            std::lock_guard lock(mutex_);
            seen_.push_back(s);
        };
    }
    std::vector<ConnectionSnapshot> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<ConnectionSnapshot> seen_;
};

class Rig {
  public:
    explicit Rig(ConnectionOptions options = fast_options())
        : http_(*http_client::build()),
          runtime_(
              std::make_shared<WindowsProxyRuntime>(zorl::test::fake_kernel_exe(), dir_.path())),
          manager_(std::make_shared<ConnectionManager>(nullptr, http_, runtime_, nullptr, nullptr,
                                                       std::move(options))) {}
    ~Rig() {
        manager_.reset();
        runtime_->stop();
    }

    // Starts the stand-in kernel with these outbounds and script, and records a connected
    // system-proxy connection on it (selector tag from the configuration).
    void start_kernel(const nlohmann::json& outbounds,
                      nlohmann::json script = nlohmann::json::object(),
                      nlohmann::json route = nullptr) {
        nlohmann::json config;
        config["log"] = {{"level", "warn"}};
        config["outbounds"] = outbounds;
        if (!route.is_null()) config["route"] = route;
        config["experimental"]["clash_api"] = {
            {"external_controller", "127.0.0.1:" + std::to_string(port_)}, {"secret", secret_}};
        script["request_log"] = zorl::base::path_to_utf8(log_path());
        config["fake_kernel"] = script;
        auto started = runtime_->start("rig", config, port_, secret_, zorl::test::free_tcp_port());
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(zorl::test::wait_for_controller(port_));
        const auto selector = connection::selector_tag(config);
        manager_->with_record([&](ConnectionRecord& r) {
            r.mode = ConnectMode::system_proxy;
            r.selector_tag = selector;
            r.state = ConnectionState::connected("p1", started->pid, "", std::nullopt);
        });
    }

    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& secret() const { return secret_; }
    std::filesystem::path log_path() const { return dir_.path() / L"requests.log"; }
    std::vector<zorl::test::RecordedRequest> requests() const {
        return zorl::test::read_request_log(log_path());
    }
    // The requests whose path is `path`.
    std::vector<zorl::test::RecordedRequest> requests_to(std::string_view path) const {
        std::vector<zorl::test::RecordedRequest> out;
        for (auto& r : requests())
            if (r.path() == path) out.push_back(r);
        return out;
    }

    ConnectionManager& m() { return *manager_; }
    const std::shared_ptr<ConnectionManager>& manager() { return manager_; }
    const http_client::Client& http() const { return http_; }
    const zorl::test::TempDir& dir() const { return dir_; }

  private:
    zorl::test::TempDir dir_;
    std::uint16_t port_ = zorl::test::free_tcp_port();
    std::string secret_ = "s3cret";
    http_client::Client http_;
    std::shared_ptr<WindowsProxyRuntime> runtime_;
    std::shared_ptr<ConnectionManager> manager_;
};

// Outbounds: a selector "proxy" over the given nodes (shadowsocks), and a direct one.
inline nlohmann::json group_of(const std::vector<std::string>& nodes,
                               const std::string& selector = "proxy") {
    nlohmann::json list = nlohmann::json::array();
    list.push_back({{"type", "selector"}, {"tag", selector}, {"outbounds", nodes}});
    for (const auto& n : nodes) list.push_back({{"type", "shadowsocks"}, {"tag", n}});
    list.push_back({{"type", "direct"}, {"tag", "direct"}});
    return list;
}

}  // namespace zorl::test
