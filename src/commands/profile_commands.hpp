// The profile commands that run inline: list, active, select, rename and detail.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/error.hpp"
#include "src/core/events.hpp"
#include "src/profiles/profile.hpp"
#include "src/profiles/subscription_url.hpp"
#include "src/state/app_state.hpp"

namespace zorl_cli::commands {

// Sends "profiles-changed" with {"active_id": the index's active id, or null when none is
// active or the index cannot be read}. Never fails; a failure to deliver is dropped.
void emit_profiles_changed(EventSink& app, const AppState& state);

// The trimmed name; INVALID_ARGUMENT when it is empty or longer than 60 characters (counted
// as Unicode scalar values).
std::expected<std::string, AppError> validate_name(std::string_view name);

std::expected<std::vector<Profile>, AppError> profiles_list(const AppState& state);
std::expected<std::optional<std::string>, AppError> profiles_active(const AppState& state);

// Makes the profile active and emits "profiles-changed".
std::expected<void, AppError> profile_select(EventSink& app, const AppState& state,
                                             std::string_view id);

// Stores the trimmed new name (only that field; other fields changed meanwhile are kept).
std::expected<Profile, AppError> rename_profile(const AppState& state, std::string_view id,
                                                std::string_view name);
// rename_profile, then "profiles-changed".
std::expected<Profile, AppError> profile_rename(EventSink& app, const AppState& state,
                                                std::string_view id, std::string_view name);

// Nodes, source label, scope support and the node to highlight. While no connection is being
// made or up, the connection manager's selected node becomes that node.
std::expected<ProfileDetail, AppError> profile_detail(AppState& state, std::string_view id);

// A file chosen for import: the trimmed path and its bytes.
struct ImportFile {
    std::string path;
    std::string bytes;
};

// Checks and reads a file chosen for import: an absolute path to a regular file of at most
// 512 KiB. INVALID_ARGUMENT, FILE_UNREADABLE or INTERNAL otherwise.
std::expected<ImportFile, AppError> read_import_file(std::string_view path);

// The lowercase hexadecimal SHA-256 of "<host label>:<token>": the source digest of a profile
// imported from this link.
std::string link_digest(const subscription_url::SubscriptionLink& link);

// The stored profile imported earlier from the same link, or none.
std::expected<std::optional<Profile>, AppError> find_duplicate_url(const AppState& state,
                                                                   std::string_view url);
// The stored profile imported earlier from a file with the same bytes, or none.
std::expected<std::optional<Profile>, AppError> find_duplicate_file(const AppState& state,
                                                                    std::string_view path);

}  // namespace zorl_cli::commands
