// The commands of the settings view: the settings record, the start at logon and the
// connect at start.
#pragma once

#include <expected>

#include "src/core/autostart.hpp"
#include "src/core/error.hpp"
#include "src/core/settings_info.hpp"
#include "src/state/app_state.hpp"

namespace zorl_cli::commands {

// settings_get: never fails.
SettingsInfo settings_get(const AppState& state,
                          const autostart::RunEntry& entry = autostart::default_entry());

// settings_set_autostart: AUTOSTART_FAILED when the Run value cannot be changed.
std::expected<void, AppError> settings_set_autostart(
    bool enabled, const autostart::RunEntry& entry = autostart::default_entry());

// settings_set_auto_connect: saves settings.json first; INTERNAL "设置保存失败：{}" when it
// cannot be written (the old value stays in memory and on disk). Logs "启动时自动连接 -> {}".
std::expected<void, AppError> settings_set_auto_connect(AppState& state, bool enabled);

}  // namespace zorl_cli::commands
