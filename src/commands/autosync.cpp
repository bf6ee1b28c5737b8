#include "src/commands/autosync.hpp"

#include "base/json_record.hpp"
#include "base/log.hpp"
#include "src/commands/refresh.hpp"
#include "src/profiles/store.hpp"

namespace zorl_cli::autosync {
namespace {

namespace log = zorl::base::log;
constexpr std::string_view kTarget = "zorl_cli_lib::autosync";

}  // namespace

bool picks(Selection selection, const Profile& profile) {
    if (!std::holds_alternative<SubscriptionSource>(profile.source)) return false;
    if (selection == Selection::after_connect) return profile.sync_state == SyncState::failed;
    return profile.sync_state != SyncState::unauthorized;
}

void pass(EventSink& app, AppState& state, Selection selection, const Refresher& refresh) {
    // Read only here: a pass that has started runs to its end.
    if (state.quitting.load()) return;
    auto index = store::load_index(state.profiles);
    if (!index) {
        log::warn(kTarget, "自动同步读不到配置列表：{}", index.error().message());
        return;
    }
    for (const Profile& p : index->profiles) {
        if (!picks(selection, p)) continue;
        auto done = refresh ? refresh(state, p.id) : commands::refresh_profile(state, p.id);
        if (!done) {
            log::warn(kTarget, "自动刷新失败 profile={} code={}", p.id, done.error().code());
            continue;
        }
        log::info(kTarget, "自动刷新订阅 profile={} nodes={} state={}", p.id, done->node_count,
                  log_name(done->sync_state));
        (void)app.emit("sync-changed",
                       nlohmann::ordered_json::parse(zorl::base::json::to_text(*done)));
    }
}

Clock steady_clock() {
    return Clock{[] { return std::chrono::steady_clock::now(); },
                 [](zorl::base::Deadline deadline, std::stop_token stop) {
                     return zorl::base::sleep_until(deadline, std::move(stop));
                 }};
}

namespace {

void run_pass(EventSink& app, AppState& state, const Schedule& schedule, Selection selection) {
    if (schedule.pass)
        schedule.pass(selection);
    else
        pass(app, state, selection);
}

}  // namespace

void run(EventSink& app, AppState& state, std::stop_token stop, const Schedule& schedule) {
    const Clock& clock = schedule.clock;
    if (!clock.sleep_until(clock.now() + schedule.first_delay, stop)) return;
    run_pass(app, state, schedule, Selection::periodic);
    // The timer starts when the first pass has ended; its first tick, due at once, is taken
    // without a pass. Each later tick is due one period after the one before it, so a pass
    // that overran is followed at once by the ticks it missed.
    auto next = clock.now() + schedule.period;
    for (;;) {
        if (!clock.sleep_until(next, stop)) return;
        run_pass(app, state, schedule, Selection::periodic);
        next += schedule.period;
    }
}

void pass_after_connect(EventSink& app, AppState& state, std::stop_token stop,
                        const Schedule& schedule) {
    const Clock& clock = schedule.clock;
    if (!clock.sleep_until(clock.now() + schedule.after_connect_delay, stop)) return;
    run_pass(app, state, schedule, Selection::after_connect);
}

}  // namespace zorl_cli::autosync
