// The client's view of the one TUN tunnel that the privileged service may run for it:
// start intents that a newer connect or a disconnect can cancel, stop, and keeping the
// session in line with what the service really runs (reconcile and take-over).
//
// Every operation blocks (pipe exchanges through the backend) and belongs on a blocking
// thread. The session uses plain locks and atomics only; each field has a lock of its
// own and no lock but the take-over lock is held across a call to the backend.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorl-tun/backend.hpp"
#include "zorl-tun/error.hpp"
#include "zorl-tun/protocol.hpp"

namespace zorl_tun {

// What the connection manager tells the session about the connection it starts. The
// session names the profile id in its log lines.
struct StartContext {
    std::string profile_id;
    std::string profile_name;
    std::optional<std::string> selected_node;
};

// The session's one notice to its listener: a tunnel that it held has ended by itself.
struct TunExitNotice {
    std::uint8_t kind = 1;  // 1: the tunnel ended
    std::uint32_t pid = 0;  // the tunnel's process id
    bool expected = false;  // never set by the session
    std::string reason;     // "runtime_exited" or "helper_shutting_down"

    bool operator==(const TunExitNotice&) const = default;
};

using TunExitListener = std::function<void(const TunExitNotice&)>;

// The answer of TunSession::reconcile.
struct ReconcileResult {
    bool connected = false;
    std::uint32_t pid = 0;  // meaningful when connected

    bool operator==(const ReconcileResult&) const = default;
};

class TunSession;

// One start, from TunSession::record_intent to TunSession::clear_intent; owned by the
// thread that starts. It is current while the session's intent carries its generation;
// otherwise it has been cancelled (by a newer intent or a stop).
class StartTicket {
  public:
    std::uint64_t generation() const { return generation_; }
    // True once the start stored its reply in the session.
    bool settled() const { return settled_; }

  private:
    friend class TunSession;
    StartTicket(const TunSession* session, std::uint64_t generation)
        : session_(session), generation_(generation) {}

    const TunSession* session_;
    std::uint64_t generation_;
    bool settled_ = false;
};

class TunSession {
  public:
    using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

    // Time values of the session; tests shorten them or move the clock.
    struct Options {
        MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
        // While a tunnel is held, the service is asked at most once in this interval.
        std::chrono::seconds confirm_interval{5};
        // Limit of the stop that undoes a tunnel whose start was cancelled.
        std::chrono::milliseconds rollback_stop_limit{10'000};
        // Called right after reconcile dropped a held tunnel that ended, before the listener
        // is told (tests use it to run a start at that moment).
        std::function<void()> on_dropped{};
        // Called, with no lock held, when a start has taken in the reply of a tunnel that it
        // may no longer keep, before it logs and stops the tunnel or leaves it to the newer
        // start (tests use it to run other operations at that moment).
        std::function<void()> on_cancelled_reply{};
    };

    // `TunSession::new`: a session over the given backend.
    TunSession(std::shared_ptr<TunBackend> backend, std::string backend_id);
    TunSession(std::shared_ptr<TunBackend> backend, std::string backend_id, Options options);
    TunSession(const TunSession&) = delete;
    TunSession& operator=(const TunSession&) = delete;

    // A session over a new Windows pipe backend. The registrar is released at once: nothing
    // on Windows registers the helper.
    static std::shared_ptr<TunSession> new_windows(std::shared_ptr<HelperRegistrar> registrar);

    const std::string& backend_id() const { return backend_id_; }
    const std::shared_ptr<TunBackend>& backend() const { return backend_; }

    // ------------------------------------------------------------ start and stop

    // Records the start that is wanted now; any earlier start is cancelled by it.
    StartTicket record_intent(std::string profile_id);

    // Starts the tunnel for the ticket: the helper must be there, then the configuration
    // goes to the service. A cancelled ticket fails with `cancelled` "这次连接已被新的操作
    // 取消"; a tunnel that the service started for a start cancelled meanwhile is stopped
    // again (or left to the newer start that replaces it).
    std::expected<StartReply, TunClientError> start(StartTicket& ticket, const std::string& config,
                                                    const StartContext& context);

    // Ends the ticket's intent unless its reply was stored or a newer intent replaced it.
    void clear_intent(const StartTicket& ticket);

