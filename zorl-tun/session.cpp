/*
 * Tracks the tunnel that the service runs for this client and guards that record against
 * operations overlapping on other threads. A connect goes through record_intent, start and
 * clear_intent; start and stop block in the backend, then compare generations or pids to learn
 * what changed meanwhile. reconcile either confirms the held pid or takes over a running tunnel,
 * and since and clash_api go through it first. Where locks nest, intent_mutex_ is taken before
 * pid_mutex_, and that before the other field locks; new code must keep this order.
 */
#include "zorl-tun/session.hpp"

#include <cassert>
#include <utility>

#include "base/log.hpp"

namespace zorl_tun {

namespace {

namespace log = zorl::base::log;

constexpr std::string_view target = "zorl_tun::session";

constexpr std::string_view cancelled_message = "这次连接已被新的操作取消";

TunClientError cancelled_error() {
    return TunClientError(TunErrorCode::cancelled, std::string(cancelled_message));
}

// A refusal of the service saying that the lease is gone and the tunnel is about to stop.
bool is_precondition_refusal(const TunClientError& error) {
    return error.wire_code() == "precondition_failed";
}

}  // namespace

// Counts one running stop for as long as the object lives. The destructor counts down on any way
// out, an exception from the backend included; a count left behind would silence notify_exit for
// good. Copying is deleted because a copy would count down a second time for one count up.
class TunSession::StoppingScope {
  public:
    explicit StoppingScope(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
    StoppingScope(const StoppingScope&) = delete;
    StoppingScope& operator=(const StoppingScope&) = delete;
    ~StoppingScope() { count_.fetch_sub(1); }

  private:
    std::atomic<int>& count_;
};

TunSession::TunSession(std::shared_ptr<TunBackend> backend, std::string backend_id)
    : TunSession(std::move(backend), std::move(backend_id), Options{}) {}

TunSession::TunSession(std::shared_ptr<TunBackend> backend, std::string backend_id, Options options)
    : backend_(std::move(backend)),
      backend_id_(std::move(backend_id)),
      options_(std::move(options)) {}

// ---------------------------------------------------------------- intents

bool TunSession::is_current_locked(const StartTicket& ticket) const {
    // With tickets 1 and 2 recorded in that order, the intent carries 2, so ticket 1 is no longer
    // current. After a stop there is no intent at all, and neither ticket is.
    return intent_ && intent_->generation == ticket.generation_;
}

// The answer can be out of date as soon as the lock is released. start uses it only to give up
// early and decides again under the lock once the reply is in.
bool TunSession::is_current(const StartTicket& ticket) const {
    std::lock_guard lock(intent_mutex_);
    return is_current_locked(ticket);
}

StartTicket TunSession::record_intent(std::string profile_id) {
    // fetch_add returns the old value, so the first generation is 1 and 0 stays free to mean that
    // no reply was stored.
    const std::uint64_t generation = intent_counter_.fetch_add(1) + 1;
    {
        std::lock_guard lock(intent_mutex_);
        intent_ = Intent{generation, false, std::move(profile_id)};
    }
    return StartTicket(this, generation);
}

void TunSession::clear_intent(const StartTicket& ticket) {
    // A settled ticket's intent was already reset when its reply was stored, so whatever intent
    // exists now belongs to someone else.
    if (ticket.settled_) return;
    std::lock_guard lock(intent_mutex_);
    if (is_current_locked(ticket)) intent_.reset();
}

bool TunSession::has_intent() const {
    std::lock_guard lock(intent_mutex_);
    return intent_.has_value();
}

// ---------------------------------------------------------------- start

std::expected<StartReply, TunClientError> TunSession::start(StartTicket& ticket,
                                                            const std::string& config,
                                                            const StartContext& context) {
    assert(ticket.session_ == this);
    if (!is_current(ticket)) return std::unexpected(cancelled_error());

    if (auto ready = backend_->ensure_helper(); !ready) return std::unexpected(ready.error());
    // ensure_helper blocks, so a stop or a newer connect may have cancelled the ticket meanwhile;
    // nothing has gone to the service yet, so there is nothing to undo.
    if (!is_current(ticket)) return std::unexpected(cancelled_error());

    {
        // These marks must be set before the request goes out. A stop running during the exchange
        // reads start_in_flight_, and an older start whose reply comes late reads `sent` to learn
        // that this one will replace its tunnel.
        std::lock_guard lock(intent_mutex_);
        start_in_flight_.store(true);
        ++starts_out_;
        if (is_current_locked(ticket)) intent_->sent = true;
    }

    auto reply = [&] {
        try {
            return backend_->start(config);
        } catch (...) {
            // Whatever the service did is unknown.
            std::lock_guard lock(intent_mutex_);
            // The count and the mark change under one lock, so nothing_out cannot see zero starts
            // out before the unknown mark is set.
            --starts_out_;
            mark_unknown_locked();
            throw;
        }
    }();
    if (!reply) {
        std::lock_guard lock(intent_mutex_);
        --starts_out_;
        if (!reply.error().wire_code()) {
            // The answer was lost or cannot be read: the service may run the tunnel.
            mark_unknown_locked();
        } else if (starts_out_ == 0 && !unknown_tunnel_) {
            // The service refused it, so this start runs nothing; and no other start may
            // have left a tunnel that the session does not know of.
            start_in_flight_.store(false);
        }
        return std::unexpected(reply.error());
    }

    // Example: start 1 is waiting when start 2 stores its reply, which resets the intent and sets
    // stored_generation_ to 2. The late reply of start 1 finds 2 > 1 and must not stop anything.
    // If a plain stop cancelled start 1 instead, there is no intent and no higher stored
    // generation, so start 1 rolls its own tunnel back.
    bool superseded = false;
    std::uint64_t marks_seen = 0;
    {
        std::lock_guard lock(intent_mutex_);
        // The check and the whole store happen under intent_mutex_, which stop also takes to reset
        // the intent. A stop therefore comes either before, and this start is treated as
        // cancelled, or after, and then reads the new pid as the one held.
        if (is_current_locked(ticket)) {
            --starts_out_;
            {
                std::lock_guard pid_lock(pid_mutex_);
                pid_ = reply->pid;
            }
            {
                std::lock_guard since_lock(since_mutex_);
                since_ = reply->since;
            }
            {
                std::lock_guard api_lock(clash_api_mutex_);
                clash_api_ = reply->clash_api;
            }
            {
                std::lock_guard confirmed_lock(confirmed_mutex_);
                // The clock is called with locks held, here and in adopt, so a clock supplied
                // through Options must not call back into the session.
                confirmed_at_ = options_.clock();
            }
            intent_.reset();
            stored_generation_ = ticket.generation_;
            ticket.settled_ = true;
            return *std::move(reply);
        }
        // A newer start that has already gone out replaces this tunnel at the service. So
        // does a newer start whose reply is already stored: stopping now would end the
        // newer tunnel, not this one.
        superseded = (intent_ && intent_->sent) || stored_generation_ > ticket.generation_;
        if (superseded) {
            // The session will not hold this tunnel, and only the newer start ends it.
            --starts_out_;
            mark_unknown_locked();
        }
        // Otherwise this start stays out until its roll-back stop has ended.
        marks_seen = unknown_marks_;
    }
    if (options_.on_cancelled_reply) options_.on_cancelled_reply();

    if (superseded) {
        log::warn(target, "启动已被取代，交给新连接的替换语义收掉旧实例 pid={} config={}",
                  reply->pid, context.profile_id);
        return std::unexpected(cancelled_error());
    }

    log::warn(target, "启动被取消，停掉 helper 刚拉起的实例 pid={} config={}", reply->pid,
              context.profile_id);
    {
        StoppingScope stopping(stopping_);
        // Read before the stop goes out, so that clear_if_held below forgets only what was held at
        // that point and not a pid stored while the stop was running.
        const auto held = read_pid();
        auto stopped = [&] {
            try {
                return backend_->stop_session(options_.rollback_stop_limit);
            } catch (...) {
                // Whether the tunnel was stopped is unknown.
                std::lock_guard lock(intent_mutex_);
                --starts_out_;
                mark_unknown_locked();
                throw;
            }
        }();
        {
            std::lock_guard lock(intent_mutex_);
            --starts_out_;
            if (stopped) {
                stopped_locked(marks_seen);
            } else {
                mark_unknown_locked();
            }
        }
        if (stopped) {
            clear_if_held(held);
        } else {
            log::warn(target, "取消后补停失败：{}", stopped.error().message());
        }
    }
    // The caller gets `cancelled` even when the roll-back stop failed. That failure is only
    // logged, but the unknown mark it leaves keeps a later stop from counting a missing helper as
    // success.
    return std::unexpected(cancelled_error());
}

void TunSession::mark_unknown_locked() {
    unknown_tunnel_ = true;
    ++unknown_marks_;
}

// Example: a stop goes out when unknown_marks_ is 3. If it is still 3 afterwards, the mark is
// cleared; if a start lost its answer meanwhile and made it 4, the mark stays set.
void TunSession::stopped_locked(std::uint64_t marks_seen) {
    start_in_flight_.store(false);
    // A start that lost its answer while the stop was with the service may have started
    // its tunnel after the stop.
    if (unknown_marks_ == marks_seen) unknown_tunnel_ = false;
}

bool TunSession::nothing_out() const {
    std::lock_guard lock(intent_mutex_);
    return starts_out_ == 0 && !unknown_tunnel_;
}

// ---------------------------------------------------------------- stop

std::expected<void, TunClientError> TunSession::stop(std::chrono::milliseconds limit) {
    StoppingScope stopping(stopping_);
    std::uint64_t marks_seen = 0;
    {
        std::lock_guard lock(intent_mutex_);
        // Cancelling comes before the request, so a start whose reply arrives from now on finds
        // its ticket no longer current and does not store the tunnel.
        intent_.reset();
        marks_seen = unknown_marks_;
    }
    const auto held = read_pid();
    // Sampled before the request, like `held`, because the missing-helper case below must judge
    // the state from before the stop. The flag also stays set after a successful start, until a
    // stop succeeds.
    const bool in_flight = start_in_flight_.load();

    auto stopped = backend_->stop_session(limit);
    if (stopped) {
        {
            std::lock_guard lock(intent_mutex_);
            stopped_locked(marks_seen);
        }
        clear_if_held(held);
        return {};
    }
    if (!held && !in_flight && stopped.error().code() == TunErrorCode::helper_missing &&
        nothing_out()) {
        // No service and nothing of ours running, nor a start that may have left a tunnel
        // behind: nothing to stop.
        clear_if_held(held);
        return {};
    }
    return std::unexpected(stopped.error());
}

std::expected<void, TunClientError> TunSession::post_stop_hook() {
    return backend_->post_stop_hook();
}

std::expected<void, TunClientError> TunSession::flush_dns() { return backend_->flush_dns(); }

void TunSession::set_listener(TunExitListener listener) {
    // Held through a shared pointer so that notify_exit can copy it under the lock and call it
    // after unlocking. A call already under way on another thread can therefore still reach the
    // old listener after this method returns.
    auto shared = std::make_shared<const TunExitListener>(std::move(listener));
    std::shared_ptr<const TunExitListener> previous;
    {
        std::lock_guard lock(listener_mutex_);
        previous = std::exchange(listener_, std::move(shared));
    }
    // `previous` is released here, outside the lock.
}

HelperStatus TunSession::helper_status() {
    auto status = backend_->helper_status();
    return status ? *status : HelperStatus::unsupported;
}

// ---------------------------------------------------------------- fields

std::optional<std::uint32_t> TunSession::read_pid() const {
    std::lock_guard lock(pid_mutex_);
    return pid_;
}

bool TunSession::adopt(std::optional<std::uint32_t> held, std::uint32_t pid,
                       const TunSnapshot& snapshot) {
    {
        std::lock_guard lock(pid_mutex_);
        // Guards against changes made during the status call. If 41 was held and a stop cleared it
        // meanwhile, the empty pid_ differs from 41 and the stale snapshot is discarded. take_over
        // passes an empty `held`, which matches only while no tunnel is held.
        if (pid_ != held) return false;
        pid_ = pid;
    }
    if (snapshot.since) {
        std::lock_guard lock(since_mutex_);
        since_ = snapshot.since;
    }
    if (snapshot.clash_api) {
        std::lock_guard lock(clash_api_mutex_);
        clash_api_ = snapshot.clash_api;
    }
    std::lock_guard lock(confirmed_mutex_);
    // Taking in a snapshot counts as a confirmation, so reconcile does not ask the service again
    // until a full interval has passed.
    confirmed_at_ = options_.clock();
    return true;
}

bool TunSession::clear_if_held(std::optional<std::uint32_t> held) {
    std::lock_guard lock(pid_mutex_);
    // Two empty values match as well: the fields are then reset again and the result is true. If
    // nothing was held but a start stored pid 52 meanwhile, the values differ and the new tunnel
    // is kept.
    if (pid_ != held) return false;
    pid_.reset();
    {
        std::lock_guard since_lock(since_mutex_);
        since_.reset();
    }
    {
        std::lock_guard api_lock(clash_api_mutex_);
        clash_api_.reset();
    }
    std::lock_guard confirmed_lock(confirmed_mutex_);
    confirmed_at_.reset();
    return true;
}

void TunSession::notify_exit(std::uint32_t pid, std::string_view reason) {
    // A notice that falls within a stop is dropped, not delivered later.
    if (stopping_.load() > 0) return;
    std::shared_ptr<const TunExitListener> listener;
    {
        std::lock_guard lock(listener_mutex_);
        listener = listener_;
    }
    // The listener runs on the thread that called reconcile, with listener_mutex_ released, so it
    // may itself call set_listener. Both the pointer and the function inside it can be empty.
    if (listener && *listener) {
        (*listener)(
            TunExitNotice{.kind = 1, .pid = pid, .expected = false, .reason = std::string(reason)});
    }
}

// ---------------------------------------------------------------- reconcile

ReconcileResult TunSession::reconcile() {
    if (const auto pid = read_pid()) return reconcile_held(*pid);
    return take_over();
}

ReconcileResult TunSession::reconcile_held(std::uint32_t pid) {
    const auto now = options_.clock();
    {
        std::lock_guard lock(confirmed_mutex_);
        // With the default of 5 seconds and a confirmation at second 10, a call at second 14
        // returns the held pid without asking, and a call at second 15 asks.
        if (confirmed_at_ && now - *confirmed_at_ < options_.confirm_interval) {
            return {true, pid};
        }
        // Set before the service is asked, so other callers arriving during the exchange return at
        // once, and a failed query is not repeated until the interval has passed.
        confirmed_at_ = now;
    }

    auto current = [this] {
        const auto held = read_pid();
        return held ? ReconcileResult{true, *held} : ReconcileResult{};
    };
    // Drops the held tunnel when the session still holds `pid`; false when a start or stop
    // changed it meanwhile.
    auto drop = [this, pid] {
        if (!clear_if_held(pid)) return false;
        if (options_.on_dropped) options_.on_dropped();
        return true;
    };

    auto status = backend_->status();
    if (!status) {
        const TunClientError& error = status.error();
        // Other errors, such as a timeout, do not show that the tunnel ended, so it stays held.
        if (!is_precondition_refusal(error)) {
            log::debug(target, "复核 TUN 状态失败，暂时保留已连接（下次再试）：{}",
                       error.message());
            return current();
        }
        // Only one of several overlapping callers can clear the pid, so the listener is told once.
        // Dropping before notifying means that a listener which looks at the session no longer
        // finds the ended tunnel there.
        if (!drop()) return current();
        log::warn(target, "TUN 后端报告租约已断开、隧道即将停止，连接状态回到未连接：{}",
                  error.message());
        notify_exit(pid, "helper_shutting_down");
        return {};
    }

    // The pid alone decides here; `running` is not read. If 41 is held and the service reports 52,
    // the session moves to 52 without an exit notice.
    if (status->pid) {
        // A stop or another start that ran meanwhile wins.
        if (!adopt(pid, *status->pid, *status)) return current();
        return {true, *status->pid};
    }

    if (!drop()) return current();
    log::warn(target, "TUN 后端报告运行时已退出，连接状态回到未连接");
    notify_exit(pid, "runtime_exited");
    return {};
}

ReconcileResult TunSession::take_over() {
    const auto helper = backend_->helper_status();
    if (!helper || *helper != HelperStatus::enabled) {
        // Rearms the probe: once the helper is seen enabled again, the service is asked anew.
        probed_.store(false);
        return {};
    }

    std::lock_guard takeover(takeover_mutex_);
    // Looked up again because another caller may have taken over the tunnel, or a start stored
    // one, while this thread waited for the lock.
    if (const auto pid = read_pid()) return {true, *pid};
    // The flag stays set when the service answers that it runs nothing, so repeated calls cause no
    // further status requests. A failed query resets it below, and the next call tries again.
    if (probed_.exchange(true)) return {};

    auto status = backend_->status();
    if (!status) {
        if (is_precondition_refusal(status.error())) {
            log::debug(target, "helper 报告租约已断开、隧道即将停止，暂不接手：{}",
                       status.error().message());
        } else {
            log::debug(target, "探测 TUN 状态失败，暂不接手（下次再试）：{}",
                       status.error().message());
        }
        probed_.store(false);
        return {};
    }
    if (!status->pid) return {};
    if (!adopt(std::nullopt, *status->pid, *status)) {
        // A start stored its reply meanwhile.
        const auto held = read_pid();
        return held ? ReconcileResult{true, *held} : ReconcileResult{};
    }
    return {true, *status->pid};
}

std::optional<std::string> TunSession::since() {
    // This can block on a status request, so it runs before since_mutex_ is taken. A stop between
    // the two steps can clear the field, so the result may be empty even after a connected answer.
    if (!reconcile().connected) return std::nullopt;
    std::lock_guard lock(since_mutex_);
    return since_;
}

std::optional<ClashApi> TunSession::clash_api() {
    if (!reconcile().connected) return std::nullopt;
    std::lock_guard lock(clash_api_mutex_);
    return clash_api_;
}

}  // namespace zorl_tun
