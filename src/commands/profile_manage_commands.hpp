// Removing a profile and changing its traffic scope, with the scope change applied to the
// running kernel when the connection belongs to that profile.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/connection/connection.hpp"
#include "src/core/error.hpp"
#include "src/core/events.hpp"
#include "src/profiles/profile.hpp"
#include "src/state/app_state.hpp"

namespace zorl_cli {

namespace connection {

// What apply_scope changed in the running kernel: the group and the member it was on
// before, so that the change can be undone.
struct ScopeChange {
    std::string group;
    std::string previous;
};

struct ScopeApplied {
    ConnectionSnapshot snapshot;
    // Set when the kernel's group was moved and its earlier member is known.
    std::optional<ScopeChange> change;
};

// The scope operation of the connection manager: under the operation lock, moves the
// running connection's scope group to the member of `scope`, and reads it back. When the
// state is no longer `connected`, or the connection now belongs to another profile than
// `profile_id` (an empty config_id counts as this profile's), nothing is applied and the
// current snapshot comes back. Errors: SCOPE_UNSUPPORTED, NOT_RUNNING, SWITCH_FAILED.
std::expected<ScopeApplied, AppError> apply_scope(ConnectionManager& m, TrafficScope scope,
                                                  std::string_view profile_id);

// Puts the group back on its earlier member, under the operation lock, when the connection
// is still connected; the outcome is only logged.
void undo_scope(ConnectionManager& m, const ScopeChange& change);

}  // namespace connection

namespace commands {

// profile_remove: the index entry, the profile's folder and its stored link. A malformed id
// is refused before anything is changed; a failing secret store is only logged.
std::expected<void, AppError> profile_remove(EventSink& app, AppState& state, std::string_view id);

// profile_set_traffic_scope: stores the scope and, when the running connection belongs to the
// profile, applies it to the kernel first. The reply is the connection snapshot.
std::expected<ConnectionSnapshot, AppError> profile_set_traffic_scope(EventSink& app,
                                                                      AppState& state,
                                                                      std::string_view id,
                                                                      TrafficScope scope);

}  // namespace commands
}  // namespace zorl_cli
