// The profile records, their enumerations and their JSON forms.
//
// Every record here is described for base/json, so
//   json::from_text<Profile>(text), json::from_text<std::vector<Profile>>(text)
// read them strictly (the error texts the profile store reports), and
//   json::to_text(profile), json::to_text(profile, json::Style::indented)
// write the compact form for the page and the indented form of profiles.json.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"

namespace zorl_cli {

// How a profile connects.
enum class ConnectMode { tun, system_proxy };
// Which traffic goes through the chosen node.
enum class TrafficScope { smart, global };
// Outcome of sing-box's own check of the configuration at the last import or refresh.
enum class KernelCheck { passed, unavailable };
// Outcome of the last subscription download into the profile.
enum class SyncState { ok, failed, unauthorized, never };

inline auto json_enum(zorl::base::json::Tag<ConnectMode>) {
    return zorl::base::json::enumeration(std::pair{ConnectMode::tun, "tun"},
                                         std::pair{ConnectMode::system_proxy, "system_proxy"});
}
inline auto json_enum(zorl::base::json::Tag<TrafficScope>) {
    return zorl::base::json::enumeration(std::pair{TrafficScope::smart, "smart"},
                                         std::pair{TrafficScope::global, "global"});
}
inline auto json_enum(zorl::base::json::Tag<KernelCheck>) {
    return zorl::base::json::enumeration(std::pair{KernelCheck::passed, "passed"},
                                         std::pair{KernelCheck::unavailable, "unavailable"});
}
inline auto json_enum(zorl::base::json::Tag<SyncState>) {
    return zorl::base::json::enumeration(
        std::pair{SyncState::ok, "ok"}, std::pair{SyncState::failed, "failed"},
        std::pair{SyncState::unauthorized, "unauthorized"}, std::pair{SyncState::never, "never"});
}

// The names log records print for a value ("Tun", "SystemProxy", ...). The JSON texts are
// zorl::base::json::text_of(value).
std::string_view log_name(ConnectMode mode);
std::string_view log_name(TrafficScope scope);
std::string_view log_name(SyncState state);

// Where a profile came from: a subscription link (its host label: host, or host:port) or an
// imported file ("profiles/<id>/profile.json" and the imported file's name).
struct SubscriptionSource {
    std::string host;
    bool operator==(const SubscriptionSource&) const = default;
};
struct FileSource {
    std::string path;
    std::string name;
    bool operator==(const FileSource&) const = default;
};
// JSON: an object whose member "kind" ("subscription" or "file") names the alternative.
using ProfileSource = std::variant<SubscriptionSource, FileSource>;

inline auto json_record(zorl::base::json::Tag<SubscriptionSource>) {
    namespace json = zorl::base::json;
    return json::record<SubscriptionSource>("struct SubscriptionSource",
                                            json::field("host", &SubscriptionSource::host));
}
inline auto json_record(zorl::base::json::Tag<FileSource>) {
    namespace json = zorl::base::json;
    return json::record<FileSource>("struct FileSource", json::field("path", &FileSource::path),
                                    json::field("name", &FileSource::name).or_default());
}
inline auto json_tagged(zorl::base::json::Tag<ProfileSource>) {
    namespace json = zorl::base::json;
    return json::tagged<ProfileSource>("internally tagged enum ProfileSource", "kind",
                                       json::alternative<SubscriptionSource>("subscription"),
                                       json::alternative<FileSource>("file"));
}

// One stored profile. Times are milliseconds since the Unix epoch.
struct Profile {
    std::string id;
    std::string name;
    ProfileSource source;
    std::uint64_t node_count = 0;
    std::optional<std::int64_t> last_synced_at;
    SyncState sync_state = SyncState::never;
    std::optional<std::string> sync_error;
    std::int64_t created_at = 0;
    KernelCheck kernel_check = KernelCheck::passed;
    ConnectMode connect_mode = ConnectMode::tun;
    TrafficScope traffic_scope = TrafficScope::smart;
    std::optional<std::string> current_node;

    bool operator==(const Profile&) const = default;
};

inline auto json_record(zorl::base::json::Tag<Profile>) {
    namespace json = zorl::base::json;
    return json::record<Profile>(
        "struct Profile", json::field("id", &Profile::id), json::field("name", &Profile::name),
        json::field("source", &Profile::source), json::field("node_count", &Profile::node_count),
        json::field("last_synced_at", &Profile::last_synced_at),
        json::field("sync_state", &Profile::sync_state),
        json::field("sync_error", &Profile::sync_error),
        json::field("created_at", &Profile::created_at),
        json::field("kernel_check", &Profile::kernel_check),
        json::field("connect_mode", &Profile::connect_mode).or_default(ConnectMode::tun),
        json::field("traffic_scope", &Profile::traffic_scope).or_default(TrafficScope::smart),
        json::field("current_node", &Profile::current_node));
}

// One proxy node of a configuration: the outbound's "tag" and its "type" as spelled there.
struct NodeBrief {
    std::string tag;
    std::string kind;
    bool operator==(const NodeBrief&) const = default;
};

inline auto json_record(zorl::base::json::Tag<NodeBrief>) {
    namespace json = zorl::base::json;
    return json::record<NodeBrief>("struct NodeBrief", json::field("tag", &NodeBrief::tag),
                                   json::field("kind", &NodeBrief::kind));
}

// The reply of profile_detail (written only).
struct ProfileDetail {
    Profile profile;
    std::vector<NodeBrief> nodes;
    std::string source_label;
    bool scope_supported = false;
    std::optional<std::string> selected_node;

    bool operator==(const ProfileDetail&) const = default;
};

inline auto json_record(zorl::base::json::Tag<ProfileDetail>) {
    namespace json = zorl::base::json;
    return json::record<ProfileDetail>(
        "struct ProfileDetail", json::field("profile", &ProfileDetail::profile),
        json::field("nodes", &ProfileDetail::nodes),
        json::field("source_label", &ProfileDetail::source_label),
        json::field("scope_supported", &ProfileDetail::scope_supported),
        json::field("selected_node", &ProfileDetail::selected_node));
}

// The last component of a path (separators "/" and "\", a drive prefix such as "C:" set
// aside, "." components passed over), with invalid UTF-8 replaced by U+FFFD; none when the
// path has no last component ("", "/", "C:\", or a path ending in "..").
std::optional<std::string> file_name_of(std::string_view path);

// Short text naming the source: a subscription's host; a file's name when not empty, else
// the last component of its path, else "本地文件".
std::string source_label(const ProfileSource& source);

// The "mode" argument of profile_set_connect_mode and the "scope" argument of
// profile_set_traffic_scope; the error is the whole rejection text, e.g.
// "invalid args `mode` for command `profile_set_connect_mode`: unknown variant `x`, expected
// `tun` or `system_proxy`".
std::expected<ConnectMode, std::string> decode_connect_mode(const nlohmann::json& value);
std::expected<TrafficScope, std::string> decode_traffic_scope(const nlohmann::json& value);

}  // namespace zorl_cli
