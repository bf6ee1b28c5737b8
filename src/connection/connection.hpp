// The connection manager: the one object of the client that owns the connection. It holds
// the state and the facts of the running kernel behind one record lock, the operation lock
// that orders connect, disconnect and node switching, the cancel and quitting flags, and the
// two hooks through which the rest of the client learns of changes.
//
// Lock rules: the record lock is held only to copy or write the record, never across a
// wait, a request, a pipe call or a hook call. Hooks are called with no manager lock held.
// Each published snapshot carries a sequence number taken under the record lock together
// with the snapshot itself; a delivery older than the last one passed to the hook is
// dropped, so racing publishers never leave the page on a stale state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task.hpp"
#include "base/time.hpp"
#include "src/connection/connection_state.hpp"
#include "src/connection/speed.hpp"
#include "src/core/error.hpp"
#include "src/kernel/proxy_runtime.hpp"
#include "src/kernel/route_scope.hpp"
#include "src/net/http_client.hpp"
#include "src/profiles/profile.hpp"
#include "src/proxy/lease.hpp"
#include "zorl-tun/presence.hpp"
#include "zorl-tun/protocol.hpp"
#include "zorl-tun/session.hpp"

namespace zorl_cli {

using StateHook = std::function<void(const ConnectionSnapshot&)>;
using TrafficHook = std::function<void(const Traffic&)>;

// The manager's intervals and time limits (the product's values by default) and its clocks;
// tests shorten them so that no test waits for a real tick.
struct ConnectionOptions {
    using Duration = std::chrono::steady_clock::duration;

    std::vector<Duration> wake_check_delays{std::chrono::seconds(0), std::chrono::seconds(4),
                                            std::chrono::seconds(10)};
    Duration ready_timeout = std::chrono::seconds(30);
    Duration ready_poll = std::chrono::milliseconds(300);
    // The mixed ports that a system-proxy connect tries, in order (both included).
    std::uint16_t mixed_first = 17890;
    std::uint16_t mixed_last = 17899;
    Duration probe_pause = std::chrono::milliseconds(1500);
    // Candidate probes in flight at once.
    std::size_t probe_parallel = 4;
    // Traffic sampler: the pause before each round and the limit of its request.
    Duration sampler_interval = std::chrono::seconds(2);
    std::chrono::milliseconds sampler_limit{2000};
    // Limit of the tunnel stop at shut-down.
    std::chrono::milliseconds shutdown_stop_limit{10'000};
    speed::Timing probe_timing{};

    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
    zorl::base::WallClock wall_clock = zorl::base::system_now;
    // Sleeps; false when stopped first.
    std::function<bool(Duration, std::stop_token)> sleep = [](Duration d, std::stop_token s) {
        return zorl::base::sleep_for(d, std::move(s));
    };
};

// The manager's record, behind the record lock.
struct ConnectionRecord {
    std::optional<std::string> selector_tag;
    std::optional<std::string> selected_node;
    std::optional<RouteSelector> scope_switch;
    ConnectionState state;
    std::optional<std::chrono::steady_clock::time_point> connected_at;
    std::optional<std::uint16_t> proxy_port;
    std::optional<ConnectMode> mode;
};

class ConnectionManager {
  public:
    // `ConnectionManager::new`. Copies the installed identity's kernel and rules digests
    // (empty texts when none is installed).
    ConnectionManager(std::shared_ptr<zorl_tun::TunSession> tun, http_client::Client http,
                      std::shared_ptr<ProxyRuntime> runtime,
                      std::shared_ptr<proxy::LeaseHolder> lease,
                      std::shared_ptr<zorl_tun::PreStartCheck> pre_start,
                      ConnectionOptions options = {});
    // Stops the traffic sampler and waits for its end.
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // `ConnectionManager::new_shared`: gives the TUN session a listener that holds the
    // manager only weakly.
    static void new_shared(const std::shared_ptr<ConnectionManager>& manager);

    // ------------------------------------------------------------ fixed parts
    const std::string& expected_kernel_digest() const { return kernel_digest_; }
    const std::string& expected_rules_digest() const { return rules_digest_; }
    const ConnectionOptions& options() const { return options_; }
    std::chrono::steady_clock::time_point created_at() const { return created_at_; }
    const std::shared_ptr<zorl_tun::TunSession>& tun() const { return tun_; }
    const http_client::Client& http() const { return http_; }
    const std::shared_ptr<ProxyRuntime>& runtime() const { return runtime_; }
    const std::shared_ptr<proxy::LeaseHolder>& lease() const { return lease_; }
    const std::shared_ptr<zorl_tun::PreStartCheck>& pre_start() const { return pre_start_; }

    // ------------------------------------------------------------ locks and flags
    zorl::base::OpLock& op_lock() { return op_lock_; }
    std::atomic<bool>& cancel_flag() { return cancel_; }
    std::atomic<bool>& quitting_flag() { return quitting_; }
    std::atomic<std::uint64_t>& running_ops() { return running_; }

    // Runs f(record) under the record lock and returns what it returns. f must not wait,
    // make a request, call a hook or publish.
    template <class F>
    auto with_record(F&& f) {
        std::lock_guard lock(record_mutex_);
        return std::forward<F>(f)(record_);
    }
    ConnectionState state() const;

    std::optional<std::chrono::steady_clock::time_point> failed_at() const;
    void set_failed_at(std::optional<std::chrono::steady_clock::time_point> t);

    // ------------------------------------------------------------ hooks
    void on_state_change(StateHook hook);
    void on_traffic(TrafficHook hook);

