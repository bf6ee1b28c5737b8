// Profile refresh: a subscription downloaded again, checked like an import, and stored only
// when every check passes. A failure that concerns the subscription is kept on the profile
// (sync_state, sync_error) and the refresh returns the profile; only failures of the request
// itself come back as errors.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "src/commands/import_commands.hpp"
#include "src/core/error.hpp"
#include "src/core/events.hpp"
#include "src/profiles/profile.hpp"
#include "src/state/app_state.hpp"

namespace zorl_cli::commands {

// Longest sync_error kept, in characters (Unicode scalar values), before "…" is appended.
inline constexpr std::size_t sync_error_limit = 200;

// The text as sync_error keeps it: unchanged up to 200 characters, else its first 200 and "…".
std::string cut_sync_error(std::string_view text);

// Records a failed refresh on the stored profile with this id: sync_state and sync_error only.
// NOT_FOUND when the profile no longer exists; a store error as it is.
std::expected<Profile, AppError> record_sync_failure(const AppState& state, std::string_view id,
                                                     SyncState sync_state, std::string_view text);

// Refreshes one profile under the state's op_lock. Sends no event and logs nothing. A failure
// returned as an error leaves the profile, its files and the index as they were.
std::expected<Profile, AppError> refresh_profile(AppState& state, std::string_view id,
                                                 const Downloader& download = {});

// The profile_refresh command: refresh_profile, one log line, and "sync-changed" with the
// profile on success.
std::expected<Profile, AppError> profile_refresh(EventSink& app, AppState& state,
                                                 std::string_view id,
                                                 const Downloader& download = {});

}  // namespace zorl_cli::commands
