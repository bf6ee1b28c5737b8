// A connection manager over a TUN session whose backend runs in the test: it takes the
// configuration as the service would, starts the stand-in kernel with it on a controller
// of its own, and answers start, stop and status from that kernel. Refusals, a missing
// helper, a kernel that dies and a throwing step are scripted.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "src/connection/connect.hpp"
#include "tests/connection/connect_rig.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "zorl-tun/backend.hpp"
#include "zorl-tun/presence.hpp"
#include "zorl-tun/session.hpp"

namespace zorl::test {

using namespace ::zorl_cli;
using zorl_tun::TunClientError;
using zorl_tun::TunErrorCode;
using zorl_tun::TunResult;

class ScriptedTunBackend final : public zorl_tun::TunBackend {
  public:
    // What the next operations do.
    std::atomic<bool> helper_missing{false};
    std::atomic<bool> throw_on_ensure{false};
    std::atomic<bool> throw_after_start{false};  // starts the kernel, then throws
    std::atomic<bool> kernel_dies_after_start{false};
    // The service starts the tunnel, but its reply never reaches the client: the start
    // ends with the pipe's time-out while the tunnel runs on.
    std::atomic<bool> start_reply_lost{false};
    std::optional<std::string> refuse_start;  // wire code of a refusal
    std::optional<TunErrorCode> refuse_stop;  // a local failure of stop
    std::atomic<bool> throw_on_stop{false};
    std::atomic<int> status_delay_ms{0};  // a slow pipe exchange
    // When set (before the stop), a stop waits here until the test opens the gate: the
    // service holds its reply.
    std::shared_ptr<Gate> stop_gate;
    std::atomic<int> stops_held{0};
    nlohmann::json kernel_script = nlohmann::json::object();

    std::atomic<bool> throw_on_post_stop{false};
    std::atomic<bool> post_stop_fails{false};

    std::atomic<int> starts{0}, stops{0}, statuses{0}, flushes{0}, post_stops{0};
    // The limit of the last stop_session.
    std::atomic<std::int64_t> stop_limit_ms{-1};

    TunResult<zorl_tun::HelperStatus> helper_status() override {
        return helper_missing ? zorl_tun::HelperStatus::not_found : zorl_tun::HelperStatus::enabled;
    }
    TunResult<void> ensure_helper() override {
        if (throw_on_ensure) throw std::runtime_error("scm broke");
        if (helper_missing)
            return std::unexpected(
                TunClientError::local(TunErrorCode::helper_missing,
                                      "Zorl "
                                      "特权服务没有运行。接管全部流量要用到它；如果还没有安装，应用"
                                      "会在需要时请求管理员权限",
                                      "service stopped"));
        return {};
    }
    TunResult<zorl_tun::StartReply> start(const std::string& config) override {
        ++starts;
        {
            std::lock_guard lock(mutex_);
            configs_.push_back(config);
        }
        if (refuse_start)
            return std::unexpected(
                TunClientError::refused(*refuse_start, "服务拒绝：" + *refuse_start));
        auto doc = nlohmann::json::parse(config);
        const std::uint16_t port = free_tcp_port();
        zorl_tun::ClashApi api{"127.0.0.1:" + std::to_string(port), "tun-secret"};
        doc["experimental"]["clash_api"] = {{"external_controller", api.addr},
                                            {"secret", api.secret}};
        doc.erase("inbounds");  // the stand-in has no TUN adapter to open
        doc["fake_kernel"] = kernel_script;
        const auto file = dir_.path() / (L"tun-" + std::to_wstring(port) + L".json");
        std::ofstream(file, std::ios::binary) << doc.dump();
        auto kernel =
            std::make_unique<KernelRun>(std::vector<std::wstring>{L"run", L"-c", file.wstring()});
        zorl_tun::StartReply reply;
        reply.pid = kernel->pid();
        reply.clash_api = api;
        reply.since =
            zorl::base::format_rfc3339_utc(zorl::base::system_now() - std::chrono::seconds(90));
        {
            std::lock_guard lock(mutex_);
            kernel_ = std::move(kernel);
            reply_ = reply;
            if (kernel_dies_after_start) kernel_.reset();
        }
        if (throw_after_start) throw std::runtime_error("pipe broke");
        if (start_reply_lost)
            return std::unexpected(TunClientError::local(
                TunErrorCode::timeout, "后台助手没有在限定时间内回复", "start reply timed out"));
        return reply;
    }
    TunResult<void> stop() override { return stop_session(std::chrono::seconds(10)); }
    TunResult<void> stop_session(std::chrono::milliseconds limit) override {
        ++stops;
        stop_limit_ms = limit.count();
        if (stop_gate) {
            ++stops_held;
            stop_gate->wait();
        }
        if (throw_on_stop) throw std::runtime_error("pipe broke");
        if (refuse_stop) return std::unexpected(TunClientError(*refuse_stop, "停止被拒绝"));
        std::lock_guard lock(mutex_);
        kernel_.reset();
        reply_.reset();
        return {};
    }
    TunResult<void> flush_dns() override {
        ++flushes;
        return {};
    }
    TunResult<void> post_stop_hook() override {
        ++post_stops;
        if (throw_on_post_stop) throw std::runtime_error("hook broke");
        if (post_stop_fails)
            return std::unexpected(TunClientError(TunErrorCode::internal, "清理失败"));
        return {};
    }
    TunResult<zorl_tun::TunSnapshot> status() override {
        ++statuses;
        std::this_thread::sleep_for(std::chrono::milliseconds(status_delay_ms.load()));
        std::lock_guard lock(mutex_);
        zorl_tun::TunSnapshot s;
        if (kernel_ && !kernel_->wait(std::chrono::milliseconds(0)) && reply_) {
            s.running = true;
            s.pid = reply_->pid;
            s.clash_api = reply_->clash_api;
            s.since = reply_->since;
        }
        return s;
    }
    TunResult<void> install_helper() override { return {}; }
    TunResult<zorl_tun::PresenceOutcome> presence() override {
        return zorl_tun::PresenceOutcome::not_applicable;
    }

