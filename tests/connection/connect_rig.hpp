// A connection manager wired for the connect flows: the real system-proxy runtime over the
// stand-in kernel, the real lease code over a private Internet Settings key with the
// stand-in guard beside a pretend client, and a state recorder. A runtime and a proxy
// backend that can be made to fail or throw at one step wrap the real ones.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/connection/connect.hpp"
#include "src/proxy/lease.hpp"
#include "tests/connection/rig.hpp"
#include "tests/proxy/proxy_test_support.hpp"
#include "tests/support/test_identity.hpp"

namespace zorl::test {

using namespace ::zorl_cli;

// Whether a process with this id runs now.
inline bool process_running(std::uint32_t pid) {
    if (pid == 0) return false;
    zorl::base::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return false;
    DWORD code = 0;
    return ::GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

// Ends the process with this id from outside, as if it had crashed, and waits for its end.
inline bool kill_process(std::uint32_t pid) {
    zorl::base::Handle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!h) return false;
    ::TerminateProcess(h.get(), 1);
    return ::WaitForSingleObject(h.get(), 10'000) == WAIT_OBJECT_0;
}

// The real runtime, with one step that can be made to throw or to misbehave.
class ScriptedRuntime final : public ProxyRuntime {
  public:
    explicit ScriptedRuntime(std::shared_ptr<WindowsProxyRuntime> real) : real_(std::move(real)) {}

    std::atomic<bool> throw_on_start{false};
    // Throws on the n-th call of try_wait (1-based; 0: never).
    std::atomic<int> throw_on_try_wait{0};
    std::atomic<bool> throw_on_endpoint{false};
    std::atomic<bool> throw_on_stop{false};
    std::atomic<std::uint32_t> last_pid{0};

    std::expected<ProxyStartResult, std::string> start(std::string_view id,
                                                       const nlohmann::json& config,
                                                       std::uint16_t clash_port,
                                                       std::string_view secret,
                                                       std::uint16_t mixed_port) override {
        auto started = real_->start(id, config, clash_port, secret, mixed_port);
        if (started) last_pid = started->pid;
        if (throw_on_start) throw std::runtime_error("start broke");
        return started;
    }
    std::expected<void, std::string> stop() override {
        if (throw_on_stop) throw std::runtime_error("stop broke");
        return real_->stop();
    }
    bool try_wait() override {
        if (++try_waits_ == throw_on_try_wait.load()) throw std::runtime_error("wait broke");
        return real_->try_wait();
    }
    std::optional<zorl_tun::ClashApi> endpoint() const override {
        if (throw_on_endpoint) throw std::runtime_error("endpoint broke");
        return real_->endpoint();
    }
    void cleanup_leftover() override { real_->cleanup_leftover(); }

    int try_waits() const { return try_waits_; }

  private:
    std::shared_ptr<WindowsProxyRuntime> real_;
    std::atomic<int> try_waits_{0};
};

// The real backend over a private key, with steps that can be made to fail or throw.
class ScriptedProxyBackend final : public proxy::SystemProxyBackend {
  public:
    explicit ScriptedProxyBackend(proxy::InternetSettings where) : real_(std::move(where)) {}

    std::atomic<bool> throw_on_set{false};
    std::atomic<bool> set_fails{false};
    std::atomic<bool> restore_fails{false};
    std::atomic<bool> throw_on_restore{false};

    std::expected<nlohmann::json, std::string> snapshot() const override {
        return real_.snapshot();
    }
    std::expected<void, std::string> set(std::uint16_t port) const override {
        if (throw_on_set) throw std::runtime_error("set broke");
        if (set_fails) return std::unexpected(std::string("注册表写入被拒绝"));
        return real_.set(port);
    }
    std::expected<void, std::string> restore_system_proxy(
        const nlohmann::json& payload) const override {
        if (throw_on_restore) throw std::runtime_error("restore broke");
        if (restore_fails) return std::unexpected(std::string("注册表写入被拒绝"));
        return real_.restore_system_proxy(payload);
    }
    std::expected<std::optional<std::string>, std::string> read_current_proxy() const override {
        return real_.read_current_proxy();
    }
    std::expected<std::uint32_t, std::string> clear_orphaned_proxy() const override {
        return real_.clear_orphaned_proxy();
    }

  private:
    proxy::WindowsSystemProxy real_;
};

inline ConnectionOptions connect_options() {
    ConnectionOptions o = fast_options();
    o.ready_timeout = std::chrono::seconds(10);
    o.probe_timing.retry_pause = std::chrono::milliseconds(20);
    // A port of the tests' own range, so that programs running side by side never race
    // for the product's ten mixed ports.
    const std::uint16_t mixed = free_tcp_port();
    o.mixed_first = mixed;
    o.mixed_last = mixed;
    return o;
}

// A profile configuration: a selector "proxy" over the nodes, a direct outbound, and the
// stand-in kernel's script.
inline std::string profile_config(const std::vector<std::string>& nodes,
                                  nlohmann::json script = nlohmann::json::object(),
                                  nlohmann::json route = nullptr) {
    nlohmann::json config;
    config["outbounds"] = group_of(nodes);
    if (!route.is_null()) config["route"] = std::move(route);
    if (!script.empty()) config["fake_kernel"] = std::move(script);
    return config.dump();
}

inline Profile sp_profile(std::string id = "p1") {
    Profile p;
    p.id = std::move(id);
    p.name = "测试";
    p.connect_mode = ConnectMode::system_proxy;
    return p;
}

// Where the rig's proxy settings live: a private key, or the prefix's own per-user
// Internet Settings (tests that use them run one at a time).
enum class Settings { private_key, user };

// Further parts of a rig: a TUN session beside the system-proxy parts, and the real
// runtime's kernel path and time limits (its termination is the rig's own, see
// ConnectRig::kernel_ignores_termination).
struct RigParts {
    std::shared_ptr<zorl_tun::TunSession> tun;
    std::optional<std::filesystem::path> kernel;
    ProxyRuntimeOptions runtime;
};

class ConnectRig {
  public:
    explicit ConnectRig(ConnectionOptions options = connect_options(), bool identity = true,
                        Settings settings = Settings::private_key, RigParts parts = {}) {
        if (identity) use_test_identity();
        key_ = std::make_unique<TestKey>(L"connect");
        backend_ = std::make_shared<ScriptedProxyBackend>(
            settings == Settings::user ? proxy::InternetSettings{} : settings_at(*key_, notify_));
        guard_ = std::make_unique<GuardPlace>(dir_.path());
        std::filesystem::create_directories(user_dir());
        lease_ =
            std::make_shared<proxy::LeaseHolder>(user_dir(), user_dir(), backend_, guard_->setup());
        parts.runtime.terminate = [ignore = ignore_terminate_](HANDLE process) {
            if (!*ignore)
                zorl::base::process::end_process(process, std::chrono::milliseconds(0),
                                                 std::chrono::milliseconds(0));
        };
        real_runtime_ = std::make_shared<WindowsProxyRuntime>(
            parts.kernel.value_or(fake_kernel_exe()), dir_.path(), std::move(parts.runtime));
        runtime_ = std::make_shared<ScriptedRuntime>(real_runtime_);
        options_ = options;
        manager_ =
            std::make_shared<ConnectionManager>(std::move(parts.tun), *http_client::build(),
                                                runtime_, lease_, nullptr, std::move(options));
        ConnectionManager::new_shared(manager_);
        manager_->on_state_change(recorder_.hook());
    }
    ~ConnectRig() {
        *ignore_terminate_ = false;
        manager_->shutdown();
        manager_.reset();
        real_runtime_->stop();
    }

    ConnectionManager& m() { return *manager_; }
    Recorder& recorder() { return recorder_; }
    ScriptedRuntime& runtime() { return *runtime_; }
    ScriptedProxyBackend& backend() { return *backend_; }
    const TestKey& key() const { return *key_; }
    std::filesystem::path user_dir() const { return dir_.path() / L"user"; }
    std::filesystem::path lease_file() const { return lease_->lease_file(); }
    bool lease_held() const { return lease_->holds_lock(); }
    const TempDir& dir() const { return dir_; }
    std::uint16_t mixed_port() const { return options_.mixed_first; }
    const GuardPlace& guard() const { return *guard_; }
    // The real runtime's kernel ignores termination while this is set.
    std::atomic<bool>& kernel_ignores_termination() { return *ignore_terminate_; }

    // The user's own settings before the client touches them.
    void user_settings(std::uint32_t enable, std::string_view server) {
        key_->put(L"ProxyEnable", dword_value(enable));
        key_->put(L"ProxyServer", sz_value(server));
    }
    std::optional<RawValue> value(std::wstring_view name) const { return key_->get(name); }

    // The kinds of every published state, in order.
    std::vector<ConnectionState::Kind> kinds() const {
        std::vector<ConnectionState::Kind> out;
        for (const auto& s : recorder_.seen()) out.push_back(s.state.kind);
        return out;
    }

  private:
    TempDir dir_;
    std::shared_ptr<std::atomic<bool>> ignore_terminate_ =
        std::make_shared<std::atomic<bool>>(false);
    NotifyLog notify_;
    std::unique_ptr<TestKey> key_;
    std::shared_ptr<ScriptedProxyBackend> backend_;
    std::unique_ptr<GuardPlace> guard_;
    std::shared_ptr<proxy::LeaseHolder> lease_;
    std::shared_ptr<WindowsProxyRuntime> real_runtime_;
    std::shared_ptr<ScriptedRuntime> runtime_;
    ConnectionOptions options_;
    Recorder recorder_;
    std::shared_ptr<ConnectionManager> manager_;
};

// Runtime limits for a kernel that survives its stop (ConnectRig::kernel_ignores_termination):
// the stop gives up after 500 ms.
inline ProxyRuntimeOptions quick_stop_runtime() {
    ProxyRuntimeOptions o;
    o.stop_grace = std::chrono::milliseconds(300);
    o.end_wait = std::chrono::milliseconds(200);
    return o;
}

// A rig whose kernel can be made to survive its stop, with the user's own proxy settings.
class QuickStopRig : public ConnectRig {
  public:
    QuickStopRig()
        : ConnectRig(
              connect_options(), true, Settings::private_key,
              RigParts{.tun = nullptr, .kernel = std::nullopt, .runtime = quick_stop_runtime()}) {
        user_settings(0, "10.0.0.1:8080");
    }
};

}  // namespace zorl::test
