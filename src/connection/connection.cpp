/*
 * Holds the connection's record behind a lock and turns each published change into a numbered
 * snapshot for the state hook. A change goes through a writer such as set_state or record_node,
 * then publish, take_snapshot and deliver, which drops a snapshot that a newer one has overtaken.
 * Between mark_connected and stop_sampler a background task reads the kernel's totals and passes
 * rates to the traffic hook; the failure and reset paths stop it before they change the state. The
 * recorded mode steers controller and shutdown to the proxy runtime or to the TUN session. Where
 * both are needed, the record lock is taken before the failure-time lock.
 */
#include "src/connection/connection.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "src/connection/connect_flow.hpp"
#include "src/connection/controller.hpp"
#include "src/kernel/assemble.hpp"
#include "src/kernel/outbounds.hpp"
#include "zorl-tun/identity.hpp"

namespace zorl_cli {

namespace log = zorl::base::log;
using connection::kLogTarget;

// One running traffic sampler: its task and the gate that keeps the hook from being called
// once the sampler has been stopped.
struct ConnectionManager::Sampler {
    // Shared by the manager and the running task, so it outlives whichever of the two lets go
    // first. Each sampler has a gate of its own: closing an old one does not silence its
    // successor.
    struct Gate {
        std::mutex mutex;
        bool closed = false;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    zorl::base::Task<void> task;
};

// Members are initialised in the order of their declaration, so options_ must stay declared before
// created_at_, which calls its clock.
ConnectionManager::ConnectionManager(std::shared_ptr<zorl_tun::TunSession> tun,
                                     http_client::Client http,
                                     std::shared_ptr<ProxyRuntime> runtime,
                                     std::shared_ptr<proxy::LeaseHolder> lease,
                                     std::shared_ptr<zorl_tun::PreStartCheck> pre_start,
                                     ConnectionOptions options)
    : options_(std::move(options)),
      created_at_(options_.clock()),
      tun_(std::move(tun)),
      http_(std::move(http)),
      runtime_(std::move(runtime)),
      lease_(std::move(lease)),
      pre_start_(std::move(pre_start)) {
    if (const zorl_tun::Identity* id = zorl_tun::identity::get()) {
        kernel_digest_ = id->singbox_sha256;
        rules_digest_ = id->rules_sha256;
    }
}

ConnectionManager::~ConnectionManager() {
    // Taken out under the lock but waited for outside it: a hook call under way may ask
    // sampler_running, which needs the same lock. The wait can last as long as the round's
    // request, since read_totals is not given the stop token.
    std::shared_ptr<Sampler> sampler;
    {
        std::lock_guard lock(sampler_mutex_);
        sampler = std::move(sampler_);
    }
    if (sampler) {
        sampler->task.request_stop();
        sampler->task.wait();
    }
}

void ConnectionManager::new_shared(const std::shared_ptr<ConnectionManager>& manager) {
    if (!manager || !manager->tun_) return;
    // The manager owns the session and the session keeps the listener, so a strong pointer here
    // would form a cycle and neither would be destroyed. A notice that arrives after the manager
    // is gone finds an empty pointer and is dropped.
    std::weak_ptr<ConnectionManager> weak = manager;
    manager->tun_->set_listener([weak](const zorl_tun::TunExitNotice& notice) {
        if (auto m = weak.lock()) m->on_tunnel_exit(notice);
    });
}

ConnectionState ConnectionManager::state() const {
    std::lock_guard lock(record_mutex_);
    return record_.state;
}

// The time has a lock of its own so that code already holding the record lock, such as the read in
// clear_failed, can call this without locking the same mutex twice.
std::optional<std::chrono::steady_clock::time_point> ConnectionManager::failed_at() const {
    std::lock_guard lock(failed_at_mutex_);
    return failed_at_;
}

void ConnectionManager::set_failed_at(std::optional<std::chrono::steady_clock::time_point> t) {
    std::lock_guard lock(failed_at_mutex_);
    failed_at_ = t;
}

void ConnectionManager::on_state_change(StateHook hook) {
    // An empty hook is stored as null, which switches delivery off. The shared pointer lets
    // deliver keep using the hook it copied while another thread replaces it.
    auto shared = hook ? std::make_shared<const StateHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(state_hook_mutex_);
    state_hook_ = std::move(shared);
}

// mark_connected copies the hook when it starts a sampler, so a hook set later reaches the next
// sampler, not the one already running.
void ConnectionManager::on_traffic(TrafficHook hook) {
    auto shared = hook ? std::make_shared<const TrafficHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(traffic_hook_mutex_);
    traffic_hook_ = std::move(shared);
}

// State, node, start time and port are copied under one lock, so they belong together; the clocks
// and the formatting run after it is released. Without for_publish the number stays 0 and the
// counter does not move, so a plain read never makes a pending delivery look old.
ConnectionManager::Published ConnectionManager::take_snapshot(bool for_publish) const {
    Published out;
    std::optional<std::chrono::steady_clock::time_point> connected_at;
    std::optional<std::uint16_t> proxy_port;
    {
        std::lock_guard lock(record_mutex_);
        out.snapshot.state = record_.state;
        out.snapshot.selected_node = record_.selected_node;
        connected_at = record_.connected_at;
        proxy_port = record_.proxy_port;
        // The number is taken under the same lock as the copy, so a higher number means a state
        // read later.
        if (for_publish) out.seq = ++publish_seq_;
    }
    out.snapshot.uptime_seconds = connection::uptime_seconds(
        out.snapshot.state, connected_at, options_.clock(), options_.wall_clock());
    if (proxy_port) out.snapshot.proxy_endpoint = fmt::format("127.0.0.1:{}", *proxy_port);
    return out;
}

ConnectionSnapshot ConnectionManager::snapshot() const { return take_snapshot(false).snapshot; }

void ConnectionManager::publish() { deliver(take_snapshot(true)); }

void ConnectionManager::deliver(const Published& published) {
    std::shared_ptr<const StateHook> hook;
    {
        std::lock_guard lock(state_hook_mutex_);
        hook = state_hook_;
    }
    // The mutex is recursive so that a hook which itself publishes re-enters on the same thread
    // instead of blocking. As an example of the order kept: if snapshots 5 and 6 are taken and 6
    // gets here first, 5 is then dropped.
    std::lock_guard order(delivery_mutex_);
    if (published.seq < delivered_seq_) return;  // a newer state has been passed on already
    // Stored before the hook runs, so that a nested publish from inside the hook can move it on
    // and is not overwritten afterwards.
    delivered_seq_ = published.seq;
    if (!hook) return;
    // An exception from the hook ends here; otherwise it would unwind through set_state or fail,
    // whose callers still need their result.
    try {
        (*hook)(published.snapshot);
    } catch (...) {
        log::warn(kLogTarget, "状态回调异常");
    }
}

void ConnectionManager::set_state(ConnectionState state) {
    const bool failed = state.is(ConnectionState::Kind::failed);
    // A state other than failed clears the time, so a recorded time goes with a current failure.
    const auto at = failed ? std::optional(options_.clock()) : std::nullopt;
    {
        // The failure and its time change together, so that a reader of both under the
        // record lock never pairs one failure with the time of another.
        std::lock_guard lock(record_mutex_);
        record_.state = std::move(state);
        set_failed_at(at);
    }
    publish();
}

AppError ConnectionManager::fail(std::string_view step, std::string_view code, std::string message,
                                 std::string reason, std::string hint) {
    // The sampler stops first, so that no traffic report follows the failed state.
    stop_sampler();
    const std::string_view folded = connection::code_name(code);
    log::warn(kLogTarget, "{}失败 code={}", step, folded);
    // The error takes copies of the texts, because the state built next moves them away.
    AppError err = AppError::make(folded, message).with_reason(reason).with_hint(hint);
    set_state(ConnectionState::failed(std::string(folded), std::move(message), std::move(reason),
                                      std::move(hint)));
    return err;
}

// Skips code_name, which would turn this code into the last entry of its table.
AppError ConnectionManager::fail_abnormal(std::string_view step, std::string message) {
    stop_sampler();
    log::warn(kLogTarget, "{}失败 code={}", step, codes::internal);
    AppError err = AppError::make(codes::internal, message);
    set_state(ConnectionState::failed(std::string(codes::internal), std::move(message), "", ""));
    return err;
}

// Leaves selected_node alone, so the chosen node survives a disconnect. It neither stops the
// sampler nor publishes; both are left to the caller.
void ConnectionManager::clear_record() {
    std::lock_guard lock(record_mutex_);
    record_.state = ConnectionState::idle();
    record_.mode.reset();
    record_.selector_tag.reset();
    record_.scope_switch.reset();
    record_.proxy_port.reset();
    record_.connected_at.reset();
    set_failed_at(std::nullopt);
}

void ConnectionManager::reset_to_idle() {
    stop_sampler();
    clear_record();
    publish();
}

// Works in two passes. The blocking check runs without the operation lock, then the lock is tried
// and the failure read again. The permit is held to the end, so no operation that takes the lock
// can start between the second read and the reset.
void ConnectionManager::clear_failed() {
    // The failure and its time: a later failure with the same texts is another failure.
    const auto read = [this] {
        std::lock_guard lock(record_mutex_);
        return std::pair(record_.state, failed_at());
    };
    const auto copy = read();
    if (!copy.first.is(ConnectionState::Kind::failed)) return;
    // What a failed disconnect or connect left running keeps the failure, with its message:
    // the page must not say "not connected" over a kernel that the system proxy still points
    // at, or over a tunnel.
    if (connection::detail::anything_left(*this)) return;
    // A connect, disconnect or switch that runs owns the state; one that ran meanwhile has
    // recorded a failure of its own, which the check above did not look at.
    auto permit = op_lock_.try_acquire();
    if (!permit || read() != copy) return;
    reset_to_idle();
}

std::optional<std::string> ConnectionManager::selected_node() const {
    std::lock_guard lock(record_mutex_);
    return record_.selected_node;
}

void ConnectionManager::set_selected_node(std::optional<std::string> node) {
    {
        std::lock_guard lock(record_mutex_);
        // An unchanged choice is not published, unlike in record_node and remember_node, which
        // publish each time.
        if (record_.selected_node == node) return;
        record_.selected_node = std::move(node);
    }
    publish();
}

void ConnectionManager::record_node(const std::string& tag) {
    {
        std::lock_guard lock(record_mutex_);
        record_.selected_node = tag;
        // Only a connected state carries a node. Both fields change under one lock, so a snapshot
        // cannot show the new choice beside the old running node.
        if (record_.state.is(ConnectionState::Kind::connected)) record_.state.node = tag;
    }
    publish();
}

// Changes the choice but not the node of a connected state, so a snapshot may show the two as
// different.
void ConnectionManager::remember_node(const std::string& tag) {
    {
        std::lock_guard lock(record_mutex_);
        record_.selected_node = tag;
    }
    publish();
}

// ------------------------------------------------------------------ traffic sampler

namespace connection {

// The first round has nothing to compare with and gives totals with zero rates. After that a rate
// is the growth divided by the seconds between samples: from 1000 to 5000 in 2 s gives 2000.
Traffic traffic_between(const std::optional<TrafficSample>& previous, const TrafficSample& now) {
    Traffic t;
    t.up_total = now.up_total;
    t.down_total = now.down_total;
    if (!previous) return t;
    double elapsed = std::chrono::duration<double>(now.at - previous->at).count();
    // The floor prevents division by zero and inflated rates from samples close together: a growth
    // of 100 in 0.01 s counts as 100 / 0.05 = 2000, not 10000.
    if (elapsed < 0.05) elapsed = 0.05;
    const auto rate = [elapsed](std::uint64_t cur, std::uint64_t prev) -> std::uint64_t {
        // A counter that went down would wrap to a huge number in the unsigned subtraction, so it
        // counts as no traffic.
        if (cur < prev) return 0;
        const double r = std::round(static_cast<double>(cur - prev) / elapsed);
        // The bound is 2^64. Converting a double that large to a 64-bit integer is undefined, and
        // the integer maximum has no exact double, hence the comparison with >= against the next
        // power.
        if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(r);
    };
    t.up = rate(now.up_total, previous->up_total);
    t.down = rate(now.down_total, previous->down_total);
    return t;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> read_totals(
    const http_client::Client& http, std::string_view addr, std::string_view secret,
    std::chrono::milliseconds limit) {
    auto doc = controller::get_json(http, addr, secret, "/connections", limit);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto up = doc->find("uploadTotal");
    const auto down = doc->find("downloadTotal");
    // Both totals must be non-negative integers. One missing, negative or fractional value
    // discards the whole reading, so a sample never mixes a good total with a bad one.
    if (up == doc->end() || down == doc->end() || !up->is_number_unsigned() ||
        !down->is_number_unsigned())
        return std::nullopt;
    return std::pair{up->get<std::uint64_t>(), down->get<std::uint64_t>()};
}

}  // namespace connection

void ConnectionManager::mark_connected(std::string addr, std::string secret) {
    // The old sampler ends before the new one starts, so two kernels' totals are not reported side
    // by side.
    stop_sampler();
    std::shared_ptr<const TrafficHook> hook;
    {
        std::lock_guard lock(traffic_hook_mutex_);
        hook = traffic_hook_;
    }
    auto sampler = std::make_shared<Sampler>();
    sampler->task =
        zorl::base::spawn([gate = sampler->gate, http = http_, addr = std::move(addr),
                           secret = std::move(secret), hook = std::move(hook),
                           interval = options_.sampler_interval, limit = options_.sampler_limit,
                           clock = options_.clock, sleep = options_.sleep](std::stop_token stop) {
            try {
                std::optional<connection::TrafficSample> previous;
                // The pause comes first: with the default 2 s the first reading follows after
                // about 2 s and the first real rates a round later. A stop during the pause ends
                // the loop.
                while (sleep(interval, stop)) {
                    auto totals = connection::read_totals(http, addr, secret, limit);
                    // The previous sample is kept, so the next rate covers the longer gap: with
                    // samples at 2 s and 6 s and a failure between, the growth is divided by 4.
                    if (!totals) continue;  // a failed round is skipped silently
                    const connection::TrafficSample now{clock(), totals->first, totals->second};
                    const Traffic traffic = connection::traffic_between(previous, now);
                    previous = now;
                    if (!hook) continue;
                    // Held during the hook call, which is what makes stop_sampler wait for it. The
                    // hook must therefore not call stop_sampler, or anything that does, such as
                    // fail or reset_to_idle.
                    std::lock_guard lock(gate->mutex);
                    if (gate->closed || stop.stop_requested()) return;
                    (*hook)(traffic);
                }
            } catch (...) {
                // An exception, the hook's included, ends this sampler alone; the connection state
                // stays as it was.
                log::warn(kLogTarget, "流量采样异常结束");
            }
        });
    std::lock_guard lock(sampler_mutex_);
    sampler_ = std::move(sampler);
}

void ConnectionManager::stop_sampler() {
    // Declared before the gate's lock below, so at return the mutex is unlocked before this
    // pointer lets go of the gate. Taking it out of sampler_ makes a second call do nothing.
    std::shared_ptr<Sampler> sampler;
    {
        std::lock_guard lock(sampler_mutex_);
        sampler = std::move(sampler_);
    }
    if (!sampler) return;
    sampler->task.request_stop();
    // Once the gate is closed the hook is called no more; a call under way has finished.
    std::lock_guard lock(sampler->gate->mutex);
    sampler->gate->closed = true;
}

bool ConnectionManager::sampler_running() const {
    std::lock_guard lock(sampler_mutex_);
    // Also false when the task ended by itself after an exception, although sampler_ is still set.
    return sampler_ && !sampler_->task.ready();
}

// The mode is copied first, so the record lock is not held while the runtime or the session is
// asked. With no mode recorded the TUN session is asked.
std::optional<zorl_tun::ClashApi> ConnectionManager::controller() {
    std::optional<ConnectMode> mode;
    {
        std::lock_guard lock(record_mutex_);
        mode = record_.mode;
    }
    if (mode == ConnectMode::system_proxy) {
        if (!runtime_ || !runtime_->try_wait()) return std::nullopt;
        return runtime_->endpoint();
    }
    if (!tun_) return std::nullopt;
    return tun_->clash_api();
}

bool ConnectionManager::is_tun_mode() const {
    std::lock_guard lock(record_mutex_);
    return record_.mode == ConnectMode::tun;
}

void ConnectionManager::shutdown() {
    // Both flags go up before anything is stopped, so an operation that polls them can give up
    // early. The operation lock is not taken, so shutdown does not queue behind a running connect.
    quitting_.exchange(true);
    cancel_.exchange(true);
    stop_sampler();
    std::optional<ConnectMode> mode;
    {
        std::lock_guard lock(record_mutex_);
        mode = record_.mode;
    }
    // A live proxy runtime is enough to choose this branch, even when no mode has been recorded.
    const bool proxy_branch =
        mode == ConnectMode::system_proxy ||
        (mode != ConnectMode::system_proxy && runtime_ && runtime_->try_wait());
    // The process is ending: every step runs whatever the one before gave, a step that
    // throws included, and every failure is ignored.
    const auto step = [](auto&& run) {
        try {
            (void)run();
        } catch (...) {
        }
    };
    if (proxy_branch) {
        // The lease is released while the kernel still runs, so the system proxy is not left
        // pointing at a stopped one.
        if (lease_) step([&] { return proxy::release(*lease_); });
        if (runtime_) step([&] { return runtime_->stop(); });
    } else if (tun_) {
        step([&] { return tun_->stop(options_.shutdown_stop_limit); });
        step([&] { return tun_->post_stop_hook(); });
        step([&] { return tun_->flush_dns(); });
    }
    // The record is emptied without a publish, so the state hook is not called for the shut-down.
    std::lock_guard lock(record_mutex_);
    record_.state = ConnectionState::idle();
    record_.mode.reset();
    record_.selector_tag.reset();
    record_.scope_switch.reset();
    record_.proxy_port.reset();
    record_.connected_at.reset();
}

void ConnectionManager::on_tunnel_exit(const zorl_tun::TunExitNotice& notice) {
    if (notice.expected) return;
    // Taken before the record is read, so that no connect can begin between the check and the
    // reset.
    auto permit = op_lock_.try_acquire();
    if (!permit) return;  // a connect, disconnect or switch runs: it owns the state
    std::optional<ConnectMode> mode;
    bool connected = false;
    {
        std::lock_guard lock(record_mutex_);
        mode = record_.mode;
        connected = record_.state.is(ConnectionState::Kind::connected);
    }
    // Only a connected tunnel falls back to idle here; a failed state keeps its message.
    if (mode != ConnectMode::tun || !connected) return;
    clear_record();
    // Given back before the publish, so a hook that starts an operation does not find the lock
    // held by this call.
    permit.release();
    stop_sampler();
    log::warn(kLogTarget, "TUN 后端已退出（{}），连接状态回到未连接", notice.reason);
    publish();
}

// ------------------------------------------------------------------ configuration readers

namespace connection {

std::string controller_secret() { return zorl::base::hex::random(32); }

std::vector<std::string> node_tags(std::string_view config_text) {
    std::vector<std::string> tags;
    // A text that does not parse gives the same empty list as one without nodes, so the caller
    // cannot tell the two apart.
    auto config = assemble::parse_config(config_text);
    if (!config) return tags;
    const auto outbounds = config->find("outbounds");
    if (outbounds == config->end() || !outbounds->is_array()) return tags;
    for (auto& node : store::nodes_of(*outbounds)) tags.push_back(std::move(node.tag));
    return tags;
}

}  // namespace connection
}  // namespace zorl_cli
