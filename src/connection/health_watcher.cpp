#include "src/connection/health_watcher.hpp"

#include "base/log.hpp"

namespace zorl_cli {

using Kind = ConnectionState::Kind;

namespace connection {

namespace {

bool within_grace(std::chrono::steady_clock::time_point since,
                  std::chrono::steady_clock::time_point now) {
    if (now < since) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - since) < kHealthGrace;
}

}  // namespace

bool health_due(const ConnectionManager& m) {
    const ConnectionState state = m.state();
    const auto failed_at = m.failed_at();
    if (state.is(Kind::connecting) || state.is(Kind::connected)) return true;
    const auto now = m.options().clock();
    if (failed_at && within_grace(*failed_at, now)) return true;
    return within_grace(m.created_at(), now);
}

}  // namespace connection

namespace health {

ActiveConfig active_profile_config(const ProfileStore& profiles) {
    auto active = store::active_id(profiles);
    if (!active || !*active) return std::nullopt;
    auto text = store::read_config(profiles, **active);
    if (!text || !*text) return std::nullopt;
    return connection::ActiveProfile{**active, std::move(**text)};
}

void tick(const Context& ctx) {
    if (!ctx.manager || !connection::health_due(*ctx.manager)) return;
    const ConnectionState state = ctx.manager->state();
    const bool settled = state.is(Kind::idle) || state.is(Kind::failed);
    // The pipe exchanges of the check block: on a thread of their own, waited for.
    auto job = zorl::base::spawn(
        [manager = ctx.manager, profiles = ctx.profiles, check = ctx.check, settled] {
            ActiveConfig active;
            if (settled && profiles) active = active_profile_config(*profiles);
            if (check) check(*manager, active);
        });
    try {
        job.get();
    } catch (...) {
        // An abnormal end of the check changes nothing.
    }
}

void watch(const Context& ctx, std::stop_token stop) {
    // The first tick comes at once and is consumed: the first check comes one period later.
    auto next_tick = ctx.clock();
    for (;;) {
        next_tick += ctx.period;
        const auto now = ctx.clock();
        if (next_tick < now) next_tick = now;
        if (!ctx.sleep(next_tick - now, stop)) return;
        if (ctx.quitting && ctx.quitting()) return;
        tick(ctx);
    }
}

}  // namespace health
}  // namespace zorl_cli
