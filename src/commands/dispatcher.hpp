// The one entry of the page's commands: picks the command by name, decodes its arguments by
// key, runs its body with the application's state and answers with the reply or the
// rejection value, both to be handed to the page unchanged.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/events.hpp"
#include "src/state/app_state.hpp"
#include "src/update/update.hpp"

namespace zorl_cli::commands {

// Resolved value, or rejected value: an AppError object ({"code","message","reason","hint"})
// for a failed body, a plain string for a failed dispatch (unknown command, missing or
// ill-typed argument, a command that this build does not carry yet) and for the rejections
// of app_update_check and app_update_install.
using Outcome = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

// Runs one call on the calling thread. `args` is the JSON object of named arguments; keys the
// command does not take are ignored. `updates` is the update manager that the three update
// commands work on; without one they are not available.
Outcome dispatch(EventSink& app, AppState& state, std::string_view name, const nlohmann::json& args,
                 const std::shared_ptr<update::UpdateManager>& updates = nullptr);

// The 27 command names the page may call.
inline constexpr std::array<std::string_view, 27> command_names = {
    "profiles_list",
    "profiles_active",
    "profile_select",
    "profile_rename",
    "profile_detail",
    "profile_find_duplicate_url",
    "profile_find_duplicate_file",
    "profile_import_url",
    "profile_import_file",
    "profile_edit_url",
    "profile_refresh",
    "profile_remove",
    "profile_set_connect_mode",
    "profile_set_traffic_scope",
    "nodes_test",
    "connect",
    "disconnect",
    "connection_status",
    "switch_node",
    "settings_get",
    "settings_set_autostart",
    "settings_set_auto_connect",
    "settings_open_login_items",
    "app_update_status",
    "app_update_check",
    "app_update_install",
    "app_info",
};

// The plain-text rejection of a command whose body this build does not carry yet.
std::string not_available_text(std::string_view name);

}  // namespace zorl_cli::commands
