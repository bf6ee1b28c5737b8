/*
 * Runs the two start-up tasks. startup_recheck walks a copy of the profile index and repeats the
 * kernel check where it could not be made before, reading each profile again under op_lock.
 * startup_connect clears leftovers, tries take_over_tunnel, and connects the active profile only
 * if the manager is still idle, so a tunnel taken over rules out the automatic connect. Failures
 * end in a log line or a quiet return; neither task reports them to its caller.
 */
#include "src/commands/startup.hpp"

#include "base/log.hpp"
#include "src/commands/connect_commands.hpp"
#include "src/commands/import_commands.hpp"
#include "src/connection/controller.hpp"
#include "src/kernel/assemble.hpp"
#include "src/kernel/outbounds.hpp"
#include "src/kernel/route_scope.hpp"
#include "src/profiles/store.hpp"

namespace zorl_cli::startup {
namespace {

namespace log = zorl::base::log;
constexpr std::string_view kCommands = "zorl_cli_lib::commands";
constexpr std::string_view kLib = "zorl_cli_lib";

bool needs_recheck(const Profile& p) {
    return p.kernel_check == KernelCheck::unavailable && p.node_count > 0;
}

}  // namespace

void startup_recheck(EventSink& app, AppState& state, const RunCheck& check) {
    auto index = store::load_index(state.profiles);
    if (!index) {
        log::warn(kCommands, "补检内核时读配置列表失败 code={}", index.error().code());
        return;
    }
    bool changed = false;
    for (const Profile& listed : index->profiles) {
        // A cheap filter on the loaded list, so that the lock is not taken for profiles that need
        // nothing.
        if (!needs_recheck(listed)) continue;
        // One profile at a time, so that a refresh can run between two of them.
        auto permit = state.op_lock.acquire();
        // The list was loaded before the lock was taken. A refresh may have checked the profile
        // since, or it may have been removed, so the condition is tested again on the current
        // entry.
        auto fresh = store::get(state.profiles, listed.id);
        if (!fresh || !*fresh || !needs_recheck(**fresh)) continue;
        auto dir = store::profile_dir(state.profiles, listed.id);
        if (!dir) continue;
        const auto file = *dir / L"runtime.json";
        std::error_code ec;
        // The error_code overload reports a file system error as "not a regular file" instead of
        // throwing.
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        const auto outcome =
            check ? check(file) : kernel_check::run_check(state.kernel_path, state.data_dir, file);
        // Any other outcome leaves the profile marked unavailable, so a later run tries it again.
        if (outcome.kind != kernel_check::CheckOutcome::Kind::passed) continue;
        auto marked = store::mark_kernel_passed(state.profiles, listed.id);
        if (!marked) {
            log::warn(kCommands, "补检内核后写回失败 id={} code={}", listed.id,
                      marked.error().code());
        } else if (*marked == store::MarkOutcome::changed) {
            // Set only when the store really changed an entry; a run that changes nothing sends no
            // event.
            changed = true;
        }
    }
    if (changed) (void)app.emit("profiles-changed", nullptr);
}

namespace {

struct ActiveProfile {
    std::string id;
    std::string config;
};

// The active profile and its configuration text, when both can be read.
std::optional<ActiveProfile> active_profile(const AppState& state) {
    auto id = store::active_id(state.profiles);
    // A read error and the lack of an active profile look the same to the caller, which then takes
    // the tunnel over without a profile.
    if (!id || !*id) return std::nullopt;
    auto text = store::read_config(state.profiles, **id);
    if (!text || !*text) return std::nullopt;
    return ActiveProfile{std::move(**id), std::move(**text)};
}

bool is_idle(ConnectionManager& m) {
    // The answer can be out of date as soon as the record is released, which is why
    // take_over_tunnel tests the state again when it writes.
    return m.with_record(
        [](ConnectionRecord& r) { return r.state.is(ConnectionState::Kind::idle); });
}

// The group whose member is in use, and that member.
struct Group {
    std::string name;
    std::optional<std::string> now;
};

std::optional<Group> read_group(AppState& state, const zorl_tun::ClashApi& api,
                                const std::optional<std::string>& tag, const ConnectSteps& steps) {
    if (tag) {
        // With a known tag one request for that group is enough, and a group without a current
        // member gives no result.
        auto now = controller::get(state.http, api.addr, api.secret, *tag, steps.group_limit);
        if (!now || !*now) return std::nullopt;
        return Group{*tag, **now};
    }
    auto listing =
        controller::get_json(state.http, api.addr, api.secret, "/proxies", steps.listing_limit);
    if (!listing || !listing->is_object()) return std::nullopt;
    const auto proxies = listing->find("proxies");
    if (proxies == listing->end()) return std::nullopt;
    // Without a tag the whole listing is searched; a selector group is preferred and a urltest
    // group is the fallback.
    auto found = controller::read_selector(*proxies, "selector");
    if (!found) found = controller::read_selector(*proxies, "urltest");
    if (!found) return std::nullopt;
    return Group{std::move(found->first), std::move(found->second)};
}

}  // namespace

bool take_over_tunnel(AppState& state, const ConnectSteps& steps) {
    const auto m = state.connection;
    const auto& tun = m->tun();
    if (!tun || !is_idle(*m)) return false;

    const auto active = active_profile(state);
    // The session is captured by value, so the job keeps it alive by itself.
    auto running = commands::on_blocking([tun] { return tun->reconcile(); });
    if (!running || !running->connected) return false;
    const std::uint32_t pid = running->pid;
    const std::string since = tun->since().value_or("");

    // Both stay empty when there is no active profile or its configuration does not parse; the
    // tunnel is still taken over.
    std::optional<std::string> selector;
    std::optional<RouteSelector> route;
    if (active) {
        if (auto config = assemble::parse_config(active->config)) {
            selector = connection::selector_tag(*config);
            auto planned = assemble::plan_route_selector(*config, TrafficScope::smart);
            // Kept only when all three tags are present, as apply_scope requires. Otherwise a
            // later scope change on this connection is answered with SCOPE_UNSUPPORTED.
            if (planned.selector && planned.direct && planned.proxy) route = std::move(planned);
        }
    }

    // All of the take-over in one hold of the record lock, and only while still idle: a
    // connect that the user started meanwhile is never overwritten.
    const bool taken = m->with_record([&](ConnectionRecord& r) {
        if (!r.state.is(ConnectionState::Kind::idle)) return false;
        r.selector_tag = selector;
        r.scope_switch = route;
        r.mode = ConnectMode::tun;
        // Without an active profile the id is empty, which belongs_to accepts for any profile. The
        // node is not known yet and is filled in below.
        r.state = ConnectionState::connected(active ? active->id : std::string(), pid, since,
                                             std::nullopt);
        return true;
    });
    if (!taken) return false;
    // Published before the controller is asked, so the connected state shows without waiting for
    // those requests.
    m->publish();

    const auto api = tun->clash_api();
    // The take-over stands from here on: a missing controller or an unreadable group only leaves
    // the node unknown, and the result is still true.
    if (!api) return true;
    const auto tag = m->with_record([](ConnectionRecord& r) { return r.selector_tag; });
    const auto group = read_group(state, *api, tag, steps);
    if (!group) return true;
    m->with_record([&](ConnectionRecord& r) {
        // Replaces the tag from the configuration with the group that answered, which matters when
        // no tag was known and the listing supplied it.
        r.selector_tag = group->name;
        r.selected_node = group->now;
        // The connection may have ended during the request, so the node is written only into a
        // state that is still connected.
        if (r.state.is(ConnectionState::Kind::connected)) r.state.node = group->now;
    });
    m->publish();
    return true;
}

void startup_connect(EventSink& app, AppState& state, const ConnectSteps& steps) {
    (void)app;
    // 1. Leftovers of an earlier system-proxy run; the outcome is not looked at.
    (void)commands::on_blocking([&state, &steps] {
        // A supplied cleanup replaces both default steps, not just one of them.
        if (steps.cleanup) {
            steps.cleanup(state);
            return;
        }
        if (const auto& lease = state.connection->lease()) proxy::cleanup_previous(*lease);
        if (const auto& runtime = state.connection->runtime()) runtime->cleanup_leftover();
    });

    // 2 and 3. The take-over of a tunnel the service still runs.
    (void)take_over_tunnel(state, steps);

    // 4. The automatic connect.
    if (!app_settings::auto_connect(state.settings)) return;
    // Not idle means that a tunnel was taken over or that a connection was started meanwhile;
    // either one takes precedence over the automatic connect.
    if (!state.connection->snapshot().state.is(ConnectionState::Kind::idle)) return;
    // Tested this late because the clean-up and the take-over can take a while, and the program
    // may have begun to quit in that time.
    if (state.quitting.load()) return;
    auto id = store::active_id(state.profiles);
    if (!id || !*id) return;
    auto profile = store::get(state.profiles, **id);
    if (!profile || !*profile) return;
    // A profile without nodes has nothing to connect through.
    if ((*profile)->node_count == 0) return;
    log::info(kLib, "启动时自动连接 profile={}", **id);
    // A connection that fails inside the manager comes back as a failed snapshot, which is
    // not looked at here.
    auto connected =
        steps.connect_active ? steps.connect_active(state) : commands::connect_active(state);
    if (!connected) log::warn(kLib, "启动自动连接失败 code={}", connected.error().code());
}

}  // namespace zorl_cli::startup
