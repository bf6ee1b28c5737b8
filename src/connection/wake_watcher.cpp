/*
 * Notices a jump in wall-clock time between two timer ticks and brings the connection back to a
 * usable state. The timer loop hands a wake to a handler, which has the kernel and its nodes
 * checked and then acts on the outcome. A switch to another node is already done when the outcome
 * comes back, while disconnecting and reconnecting go through callbacks of the context. The checks
 * take time, so the state is read again before a switch or a disconnect, and a connection changed
 * meanwhile is left alone.
 */
#include "src/connection/wake_watcher.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "src/connection/controller.hpp"
#include "src/kernel/assemble.hpp"
#include "src/kernel/outbounds.hpp"

namespace zorl_cli {

namespace log = zorl::base::log;
using Kind = ConnectionState::Kind;

namespace connection {

namespace {

std::optional<std::string> selector_of(ConnectionManager& m) {
    return m.with_record([](ConnectionRecord& r) { return r.selector_tag; });
}

}  // namespace

// Works in two phases: rounds of checking the current node, then a fail-over. `healthy` also
// stands for "nothing to do", such as when the connection has ended meanwhile.
WakeCheck wake_check(ConnectionManager& m, const std::string& selector_tag,
                     const std::vector<std::string>& profile_tags, std::stop_token stop) {
    const auto& delays = m.options().wake_check_delays;
    // Separates a dead kernel from a dead node: it stays false only if no round got a ping
    // answered. An empty delay list makes no ping and so ends as kernel_exited too.
    bool answered = false;
    bool first = true;
    for (const auto delay : delays) {
        // Each delay comes before its own check, and a first delay of zero skips the pause. Delays
        // of 0, 2 and 4 s put the checks at about 0, 2 and 6 s, plus the time of the requests.
        if (!first && !m.options().sleep(delay, stop)) return {};
        if (first && delay.count() > 0 && !m.options().sleep(delay, stop)) return {};
        first = false;
        const auto endpoint = m.controller();
        if (!endpoint || !controller::ping(m.http(), endpoint->addr, endpoint->secret)) continue;
        answered = true;
        if (!m.state().is(Kind::connected)) return {};
        const auto current = current_node(m, endpoint->addr, endpoint->secret);
        // The kernel answered but no node is known, so there is nothing to probe in this round;
        // `answered` stays set, and the fail-over still follows if later rounds bring no working
        // node.
        if (!current) continue;
        if (probe_node(m, *current)) return {};
    }
    if (!answered) return {WakeCheck::Kind::kernel_exited, std::nullopt};

    // Fail over to another node of the same profile.
    std::optional<std::string> current;
    // Read again, because the node may have been changed since the last round.
    if (const auto endpoint = m.controller())
        current = current_node(m, endpoint->addr, endpoint->secret);
    std::vector<std::string> candidates;
    const auto members = group_members(m);
    if (members && !members->empty()) {
        // Group members that are no node of the profile are dropped, unless the profile's tags are
        // unknown. With members A, B and auto, profile tags A and B, and A in use, only B is left.
        for (const auto& member : *members)
            if (profile_tags.empty() ||
                std::ranges::find(profile_tags, member) != profile_tags.end())
                candidates.push_back(member);
    } else {
        // Without a readable group the profile's own tags are tried; select_node still verifies
        // that the kernel takes the one chosen.
        candidates = profile_tags;
    }
    if (current) std::erase(candidates, *current);
    if (candidates.empty()) return {WakeCheck::Kind::all_unreachable, std::nullopt};

    for (const auto& result : probe_candidates(m, std::move(candidates), stop)) {
        if (stop.stop_requested()) return {};
        // A different selector means that another configuration was taken up during the probing,
        // so these results no longer apply.
        if (!m.state().is(Kind::connected) || selector_of(m) != selector_tag) return {};
        // switch_node takes the operation lock itself and confirms the change; if it fails, the
        // next slower candidate is tried.
        if (switch_node(m, result.tag)) return {WakeCheck::Kind::switched, result.tag};
    }
    return {WakeCheck::Kind::all_unreachable, std::nullopt};
}

}  // namespace connection

namespace wake {

// Fractions are cut off: a gap of 59.9 s counts as 59 and is no wake, while 60.0 s is one.
bool is_wake(zorl::base::SystemTime before, zorl::base::SystemTime after) {
    if (after < before) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(after - before).count() >= 60;
}

bool is_connected_to(const ConnectionState& state, std::string_view id) {
    return state.is(Kind::connected) && state.config_id == id;
}

std::vector<std::string> profile_node_tags(const ProfileStore& profiles, std::string_view id) {
    std::string chosen(id);
    if (chosen.empty()) {
        // The outer result tells whether the read worked, the inner one whether there is an active
        // profile; both must hold.
        auto active = store::active_id(profiles);
        if (!active || !*active) return {};
        chosen = **active;
    }
    auto text = store::read_config(profiles, chosen);
    if (!text || !*text) return {};
    auto config = assemble::parse_config(**text);
    if (!config) return {};
    const auto outbounds = config->find("outbounds");
    if (outbounds == config->end() || !outbounds->is_array()) return {};
    std::vector<std::string> tags;
    for (auto& node : store::nodes_of(*outbounds)) tags.push_back(std::move(node.tag));
    return tags;
}

namespace {

void send(const Context& ctx, const AppError& error) {
    if (ctx.app) emit_action_error(*ctx.app, error);
}

// Turns a standard exception from a callback into an ordinary error, so handle_wake reports both
// in the same way.
ConnectResult call(const std::function<ConnectResult()>& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return std::unexpected(AppError::make(codes::internal, exception_text(e)));
    }
}

}  // namespace

void handle_wake(const Context& ctx, std::stop_token stop) {
    ConnectionManager& m = *ctx.manager;
    if (!m.state().is(Kind::connected)) return;
    log::info(kLogTarget, "唤醒探活：开始");
    // Kept to recognise the same connection later. It can be empty after a tunnel was taken over
    // without an active profile; the tags are then those of the active profile.
    const std::string recorded = m.state().config_id;
    const auto tags =
        ctx.profiles ? profile_node_tags(*ctx.profiles, recorded) : std::vector<std::string>{};

    connection::WakeCheck outcome;
    // Checked again, since reading the profile from the store takes time in which the connection
    // may have ended.
    if (!m.state().is(Kind::connected)) {
        outcome = {};
    } else if (!m.controller()) {
        // Connected without a controller endpoint is treated as a kernel that is gone, with no
        // need for the paced checks.
        outcome = {connection::WakeCheck::Kind::kernel_exited, std::nullopt};
    } else if (const auto selector =
                   m.with_record([](ConnectionRecord& r) { return r.selector_tag; });
               !selector) {
        // Without a selector group there is nothing to switch between, so the connection is left
        // as it is.
        outcome = {};
    } else {
        outcome = connection::wake_check(m, *selector, tags, stop);
    }

    switch (outcome.kind) {
        case connection::WakeCheck::Kind::healthy:
            log::info(kLogTarget, "唤醒探活：节点正常");
            return;
        case connection::WakeCheck::Kind::switched:
            log::info(kLogTarget, "唤醒探活：已自动切换节点");
            return;
        case connection::WakeCheck::Kind::kernel_exited: {
            // If the user has disconnected or moved to another profile during the checks, a
            // reconnect would undo that choice.
            if (!is_connected_to(m.state(), recorded)) return;
            log::warn(kLogTarget, "唤醒探活：内核已退出，尝试重连");
            // The old connection is taken down first; if that fails, no reconnect is tried and the
            // error is reported.
            auto stopped = call(ctx.disconnect);
            if (!stopped) {
                send(ctx, stopped.error());
                return;
            }
            auto connected = call([&] { return ctx.connect(recorded); });
            if (!connected) {
                send(ctx, connected.error());
                return;
            }
            // A connect can return a snapshot in the failed state without an error, so success is
            // logged only after looking at the state.
            if (!connected->state.is(Kind::failed)) log::info(kLogTarget, "唤醒探活：已重连");
            return;
        }
        case connection::WakeCheck::Kind::all_unreachable: {
            if (!is_connected_to(m.state(), recorded)) return;
            log::warn(kLogTarget, "唤醒探活：所有节点都不可用，断开以恢复网络");
            auto stopped = call(ctx.disconnect);
            if (!stopped) {
                send(ctx, stopped.error());
                return;
            }
            // Sent only after the disconnect has succeeded, because the text says that the
            // connection is already down.
            send(ctx, AppError::make("WAKE_UNREACHABLE", "唤醒后所有节点都不可用，已断开")
                          .with_hint("检查网络或换个节点后再连接。"));
            return;
        }
    }
}

void watch(const Context& ctx, std::stop_token stop) {
    // The first tick comes at once; a late tick moves the following ones back.
    auto next_tick = ctx.clock();
    zorl::base::SystemTime previous = ctx.wall_clock();
    for (;;) {
        next_tick += ctx.period;
        const auto now = ctx.clock();
        // Drops missed ticks instead of running them in a burst. With a period of 5 s, a tick at 5
        // s whose work lasts until 12 s is followed by one at 12 s, not 10 s, and then one at 17
        // s.
        if (next_tick < now) next_tick = now;
        if (!ctx.sleep(next_tick - now, stop)) return;
        // Wall-clock time goes on while the machine sleeps, whereas the steady clock used for
        // pacing may stand still on some platforms.
        const zorl::base::SystemTime current = ctx.wall_clock();
        const bool woke = is_wake(previous, current);
        // Moved forward on each tick, before the `continue`; otherwise twelve ordinary ticks of 5
        // s would add up to 60 s and look like a wake.
        previous = current;
        if (!woke) continue;
        if (ctx.quitting && ctx.quitting()) return;
        try {
            handle_wake(ctx, stop);
        } catch (const std::exception& e) {
            // One failed handling is logged and the loop goes on, so later wakes are still
            // noticed.
            log::warn(kLogTarget, "唤醒探活异常：{}", exception_text(e));
        }
        if (stop.stop_requested()) return;
    }
}

}  // namespace wake
}  // namespace zorl_cli
