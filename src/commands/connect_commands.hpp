// The connect commands: connecting a stored profile (the `connect` command, the tray's and
// the watchers' connect of the active profile) and changing a profile's connect mode, which
// moves a running connection of that profile over to the new mode.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/connection/connect.hpp"
#include "src/core/error.hpp"
#include "src/core/events.hpp"
#include "src/profiles/profile.hpp"
#include "src/state/app_state.hpp"

namespace zorl_cli::commands {

// The active profile's id and stored configuration text, for the reconcile with the helper;
// none when no profile is active, it has no stored text or the store cannot be read.
std::optional<connection::ActiveProfile> active_profile_config(const ProfileStore& store);

// Carries the profile's remembered node into the manager (when it is still one of the
// configuration's nodes; otherwise none), unless a connection of this very profile is being
// made or is up.
void preselect_node(AppState& state, std::string_view id, const Profile& profile,
                    std::string_view config_text);

// Looks the profile and its configuration up and connects it. A flow that failed after
// recording `failed` is answered with that snapshot; errors that left the state alone are
// returned. A connected snapshot's node is remembered in the index.
std::expected<ConnectionSnapshot, AppError> connect_profile(AppState& state, std::string_view id);

// connect_profile for the index's active profile; NOT_FOUND "还没有选中配置" without one.
std::expected<ConnectionSnapshot, AppError> connect_active(AppState& state);

// Stores the profile's connect mode (that field only) and, when the profile is the connected
// one, reconnects it in the new mode; the old mode is put back when that does not end in a
// working connection.
std::expected<ConnectionSnapshot, AppError> profile_set_connect_mode(EventSink& app,
                                                                     AppState& state,
                                                                     std::string_view id,
                                                                     ConnectMode mode);

}  // namespace zorl_cli::commands
