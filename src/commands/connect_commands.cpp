#include "src/commands/connect_commands.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "src/commands/profile_commands.hpp"
#include "src/profiles/store.hpp"

namespace zorl_cli::commands {

namespace log = zorl::base::log;

namespace {

constexpr std::string_view kLogTarget = "zorl_cli_lib::commands";

AppError profile_gone() {
    return AppError::not_found("这套配置已经不存在了").with_hint("刷新列表。");
}

bool is_busy(const ConnectionState& state) {
    return state.is(ConnectionState::Kind::connecting) ||
           state.is(ConnectionState::Kind::disconnecting);
}

// Stores `mode` as the profile's connect mode, that field only, under the store's lock.
std::expected<std::optional<Profile>, AppError> store_mode(const AppState& state,
                                                           std::string_view id, ConnectMode mode) {
    return store::update(state.profiles, id, [mode](Profile& p) {
        if (p.connect_mode == mode) return false;
        p.connect_mode = mode;
        return true;
    });
}

}  // namespace

std::optional<connection::ActiveProfile> active_profile_config(const ProfileStore& store) {
    auto active = store::active_id(store);
    if (!active || !*active) return std::nullopt;
    auto text = store::read_config(store, **active);
    if (!text || !*text) return std::nullopt;
    return connection::ActiveProfile{**active, std::move(**text)};
}

void preselect_node(AppState& state, std::string_view id, const Profile& profile,
                    std::string_view config_text) {
    ConnectionManager& m = *state.connection;
    const auto current = m.snapshot().state;
    if ((current.is(ConnectionState::Kind::connecting) ||
         current.is(ConnectionState::Kind::connected)) &&
        current.config_id == id)
        return;
    std::optional<std::string> node;
    if (profile.current_node) {
        const auto tags = connection::node_tags(config_text);
        if (std::ranges::find(tags, *profile.current_node) != tags.end())
            node = profile.current_node;
    }
    m.set_selected_node(std::move(node));
}

std::expected<ConnectionSnapshot, AppError> connect_profile(AppState& state, std::string_view id) {
    auto profile = store::get(state.profiles, id);
    if (!profile) return std::unexpected(std::move(profile.error()));
    if (!*profile) return std::unexpected(profile_gone());
    auto text = store::read_config(state.profiles, id);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text)
        return std::unexpected(
            AppError::make("CONFIG_MISSING", "找不到这套配置的内容").with_hint("重新导入一次。"));

    preselect_node(state, id, **profile, **text);
    auto connected = connection::connect(*state.connection, **profile, **text);
    if (!connected) {
        auto snapshot = state.connection->snapshot();
        if (snapshot.state.is(ConnectionState::Kind::failed)) return snapshot;
        return std::unexpected(std::move(connected.error()));
    }
    if (connected->state.is(ConnectionState::Kind::connected))
        store::remember_node(state.profiles, id, connected->selected_node);
    return connected;
}

std::expected<ConnectionSnapshot, AppError> connect_active(AppState& state) {
    auto active = store::active_id(state.profiles);
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active)
        return std::unexpected(
            AppError::not_found("还没有选中配置").with_hint("打开主界面，选一套配置再连接。"));
    return connect_profile(state, **active);
}

std::expected<ConnectionSnapshot, AppError> profile_set_connect_mode(EventSink& app,
                                                                     AppState& state,
                                                                     std::string_view id,
                                                                     ConnectMode mode) {
    ConnectionManager& m = *state.connection;
    auto profile = store::get(state.profiles, id);
    if (!profile) return std::unexpected(std::move(profile.error()));
    if (!*profile) return std::unexpected(profile_gone());
    const ConnectMode old_mode = (*profile)->connect_mode;
    if (old_mode == mode) return m.snapshot();

    const ConnectionState current = m.snapshot().state;
    if (is_busy(current))
        return std::unexpected(
            AppError::make("BUSY", "上一次连接还没结束").with_hint("等它完成，或者先断开。"));
    const bool this_connected = current.is(ConnectionState::Kind::connected) &&
                                (current.config_id == id || current.config_id.empty());

    auto stored = store_mode(state, id, mode);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(profile_gone());  // removed meanwhile
    emit_profiles_changed(app, state);
    log::info(kLogTarget, "接管方式 profile={} -> {}", id,
              mode == ConnectMode::tun ? "Tun" : "SystemProxy");

    if (!this_connected) {
        m.clear_failed();
        return m.snapshot();
    }

    // Puts the old mode back, that field only, so that a change of another field made
    // meanwhile is kept.
    const auto restore = [&] {
        (void)store_mode(state, id, old_mode);
        emit_profiles_changed(app, state);
    };
    if (auto down = connection::disconnect(m); !down) {
        restore();
        return std::unexpected(std::move(down.error()));
    }
    auto up = connect_profile(state, id);
    if (!up) {
        restore();
        return std::unexpected(std::move(up.error()));
    }
    if (up->state.is(ConnectionState::Kind::failed)) restore();
    return up;
}

}  // namespace zorl_cli::commands
