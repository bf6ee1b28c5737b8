// The service's one TUN server: the session record of the sing-box kernel it runs for one
// client, under one state lock, and the operations on it: start, stop, status, the reap of
// a kernel an earlier run left behind, the roll-back of a start whose reply was not
// delivered and the watchdog that ends a session when its client process ends.
//
// Lock order: the machine-wide adapter lock is always taken before, and never while
// holding, the state lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "src/service/acl.hpp"
#include "src/service/adapter.hpp"
#include "src/service/client_watch.hpp"
#include "src/service/config_validate.hpp"
#include "src/service/kernel.hpp"
#include "src/service/server_error.hpp"
#include "src/service/service_log.hpp"
#include "zorl-tun/protocol.hpp"

namespace zorl_service {

// Draws the controller port of a start, or the `internal` refusal.
using PortAllocator = std::function<std::expected<std::uint16_t, TunServerError>()>;

namespace server {

// The lowest controller port a start accepts.
inline constexpr std::uint16_t first_contract_port = 49152;

// Binds 127.0.0.1:0, reads the port the system assigned and closes the listener; a port
// below 49152 is refused ("系统分配的端口 {} 不在契约范围 49152–65535").
std::expected<std::uint16_t, TunServerError> loopback_port();

// Whether 127.0.0.1:port can be bound now (the listener is closed again).
bool port_free(std::uint16_t port);

}  // namespace server

// What a TunServer works with; every member has the service's own value by default, and
// tests replace them.
struct TunServerOptions {
    std::filesystem::path data_dir;         // empty: paths::data_dir()
    std::filesystem::path install_dir;      // empty: paths::install_dir()
    PortAllocator allocate_port;            // empty: server::loopback_port
    acl::DescriptorReader read_descriptor;  // empty: each folder's own, through its handle
    // How long the forced end of a kernel that ignored its first termination is waited
    // for; the state lock is held meanwhile, so it is bounded.
    std::chrono::milliseconds forced_end_wait{10'000};
    std::chrono::milliseconds stop_poll_limit{5'000};
    std::chrono::milliseconds check_limit = server::check_limit;
    std::chrono::milliseconds ready_limit = server::ready_limit;
    std::chrono::milliseconds adapter_release_limit{10'000};
    // The machine's network devices and listed adapters; empty: the system's views.
    std::shared_ptr<wintun::DeviceSetup> devices;
    std::shared_ptr<wintun::AdapterView> adapters;
    // The creation time of a started kernel; empty: the system's answer.
    std::function<std::optional<std::uint64_t>(std::uint32_t pid)> creation_time;
};

// The session record.
struct TunServerState {
    zorl::base::process::ChildProcess kernel;
    std::optional<std::string> controller;  // "127.0.0.1:{port}", present while a tunnel runs
    std::string secret;
    std::string since;
    std::optional<std::uint32_t> client_pid;
    std::uint32_t kernel_pid = 0;
    std::optional<zorl_tun::TunErrorRecord> last_error;
};

class TunServer {
  public:
    TunServer(std::shared_ptr<svclog::ServiceLog> log, TunServerOptions options = {});

    svclog::ServiceLog& log() const { return *log_; }
    const std::shared_ptr<svclog::ServiceLog>& log_ptr() const { return log_; }
    const std::shared_ptr<server::KernelLog>& kernel_log() const { return kernel_log_; }
    const TunServerOptions& options() const { return options_; }
    const std::filesystem::path& data_dir() const { return options_.data_dir; }
    const std::filesystem::path& install_dir() const { return options_.install_dir; }

    // The state lock and the record it guards.
    std::mutex& state_mutex() { return mutex_; }
    TunServerState& state() { return state_; }

    // The watch on the client of the running session. Never touched while holding the
    // state lock: its action takes that lock.
    ClientWatch& client_watch() { return watch_; }

  private:
    std::shared_ptr<svclog::ServiceLog> log_;
    TunServerOptions options_;
    std::shared_ptr<server::KernelLog> kernel_log_;
    std::mutex mutex_;
    TunServerState state_;
    // Last: ended first, while everything its action uses is still there.
    ClientWatch watch_;
};

namespace server {

// tun\active.json and tun\sing-box.pid of the data folder.
std::filesystem::path active_config_path(const TunServer& server);
std::filesystem::path pid_record_path(const TunServer& server);

// Deletes a file; "not found" is fine, another failure is logged ("删除 {} 失败：{}").
void remove_file(const TunServer& server, const std::filesystem::path& path);
// Both session files.
void remove_session_files(const TunServer& server);

// Ends the held kernel (under the state lock, which the caller holds) and clears the
// controller address, secret and start time.
void stop_kernel(TunServer& server, TunServerState& state);

// Ends a kernel a start has not handed to the state yet.
void kill_kernel(TunServer& server, const zorl::base::process::ChildProcess& kernel);

// Stops the session: ends the watch on its client, the kernel under the state lock, then
// both files.
void stop_tun(TunServer& server);

// Ends the kernel recorded in tun\sing-box.pid when it is still the one started, then
// removes both files. Never fails.
void reap_orphan(TunServer& server);

// Replaces the last error with {code, message, now}.
void record_error(TunServer& server, zorl_tun::TunErrorCode code, std::string message);

// The start of a session for the client `client_pid`; the reply to answer.
zorl_tun::Response start_tun(TunServer& server, std::string_view config, std::uint32_t client_pid);

// The rule-set tags of the rules folder (*.srs, case-sensitive) and their files.
protocol::RuleSetMap local_rule_sets(const std::filesystem::path& rules_dir);

// The first exclusion of an inbound that covers its IPv4 TUN address, as the refusal
// ("排除网段 {} 覆盖了 TUN 地址 {}：TUN 自己的流量会绕开隧道").
std::optional<std::string> excluded_tun_address(const nlohmann::json& config);

// The adapter clean-up before a kernel start: leftover devices, this product's adapter.
std::expected<void, std::string> cleanup_adapter(TunServer& server);

// The answer to one request; a successful start also reports that a roll-back may be
// needed (`started`).
struct Dispatched {
    zorl_tun::Response reply;
    bool started = false;
};
Dispatched dispatch(TunServer& server, const zorl_tun::Request& request, std::uint32_t client_pid);

// The status reply's snapshot, clearing a kernel that has exited.
zorl_tun::TunSnapshot status(TunServer& server);

// Undoes a start whose reply did not reach the client in time.
void rollback_start(TunServer& server);

// The action when the client `client_pid` has exited: stops the session it owns.
void client_watchdog(TunServer& server, std::uint32_t client_pid);

// Watches the client `client_pid` through `client`, the handle its check opened (with
// SYNCHRONIZE), and runs client_watchdog when that process ends (at once without a handle).
// The process id is never opened again: by then it may name another process. The watch
// replaces any earlier one: only the running session's client matters, and the session ends
// (with its watch) before another begins.
void watch_client(TunServer& server, std::uint32_t client_pid, zorl::base::Handle client);

}  // namespace server

}  // namespace zorl_service