    // The tunnel's kernel ends as if it crashed.
    void kill_kernel() {
        std::lock_guard lock(mutex_);
        kernel_.reset();
    }
    std::optional<zorl_tun::StartReply> reply() const {
        std::lock_guard lock(mutex_);
        return reply_;
    }
    std::vector<std::string> configs() const {
        std::lock_guard lock(mutex_);
        return configs_;
    }

  private:
    TempDir dir_;
    mutable std::mutex mutex_;
    std::unique_ptr<KernelRun> kernel_;
    std::optional<zorl_tun::StartReply> reply_;
    std::vector<std::string> configs_;
};

class ScriptedPreStart final : public zorl_tun::PreStartCheck {
  public:
    std::atomic<bool> throws{false};
    std::expected<void, TunClientError> pre_start_check() override {
        if (throws) throw std::runtime_error("presence broke");
        return {};
    }
};

// A profile configuration for TUN mode: the nodes of profile_config with the DNS and route
// sections that TUN sanitising needs.
inline std::string tun_config(const std::vector<std::string>& nodes,
                              nlohmann::json route = {{"final", "proxy"}}) {
    auto config = nlohmann::json::parse(profile_config(nodes));
    config["dns"] = nlohmann::json::object();
    config["route"] = std::move(route);
    return config.dump();
}

inline Profile tun_profile(std::string id = "t1") {
    Profile p;
    p.id = std::move(id);
    p.name = "隧道";
    p.connect_mode = ConnectMode::tun;
    return p;
}

class TunRig {
  public:
    explicit TunRig(ConnectionOptions options = connect_options(), bool identity = true) {
        if (identity) use_test_identity();
        backend_ = std::make_shared<ScriptedTunBackend>();
        zorl_tun::TunSession::Options session_options;
        session_options.confirm_interval = std::chrono::seconds(0);
        session_ = std::make_shared<zorl_tun::TunSession>(backend_, "test", session_options);
        pre_start_ = std::make_shared<ScriptedPreStart>();
        manager_ = std::make_shared<ConnectionManager>(session_, *http_client::build(), nullptr,
                                                       nullptr, pre_start_, std::move(options));
        ConnectionManager::new_shared(manager_);
        manager_->on_state_change(recorder_.hook());
    }
    ~TunRig() {
        manager_->shutdown();
        manager_.reset();
    }

    ConnectionManager& m() { return *manager_; }
    ScriptedTunBackend& backend() { return *backend_; }
    ScriptedPreStart& pre_start() { return *pre_start_; }
    zorl_tun::TunSession& session() { return *session_; }
    Recorder& recorder() { return recorder_; }
    std::vector<ConnectionState::Kind> kinds() const {
        std::vector<ConnectionState::Kind> out;
        for (const auto& s : recorder_.seen()) out.push_back(s.state.kind);
        return out;
    }

  private:
    std::shared_ptr<ScriptedTunBackend> backend_;
    std::shared_ptr<zorl_tun::TunSession> session_;
    std::shared_ptr<ScriptedPreStart> pre_start_;
    Recorder recorder_;
    std::shared_ptr<ConnectionManager> manager_;
};

}  // namespace zorl::test
