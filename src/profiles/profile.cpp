/*
 * Turns profile values into text and two JSON arguments into enumeration values. The log names are
 * plain switches; `source_label` picks a display name and falls back on `file_name_of` for a file
 * without a stored name. The two decoders share one template and differ in the argument and
 * command names that go into the error.
 */
#include "src/profiles/profile.hpp"

#include "base/text.hpp"

namespace zorl_cli {

namespace json = zorl::base::json;

std::string_view log_name(ConnectMode mode) {
    switch (mode) {
        case ConnectMode::tun:
            return "Tun";
        case ConnectMode::system_proxy:
            return "SystemProxy";
    }
    // Reached only by a value outside the enumeration, which gets an empty name.
    return {};
}

std::string_view log_name(TrafficScope scope) {
    switch (scope) {
        case TrafficScope::smart:
            return "Smart";
        case TrafficScope::global:
            return "Global";
    }
    return {};
}

std::string_view log_name(SyncState state) {
    switch (state) {
        case SyncState::ok:
            return "Ok";
        case SyncState::failed:
            return "Failed";
        case SyncState::unauthorized:
            return "Unauthorized";
        case SyncState::never:
            return "Never";
    }
    return {};
}

std::optional<std::string> file_name_of(std::string_view path) {
    // Without this "C:a.json" would keep its drive; now it gives "a.json", and "C:" alone leaves
    // nothing.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        path.remove_prefix(2);
    std::string_view last;
    while (!path.empty()) {
        const std::size_t sep = path.find_first_of("/\\");
        const std::string_view part = path.substr(0, sep);
        // Empty and "." parts do not replace an earlier name, so "dir/a.json/./" still gives
        // "a.json".
        if (!part.empty() && part != ".") last = part;
        if (sep == std::string_view::npos) break;
        path.remove_prefix(sep + 1);
    }
    // ".." is kept as a part above so that "a/.." ends here with none instead of naming "a".
    if (last.empty() || last == "..") return std::nullopt;
    return zorl::base::sanitize_utf8(last);
}

std::string source_label(const ProfileSource& source) {
    if (const auto* sub = std::get_if<SubscriptionSource>(&source)) return sub->host;
    const auto& file = std::get<FileSource>(source);
    if (!file.name.empty()) return file.name;
    if (auto name = file_name_of(file.path)) return *name;
    return "本地文件";
}

namespace {

template <class E>
std::expected<E, std::string> decode_argument(const nlohmann::json& value, std::string_view key,
                                              std::string_view command) {
    auto decoded = json::from_value<E>(value);
    if (decoded) return *decoded;
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" +
                           std::string(command) + "`: " + decoded.error().text());
}

}  // namespace

std::expected<ConnectMode, std::string> decode_connect_mode(const nlohmann::json& value) {
    return decode_argument<ConnectMode>(value, "mode", "profile_set_connect_mode");
}

std::expected<TrafficScope, std::string> decode_traffic_scope(const nlohmann::json& value) {
    return decode_argument<TrafficScope>(value, "scope", "profile_set_traffic_scope");
}

}  // namespace zorl_cli