    // Cancels any start and asks the service to stop the tunnel. On failure the session
    // keeps what it holds; with nothing held, no start that may have left a tunnel behind
    // and the helper missing there is nothing to stop, which counts as success.
    std::expected<void, TunClientError> stop(std::chrono::milliseconds limit);

    std::expected<void, TunClientError> post_stop_hook();
    std::expected<void, TunClientError> flush_dns();

    // True while a start intent exists.
    bool has_intent() const;

    // Replaces the listener told when a held tunnel ends by itself.
    void set_listener(TunExitListener listener);

    // The helper's status; a backend failure counts as `unsupported`.
    HelperStatus helper_status();

    // ------------------------------------------------------------ reconcile

    // Brings the session in line with the service: confirms a held tunnel (at most once
    // per confirm interval) and drops it when it has ended, or takes over a tunnel that the
    // service runs while the session holds none (asked once per appearance of the helper).
    ReconcileResult reconcile();

    // Reconcile, then the tunnel's start time or controller when connected.
    std::optional<std::string> since();
    std::optional<ClashApi> clash_api();

  private:
    struct Intent {
        std::uint64_t generation = 0;
        bool sent = false;
        std::string profile_id;
    };

    // Caller holds intent_mutex_.
    bool is_current_locked(const StartTicket& ticket) const;
    void mark_unknown_locked();
    // After a successful stop that went out when the mark had been set `marks_seen` times.
    void stopped_locked(std::uint64_t marks_seen);
    bool is_current(const StartTicket& ticket) const;
    // No start is out and no start may have left a tunnel that the session does not know of.
    bool nothing_out() const;

    std::optional<std::uint32_t> read_pid() const;
    // Takes `pid` and the snapshot's start time and controller (absent values keep the
    // fields as they were) when the session still holds `held`; false otherwise.
    bool adopt(std::optional<std::uint32_t> held, std::uint32_t pid, const TunSnapshot& snapshot);
    // Forgets the held tunnel (pid, start time, controller, confirmation) in one step under
    // the pid lock, but only while the session still holds `held`: a start that stored its
    // reply meanwhile keeps it. False when something else is held now.
    bool clear_if_held(std::optional<std::uint32_t> held);
    void notify_exit(std::uint32_t pid, std::string_view reason);

    // Stop of the session's own making: exit notices are held back meanwhile.
    class StoppingScope;

    ReconcileResult reconcile_held(std::uint32_t pid);
    ReconcileResult take_over();

    const std::shared_ptr<TunBackend> backend_;
    const std::string backend_id_;
    const Options options_;

    mutable std::mutex pid_mutex_;
    std::optional<std::uint32_t> pid_;
    mutable std::mutex since_mutex_;
    std::optional<std::string> since_;
    mutable std::mutex clash_api_mutex_;
    std::optional<ClashApi> clash_api_;
    mutable std::mutex confirmed_mutex_;
    std::optional<std::chrono::steady_clock::time_point> confirmed_at_;

    mutable std::mutex intent_mutex_;
    std::optional<Intent> intent_;
    // Generation of the last start whose reply was stored (0: none).
    std::uint64_t stored_generation_ = 0;
    std::atomic<std::uint64_t> intent_counter_{0};

    // A start has gone out and no stop has succeeded since. A start that the service
    // refused clears it again, unless another start is still out or the unknown mark is set.
    std::atomic<bool> start_in_flight_{false};
    // Under intent_mutex_: starts whose outcome is still open. A start counts from the
    // moment its request goes out until its answer has been taken in; a start whose tunnel
    // must be stopped again counts until its roll-back stop has ended (and sets the unknown
    // mark in the same step when that stop fails).
    int starts_out_ = 0;
    // Under intent_mutex_: since the last successful stop, a start's answer was lost or
    // unreadable, or the service started a tunnel whose reply the session did not store
    // and did not stop again: the service may run a tunnel that the session does not know
    // of. `unknown_marks_` counts how often it was set, so that a stop clears only the mark
    // that was already set when it went out, not one that a start set meanwhile.
    bool unknown_tunnel_ = false;
    std::uint64_t unknown_marks_ = 0;
    // Number of the session's own stops that are running (overlapping stops and
    // roll-backs each count).
    std::atomic<int> stopping_{0};

    mutable std::mutex listener_mutex_;
    std::shared_ptr<const TunExitListener> listener_;

    std::mutex takeover_mutex_;
    std::atomic<bool> probed_{false};
};

}  // namespace zorl_tun
