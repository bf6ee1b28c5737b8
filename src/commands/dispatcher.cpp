#include "src/commands/dispatcher.hpp"

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "src/commands/connect_commands.hpp"
#include "src/commands/connection_commands.hpp"
#include "src/commands/import_commands.hpp"
#include "src/commands/node_commands.hpp"
#include "src/commands/profile_commands.hpp"
#include "src/commands/profile_manage_commands.hpp"
#include "src/commands/refresh.hpp"
#include "src/commands/settings_commands.hpp"
#include "src/profiles/profile.hpp"
#include "src/update/commands.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::commands {
namespace {

namespace json = zorl::base::json;
using Json = nlohmann::ordered_json;

enum class ArgType { string, boolean, connect_mode, traffic_scope };

struct Arg {
    std::string_view key;
    ArgType type;
};

// The decoded arguments by key, each already of its declared type.
using Args = std::map<std::string_view, nlohmann::json>;

struct Call {
    EventSink& app;
    AppState& state;
    const std::shared_ptr<update::UpdateManager>& updates;
    const Args& args;
    const std::string& str(std::string_view key) const {
        return args.at(key).get_ref<const std::string&>();
    }
};

using Body = std::function<Outcome(const Call&)>;

struct Entry {
    std::string_view name;
    std::vector<Arg> args;
    // Empty: this build does not carry the command's body yet.
    Body body;
};

// The update commands work on the update manager, which the caller may not have.
bool needs_updates(const Entry& entry) { return entry.name.starts_with("app_update_"); }

// A record written by its description, in declaration order.
template <class T>
Json to_reply(const T& value) {
    return Json::parse(json::to_text(value));
}

Json rejection(const AppError& e) { return Json(e.to_json()); }

template <class T>
Outcome reply_of(const std::expected<T, AppError>& result) {
    if (!result) return std::unexpected(rejection(result.error()));
    if constexpr (std::is_void_v<T>)
        return Json(nullptr);
    else
        return to_reply(*result);
}

// A connection snapshot in its reply form.
Outcome snapshot_reply(const std::expected<ConnectionSnapshot, AppError>& result) {
    if (!result) return std::unexpected(rejection(result.error()));
    return result->to_json();
}

constexpr Arg kId{"id", ArgType::string};
constexpr Arg kUrl{"url", ArgType::string};
constexpr Arg kPath{"path", ArgType::string};
constexpr Arg kName{"name", ArgType::string};
constexpr Arg kTag{"tag", ArgType::string};
constexpr Arg kMode{"mode", ArgType::connect_mode};
constexpr Arg kScope{"scope", ArgType::traffic_scope};
constexpr Arg kEnabled{"enabled", ArgType::boolean};
constexpr Arg kManual{"manual", ArgType::boolean};

const std::vector<Entry>& table() {
    static const std::vector<Entry> entries = {
        {"profiles_list", {}, [](const Call& c) { return reply_of(profiles_list(c.state)); }},
        {"profiles_active", {}, [](const Call& c) { return reply_of(profiles_active(c.state)); }},
        {"profile_select",
         {kId},
         [](const Call& c) { return reply_of(profile_select(c.app, c.state, c.str("id"))); }},
        {"profile_rename",
         {kId, kName},
         [](const Call& c) {
             return reply_of(profile_rename(c.app, c.state, c.str("id"), c.str("name")));
         }},
        {"profile_detail",
         {kId},
         [](const Call& c) { return reply_of(profile_detail(c.state, c.str("id"))); }},
        {"profile_find_duplicate_url",
         {kUrl},
         [](const Call& c) { return reply_of(find_duplicate_url(c.state, c.str("url"))); }},
        {"profile_find_duplicate_file",
         {kPath},
         [](const Call& c) { return reply_of(find_duplicate_file(c.state, c.str("path"))); }},
        {"profile_import_url",
         {kUrl},
         [](const Call& c) { return reply_of(import_url(c.app, c.state, c.str("url"))); }},
        {"profile_import_file",
         {kPath},
         [](const Call& c) { return reply_of(import_file(c.app, c.state, c.str("path"))); }},
        {"profile_edit_url",
         {kId, kUrl},
         [](const Call& c) {
             return reply_of(edit_url(c.app, c.state, c.str("id"), c.str("url")));
         }},
        {"profile_refresh",
         {kId},
         [](const Call& c) { return reply_of(profile_refresh(c.app, c.state, c.str("id"))); }},
        {"profile_remove",
         {kId},
         [](const Call& c) { return reply_of(profile_remove(c.app, c.state, c.str("id"))); }},
        {"profile_set_connect_mode",
         {kId, kMode},
         [](const Call& c) -> Outcome {
             const ConnectMode mode =
                 c.args.at("mode") == "tun" ? ConnectMode::tun : ConnectMode::system_proxy;
             auto done = profile_set_connect_mode(c.app, c.state, c.str("id"), mode);
             if (!done) return std::unexpected(rejection(done.error()));
             auto text = connection::to_reply(std::move(*done));
             if (!text) return std::unexpected(Json(text.error()));
             return Json::parse(*text);
         }},
        {"profile_set_traffic_scope",
         {kId, kScope},
         [](const Call& c) {
             return snapshot_reply(profile_set_traffic_scope(
                 c.app, c.state, c.str("id"), *json::from_value<TrafficScope>(c.args.at("scope"))));
         }},
        {"nodes_test",
         {kId},
         [](const Call& c) -> Outcome {
             // Quitting ends the test and its probe kernel.
             auto delays = nodes_test(c.state, c.str("id"), c.state.quit_stop.get_token());
             if (!delays) return std::unexpected(rejection(delays.error()));
             return commands::to_reply(*delays);
         }},
        {"connect",
         {kId},
         [](const Call& c) -> Outcome {
             auto done = connect_profile(c.state, c.str("id"));
             if (!done) return std::unexpected(rejection(done.error()));
             auto text = connection::to_reply(std::move(*done));
             if (!text) return std::unexpected(Json(text.error()));
             return Json::parse(*text);
         }},
        {"disconnect", {}, [](const Call& c) { return snapshot_reply(disconnect(c.state)); }},
        {"connection_status",
         {},
         [](const Call& c) -> Outcome { return connection_status(c.state).to_json(); }},
        {"switch_node",
         {kTag, kId},
         [](const Call& c) {
             return snapshot_reply(switch_node(c.state, c.str("tag"), c.str("id")));
         }},
        {"settings_get",
         {},
         [](const Call& c) -> Outcome { return settings_get(c.state).to_json(); }},
        {"settings_set_autostart",
         {kEnabled},
         [](const Call& c) {
             return reply_of(settings_set_autostart(c.args.at("enabled").get<bool>()));
         }},
        {"settings_set_auto_connect",
         {kEnabled},
         [](const Call& c) {
             return reply_of(settings_set_auto_connect(c.state, c.args.at("enabled").get<bool>()));
         }},
        // Windows has no login-items page to open.
        {"settings_open_login_items", {}, [](const Call&) -> Outcome { return Json(nullptr); }},
        {"app_update_status",
         {},
         [](const Call& c) -> Outcome { return update::commands::app_update_status(*c.updates); }},
        {"app_update_check",
         {kManual},
         [](const Call& c) -> Outcome {
             return update::commands::app_update_check(c.updates, c.args.at("manual").get<bool>());
         }},
        {"app_update_install",
         {},
         [](const Call& c) -> Outcome {
             // Rejections of the install are plain texts.
             auto done = update::commands::app_update_install(*c.updates);
             if (!done) return std::unexpected(Json(done.error()));
             return *done;
         }},
        {"app_info", {}, [](const Call&) -> Outcome { return settings::app_info().to_json(); }},
    };
    return entries;
}

const Entry* find(std::string_view name) {
    // Every command name is 7 to 27 bytes long.
    if (name.size() < 7 || name.size() > 27) return nullptr;
    for (const auto& e : table())
        if (e.name == name) return &e;
    return nullptr;
}

// The type check of one present value; the reader's own message on a mismatch.
std::expected<void, std::string> check_type(const nlohmann::json& value, ArgType type) {
    const auto check = [&](auto decoded) -> std::expected<void, std::string> {
        if (!decoded) return std::unexpected(decoded.error().text());
        return {};
    };
    switch (type) {
        case ArgType::string:
            return check(json::from_value<std::string>(value));
        case ArgType::boolean:
            return check(json::from_value<bool>(value));
        case ArgType::connect_mode:
            return check(json::from_value<ConnectMode>(value));
        case ArgType::traffic_scope:
            return check(json::from_value<TrafficScope>(value));
    }
    return {};
}

std::expected<Args, std::string> decode(const Entry& entry, const nlohmann::json& args) {
    Args out;
    for (const Arg& arg : entry.args) {
        const auto fail = [&](const std::string& reason) {
            return std::unexpected("invalid args `" + std::string(arg.key) + "` for command `" +
                                   std::string(entry.name) + "`: " + reason);
        };
        const auto it = args.is_object() ? args.find(arg.key) : args.end();
        if (!args.is_object() || it == args.end()) {
            return fail("command " + std::string(entry.name) + " missing required key " +
                        std::string(arg.key));
        }
        if (auto ok = check_type(*it, arg.type); !ok) return fail(ok.error());
        out.emplace(arg.key, *it);
    }
    return out;
}

}  // namespace

std::string not_available_text(std::string_view name) {
    return "Command " + std::string(name) + " not available";
}

Outcome dispatch(EventSink& app, AppState& state, std::string_view name, const nlohmann::json& args,
                 const std::shared_ptr<update::UpdateManager>& updates) {
    const Entry* entry = find(name);
    if (entry == nullptr)
        return std::unexpected(Json("Command " + std::string(name) + " not found"));
    auto decoded = decode(*entry, args);
    if (!decoded) return std::unexpected(Json(decoded.error()));
    if (!entry->body || (needs_updates(*entry) && !updates))
        return std::unexpected(Json(not_available_text(name)));
    return entry->body(Call{app, state, updates, *decoded});
}

}  // namespace zorl_cli::commands
