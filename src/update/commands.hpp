// The bodies of the page's three update commands. The command table registers them:
// `app_update_status` (synchronous, no argument), `app_update_check` (asynchronous,
// argument "manual": boolean) and `app_update_install` (asynchronous, no argument). Their
// rejections are plain texts, sent to the page as JSON strings unchanged.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "src/update/update.hpp"

namespace zorl_cli::update::commands {

// The snapshot as JSON; never rejects.
nlohmann::ordered_json app_update_status(UpdateManager& manager);

// Runs the check and replies its snapshot as JSON; never rejects (a failed check is a
// snapshot with status "error" after a manual check).
nlohmann::ordered_json app_update_check(const std::shared_ptr<UpdateManager>& manager, bool manual);

// Starts the install of the ready package: null, or the rejection text ("UPDATE_NOT_READY",
// the updater's failure text, "安装任务异常结束：{}"). On Windows a started installer ends
// the process before this returns.
std::expected<nlohmann::ordered_json, std::string> app_update_install(UpdateManager& manager);

}  // namespace zorl_cli::update::commands
