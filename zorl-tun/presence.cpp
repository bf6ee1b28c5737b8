/*
 * Keeps the client's presence lease alive from a background task. The task calls acquire a limited
 * number of times until the lease is established, then loops on renew until a sleep reports a
 * stop. One mutex covers both steps, so backend requests from one state do not overlap.
 */
#include "zorl-tun/presence.hpp"

#include <utility>

#include "base/log.hpp"

namespace zorl_tun {

namespace {

namespace log = zorl::base::log;

constexpr std::string_view target = "zorl_tun::helper_update";

}  // namespace

PresenceState::PresenceState(std::shared_ptr<TunBackend> backend) : backend_(std::move(backend)) {}

bool PresenceState::established() const { return established_.load(); }

void PresenceState::acquire() {
    std::lock_guard op(op_mutex_);
    if (established()) return;
    ask("租约");
}

void PresenceState::renew() {
    std::lock_guard op(op_mutex_);
    ask("续租");
}

void PresenceState::ask(std::string_view what) {
    auto outcome = backend_->presence();
    if (!outcome) {
        log::debug(target, "presence {}暂时不可用：{}", what, outcome.error().message());
    } else if (*outcome == PresenceOutcome::established && !established_.exchange(true)) {
        // exchange returned false, so this is the first success; later renewals do not log it
        // again.
        log::info(target, "presence 租约已建立");
    }
}

namespace presence {

namespace {

void presence_thread(PresenceState& state, const Schedule& schedule, std::stop_token stop) {
    for (int attempt = 1; attempt <= schedule.attempts; ++attempt) {
        state.acquire();
        if (state.established()) break;
        // Three attempts have two gaps; after the last one the thread goes straight on to renew,
        // which can still establish the lease.
        if (attempt < schedule.attempts && !schedule.sleep(schedule.attempt_gap, stop)) return;
    }
    for (;;) {
        state.renew();
        if (!schedule.sleep(schedule.renew_interval, stop)) return;
    }
}

}  // namespace

zorl::base::Task<void> spawn(std::shared_ptr<PresenceState> state, Schedule schedule) {
    return zorl::base::spawn(
        [state = std::move(state), schedule = std::move(schedule)](std::stop_token stop) {
            presence_thread(*state, schedule, std::move(stop));
        });
}

}  // namespace presence

}  // namespace zorl_tun