    // ------------------------------------------------------------ state and record
    ConnectionSnapshot snapshot() const;
    void publish();
    void set_state(ConnectionState state);
    // Records `failed` (the code folded into the 27 connection codes), logs
    // "{step}失败 code={code}", stops the sampler, publishes, and returns the error.
    AppError fail(std::string_view step, std::string_view code, std::string message,
                  std::string reason, std::string hint);
    // A worker that ended abnormally: records `failed` with INTERNAL (outside the 27 codes on
    // purpose: the user sees that the client itself broke), stops the sampler, publishes.
    AppError fail_abnormal(std::string_view step, std::string message);
    void clear_record();
    void reset_to_idle();
    // A `failed` state back to idle, but only when nothing is left running (blocking: it may
    // ask the service), no connect, disconnect or switch runs now, and the failure is still
    // the one first read (its texts and its time: one recorded meanwhile is left alone).
    void clear_failed();

    // ------------------------------------------------------------ selected node
    std::optional<std::string> selected_node() const;
    void set_selected_node(std::optional<std::string> node);
    void record_node(const std::string& tag);
    void remember_node(const std::string& tag);

    // ------------------------------------------------------------ running kernel
    void mark_connected(std::string addr, std::string secret);
    void stop_sampler();
    bool sampler_running() const;
    std::optional<zorl_tun::ClashApi> controller();
    bool is_tun_mode() const;
    void shutdown();

    // The TUN session's listener body: a tunnel that the session held ended by itself.
    void on_tunnel_exit(const zorl_tun::TunExitNotice& notice);

  private:
    struct Sampler;
    struct Published {
        std::uint64_t seq = 0;
        ConnectionSnapshot snapshot;
    };
    Published take_snapshot(bool for_publish) const;
    void deliver(const Published& published);

    std::string kernel_digest_;
    std::string rules_digest_;
    const ConnectionOptions options_;
    const std::chrono::steady_clock::time_point created_at_;
    std::shared_ptr<zorl_tun::TunSession> tun_;
    http_client::Client http_;
    std::shared_ptr<ProxyRuntime> runtime_;
    std::shared_ptr<proxy::LeaseHolder> lease_;
    std::shared_ptr<zorl_tun::PreStartCheck> pre_start_;

    mutable std::mutex record_mutex_;
    ConnectionRecord record_;
    mutable std::uint64_t publish_seq_ = 0;  // under record_mutex_

    zorl::base::OpLock op_lock_;
    std::atomic<std::uint64_t> running_{0};
    std::atomic<bool> cancel_{false};
    std::atomic<bool> quitting_{false};

    mutable std::mutex state_hook_mutex_;
    std::shared_ptr<const StateHook> state_hook_;
    mutable std::mutex traffic_hook_mutex_;
    std::shared_ptr<const TrafficHook> traffic_hook_;
    mutable std::mutex sampler_mutex_;
    std::shared_ptr<Sampler> sampler_;
    mutable std::mutex failed_at_mutex_;
    std::optional<std::chrono::steady_clock::time_point> failed_at_;

    // Serialises deliveries to the state hook so that they reach it in sequence order.
    std::recursive_mutex delivery_mutex_;
    std::uint64_t delivered_seq_ = 0;
};

namespace connection {

inline constexpr std::string_view kLogTarget = "zorl_cli_lib::connection";

// 32 lowercase hexadecimal digits for a kernel's controller.
std::string controller_secret();

// The tags of a configuration text's nodes; empty when it does not parse or has no
// outbounds array.
std::vector<std::string> node_tags(std::string_view config_text);

// ------------------------------------------------------------ node selection and switching
std::expected<void, AppError> select_node(ConnectionManager& m, std::string_view addr,
                                          std::string_view secret, const std::string& tag);
std::optional<std::string> read_current_node(ConnectionManager& m, std::string_view addr,
                                             std::string_view secret);
std::optional<std::string> current_node(ConnectionManager& m, std::string_view addr,
                                        std::string_view secret);
std::expected<ConnectionSnapshot, AppError> switch_node(ConnectionManager& m,
                                                        const std::string& tag);

// ------------------------------------------------------------ probing and pick
struct ProbeResult {
    std::string tag;
    std::uint64_t delay_ms = 0;
    bool operator==(const ProbeResult&) const = default;
};
std::expected<void, AppError> probe_and_pick(ConnectionManager& m, std::string_view addr,
                                             std::string_view secret,
                                             const std::vector<std::string>& node_list,
                                             std::stop_token stop = {});
speed::ProbeOutcome probe_node(ConnectionManager& m, std::string_view tag);
std::optional<std::vector<std::string>> group_members(ConnectionManager& m);
// Probes the candidates, `options().probe_parallel` at a time, and gives those that answered
// sorted by delay (equal delays in the order their probes finished). A stop cancels the
// probes still running and gives what has been collected.
std::vector<ProbeResult> probe_candidates(ConnectionManager& m, std::vector<std::string> tags,
                                          std::stop_token stop = {});

// ------------------------------------------------------------ traffic sampler
// The rates of one round from the previous sample (none for the first round).
struct TrafficSample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t up_total = 0;
    std::uint64_t down_total = 0;
};
Traffic traffic_between(const std::optional<TrafficSample>& previous, const TrafficSample& now);

// One round's reading of GET /connections: the two totals, or none for a skipped round.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_totals(const http_client::Client& http,
                                                                   std::string_view addr,
                                                                   std::string_view secret,
                                                                   std::chrono::milliseconds limit);

}  // namespace connection
}  // namespace zorl_cli
