// The connection commands of the page: the status (after bringing the manager in line with
// the privileged helper) and the disconnect.
#pragma once

#include <expected>
#include <memory>

#include "src/connection/connection.hpp"
#include "src/core/error.hpp"
#include "src/profiles/store.hpp"
#include "src/state/app_state.hpp"

namespace zorl_cli::commands {

// connection_status: the TUN exit watch with the active profile on a blocking thread
// (waited for, its outcome ignored), then the snapshot. Never rejects.
ConnectionSnapshot connection_status(AppState& state);
ConnectionSnapshot connection_status(const ProfileStore& profiles,
                                     const std::shared_ptr<ConnectionManager>& manager);

// disconnect: the manager's disconnect; its error passes through unchanged.
std::expected<ConnectionSnapshot, AppError> disconnect(AppState& state);
std::expected<ConnectionSnapshot, AppError> disconnect(ConnectionManager& manager);

}  // namespace zorl_cli::commands
