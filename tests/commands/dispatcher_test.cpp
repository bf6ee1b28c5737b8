/*
 * Sends commands by name with JSON arguments through dispatch and checks the exact reply or error
 * that comes back. One table, signatures(), holds a valid call for each command name, and the
 * tests on coverage, missing keys, wrong types, extra keys and absent bodies loop over it. Errors
 * come in two shapes: a plain JSON string when the dispatcher itself refuses (bad arguments,
 * unknown name, no body), and an object with a code when the body of a command rejects. Arguments
 * are decoded before a body runs, so an argument error is expected even where the profile does not
 * exist.
 */
#include "src/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>

#include "src/update/updater.hpp"
#include "tests/commands/command_rig.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::commands {
namespace {

using nlohmann::json;
using Json = nlohmann::ordered_json;

// Every command with its arguments in the order they are read, a valid value for each, and
// the type text of a mistyped value.
struct Signature {
    std::string name;
    // A vector of pairs rather than a JSON object, because the position counts:
    // MissingArgumentsAreNamedInTheirOrder takes the first absent entry as the key the error must
    // name.
    std::vector<std::pair<std::string, json>> args;
};

const std::vector<Signature>& signatures() {
    // The order inside a row is part of the expectation. For switch_node, tag stands before id, so
    // a call with no arguments must complain about tag. The order of the rows matters too where a
    // test runs them all against one rig, since a row meets the state left by the rows before it.
    static const std::vector<Signature> all = {
        {"profiles_list", {}},
        {"profiles_active", {}},
        {"profile_select", {{"id", "p1"}}},
        {"profile_rename", {{"id", "p1"}, {"name", "新名字"}}},
        {"profile_detail", {{"id", "p1"}}},
        {"profile_find_duplicate_url", {{"url", "https://example.com/x"}}},
        {"profile_find_duplicate_file", {{"path", "C:\\x.json"}}},
        {"profile_import_url", {{"url", "https://example.com/x"}}},
        {"profile_import_file", {{"path", "C:\\x.json"}}},
        {"profile_edit_url", {{"id", "p1"}, {"url", "https://example.com/x"}}},
        {"profile_refresh", {{"id", "p1"}}},
        {"profile_remove", {{"id", "p1"}}},
        {"profile_set_connect_mode", {{"id", "p1"}, {"mode", "system_proxy"}}},
        {"profile_set_traffic_scope", {{"id", "p1"}, {"scope", "global"}}},
        {"nodes_test", {{"id", "p1"}}},
        {"connect", {{"id", "p1"}}},
        {"disconnect", {}},
        {"connection_status", {}},
        {"switch_node", {{"tag", "a"}, {"id", "p1"}}},
        {"settings_get", {}},
        // Off: a call with valid arguments must not leave a Run value in the prefix.
        {"settings_set_autostart", {{"enabled", false}}},
        {"settings_set_auto_connect", {{"enabled", false}}},
        {"settings_open_login_items", {}},
        {"app_update_status", {}},
        {"app_update_check", {{"manual", true}}},
        {"app_update_install", {}},
        {"app_info", {}},
    };
    return all;
}

// The two enumerations are tested by key first because their valid values are JSON strings as
// well; by type alone they would fall through to "a string". For example, enabled with the valid
// value false gives "a boolean", and url gives "a string".
std::string expected_type(const std::string& key, const json& valid) {
    if (key == "mode") return "`tun` or `system_proxy`";
    if (key == "scope") return "`smart` or `global`";
    if (valid.is_boolean()) return "a boolean";
    return "a string";
}

// Builds the full text of an argument error. With key id, command connect and reason "command
// connect missing required key id" the result is: invalid args `id` for command `connect`: command
// connect missing required key id.
std::string invalid_args(const std::string& key, const std::string& command,
                         const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

class Dispatcher : public ::testing::Test {
  protected:
    zorl::test::CommandRig rig;
    // Passes no update manager, so the app_update commands answer "not available" through this
    // helper. A test that needs them calls dispatch with a manager itself.
    Outcome call(std::string_view name, const json& args) {
        return dispatch(rig.sink, *rig.state, name, args);
    }
};

TEST_F(Dispatcher, TableCoversEveryCommandName) {
    std::set<std::string> listed;
    for (const auto& s : signatures()) listed.insert(s.name);
    // Sets make the comparison independent of order, and equality fails in both directions: a
    // command name without a row, or a row whose name is not a command.
    const std::set<std::string> names(command_names.begin(), command_names.end());
    EXPECT_EQ(listed, names);
    // Counts distinct names, so adding or removing a command means changing this number together
    // with the table.
    EXPECT_EQ(names.size(), 27u);
}

TEST_F(Dispatcher, MissingArgumentsAreNamedInTheirOrder) {
    for (const auto& s : signatures()) {
        // Each pass supplies the first "given" arguments and leaves out the rest. For switch_node,
        // pass 0 sends {} and expects tag to be named, and pass 1 sends only tag and expects id.
        // Commands without arguments have no pass.
        SCOPED_TRACE(s.name);
        // Drop the arguments from the back: the first absent one is named.
        for (std::size_t given = 0; given < s.args.size(); ++given) {
            json args = json::object();
            for (std::size_t i = 0; i < given; ++i) args[s.args[i].first] = s.args[i].second;
            const auto& key = s.args[given].first;
            const auto out = call(s.name, args);
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error(),
                      Json(invalid_args(key, s.name,
                                        "command " + s.name + " missing required key " + key)));
        }
    }
}

TEST_F(Dispatcher, MistypedArgumentsGiveTheReaderMessage) {
    // None of these values is valid for any argument in the table. Numbers are quoted in the
    // message with their value, while null, arrays and objects are described by kind alone.
    // Strings are left out because most arguments accept them; the boolean case is checked after
    // the loop.
    const std::vector<std::pair<json, std::string>> wrong = {
        {json(5), "integer `5`"}, {json(1.5), "floating point `1.5`"},
        {json(nullptr), "null"},  {json::array(), "sequence"},
        {json::object(), "map"},
    };
    for (const auto& s : signatures()) {
        for (std::size_t at = 0; at < s.args.size(); ++at) {
            for (const auto& [value, described] : wrong) {
                SCOPED_TRACE(s.name + " " + s.args[at].first + " " + value.dump());
                json args = json::object();
                // All arguments are filled in with valid values first and one is then overwritten,
                // so the error can only be about the key under test and not about a missing one.
                // For connect with id 5 the reason reads: invalid type: integer `5`, expected a
                // string.
                for (const auto& [k, v] : s.args) args[k] = v;
                args[s.args[at].first] = value;
                const auto out = call(s.name, args);
                ASSERT_FALSE(out.has_value());
                EXPECT_EQ(
                    out.error(),
                    Json(invalid_args(s.args[at].first, s.name,
                                      "invalid type: " + described + ", expected " +
                                          expected_type(s.args[at].first, s.args[at].second))));
            }
        }
    }
    // A text where a boolean is expected.
    const auto out = call("settings_set_autostart", {{"enabled", "true"}});
    // The text "true" is not converted to a boolean. A string is shown in double quotes here,
    // unlike the numbers above, which stand in back quotes.
    EXPECT_EQ(out.error(), Json(invalid_args("enabled", "settings_set_autostart",
                                             "invalid type: string \"true\", expected a boolean")));
}

TEST_F(Dispatcher, EnumerationArgumentsAreExactAndCaseSensitive) {
    struct Case {
        std::string command, key, value, expected;
    };
    // Near misses of the valid words: other case, a hyphen for the underscore, empty text and a
    // trailing space. Each must be refused as it stands, without trimming or folding.
    const Case cases[] = {
        {"profile_set_connect_mode", "mode", "TUN", "`tun` or `system_proxy`"},
        {"profile_set_connect_mode", "mode", "system-proxy", "`tun` or `system_proxy`"},
        {"profile_set_connect_mode", "mode", "", "`tun` or `system_proxy`"},
        {"profile_set_traffic_scope", "scope", "Global", "`smart` or `global`"},
        {"profile_set_traffic_scope", "scope", "smart ", "`smart` or `global`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // No profile p1 is stored in this test, yet the expected error is about the variant, which
        // shows that decoding comes before the profile is looked up.
        const auto out = call(c.command, {{"id", "p1"}, {c.key, c.value}});
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(),
                  Json(invalid_args(c.key, c.command,
                                    "unknown variant `" + c.value + "`, expected " + c.expected)));
    }
    // The exact values pass decoding.
    for (const auto& [command, key, value] :
         {std::tuple{"profile_set_connect_mode", "mode", "tun"},
          std::tuple{"profile_set_traffic_scope", "scope", "smart"}}) {
        const auto out = call(command, {{"id", "p1"}, {key, value}});
        ASSERT_FALSE(out.has_value());
        // A plain string is accepted only if it is the "not available" text, so an argument error,
        // which is a string too, still fails the test.
        if (out.error().is_string()) {
            EXPECT_EQ(out.error(), Json(not_available_text(command)));
        } else {
            EXPECT_EQ(out.error()["code"], "NOT_FOUND");  // the body ran: there is no p1
        }
    }
}

TEST_F(Dispatcher, ExtraKeysAreIgnored) {
    rig.add("p1", "一", 1);
    for (const auto& s : signatures()) {
        SCOPED_TRACE(s.name);
        json args = json::object();
        for (const auto& [k, v] : s.args) args[k] = v;
        json extra = args;
        extra["unexpected"] = 1;
        // Differs from the real key id only in case and has the wrong type, so matching keys
        // without regard to case could turn it into a type error.
        extra["Id"] = 5;
        extra["enabled_"] = "x";
        // Side-effect-free pair of calls: bodies that change things reach the same state.
        const auto plain = call(s.name, args);
        // Runs second on the same rig, after the plain call has already taken effect. Both calls
        // must therefore end alike even for commands that change or remove the profile, and later
        // rows run on whatever state is left.
        const auto with_extra = call(s.name, extra);
        EXPECT_EQ(plain.has_value(), with_extra.has_value());
        if (plain && with_extra) {
            EXPECT_EQ(*plain, *with_extra);
        }
        // Error records and error strings are both compared whole, so the extra keys may not show
        // up in the text either.
        if (!plain && !with_extra) {
            EXPECT_EQ(plain.error(), with_extra.error());
        }
        // Whatever happens, the extra keys never make it an argument error.
        if (!with_extra && with_extra.error().is_string()) {
            EXPECT_FALSE(with_extra.error().get<std::string>().starts_with("invalid args"));
        }
    }
}

TEST_F(Dispatcher, ArgumentsThatAreNotAnObjectCountAsMissing) {
    // Null, an array and a bare string have no keys to look up, so the first required key is
    // reported as missing. The "p1" inside the array is not taken as a positional argument.
    for (const json& args : {json(nullptr), json::array({"p1"}), json("p1")}) {
        const auto out = call("connect", args);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(),
                  Json(invalid_args("id", "connect", "command connect missing required key id")));
        // A command without arguments does not look at them.
        EXPECT_TRUE(call("profiles_list", args).has_value());
    }
}

TEST_F(Dispatcher, UnknownNamesAreNotFound) {
    const std::string long_name(200, 'a');
    // Names must match exactly: these vary case, surrounding blanks, a trailing newline, a missing
    // or added ending, and length. The name is echoed unchanged, so the empty one gives "Command
    // not found" with two spaces. The c_str() keeps every list element a const char*, as the list
    // needs one element type.
    for (const std::string name :
         {"", "Connect", "connect ", " connect", "connec", "connect_", "profiles_lis",
          "PROFILES_LIST", "app_info\n", "profile_find_duplicate_url_x", long_name.c_str()}) {
        const auto out = call(name, {{"id", "p1"}});
        ASSERT_FALSE(out.has_value()) << name;
        EXPECT_EQ(out.error(), Json("Command " + name + " not found"));
    }
}

TEST_F(Dispatcher, CommandsWithoutBodyAreNotAvailable) {
    // Commands that have a body when no update manager is given; the loop skips them. What remains
    // are the three app_update commands, which UpdateCommandsReachTheUpdateManager calls with a
    // manager.
    const std::set<std::string> built = {"profiles_list",
                                         "profiles_active",
                                         "profile_select",
                                         "profile_rename",
                                         "profile_detail",
                                         "settings_open_login_items",
                                         "settings_get",
                                         "profile_remove",
                                         "profile_set_traffic_scope",
                                         "nodes_test",
                                         "switch_node",
                                         "settings_set_autostart",
                                         "settings_set_auto_connect",
                                         "app_info",
                                         "profile_find_duplicate_url",
                                         "profile_find_duplicate_file",
                                         "connect",
                                         "profile_set_connect_mode",
                                         "disconnect",
                                         "connection_status",
                                         "profile_import_url",
                                         "profile_import_file",
                                         "profile_edit_url",
                                         "profile_refresh"};
    // Gives the check after the loop something to compare: one profile whose name must still be
    // there unchanged.
    rig.add("p1", "一", 1);
    for (const auto& s : signatures()) {
        if (built.contains(s.name)) continue;
        SCOPED_TRACE(s.name);
        json args = json::object();
        for (const auto& [k, v] : s.args) args[k] = v;
        const auto out = call(s.name, args);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), Json("Command " + s.name + " not available"));
    }
    // Nothing was changed by them.
    const auto index = store::load_index(rig.store());
    ASSERT_TRUE(index);
    ASSERT_EQ(index->profiles.size(), 1u);
    EXPECT_EQ(index->profiles[0].name, "一");
    EXPECT_TRUE(rig.sink.events().empty());
}

TEST_F(Dispatcher, BodyRejectionPassesThroughAsTheErrorRecord) {
    const auto out = call("profile_select", {{"id", "nope"}});
    ASSERT_FALSE(out.has_value());
    // Comparing the dumped text also fixes the order of the fields and requires the empty reason
    // to be present. The rename below has the same code and message but a different hint, so the
    // hint belongs to the command.
    EXPECT_EQ(out.error().dump(),
              R"({"code":"NOT_FOUND","message":"这套配置已经不存在了","reason":"",)"
              R"("hint":"刷新列表后重新选择。"})");

    const auto rename = call("profile_rename", {{"id", "nope"}, {"name", "x"}});
    ASSERT_FALSE(rename.has_value());
    EXPECT_EQ(rename.error().dump(),
              R"({"code":"NOT_FOUND","message":"这套配置已经不存在了","reason":"",)"
              R"("hint":"刷新列表。"})");
}

TEST_F(Dispatcher, RepliesOfTheDispatcherItself) {
    const auto info = call("app_info", json::object());
    ASSERT_TRUE(info.has_value());
    // Json is the ordered variant, which keeps keys as inserted, so the dump comparison fails if
    // version came before name.
    EXPECT_EQ(info->dump(), Json({{"name", "zorl-cli"}, {"version", zorl::build::version}}).dump());
    EXPECT_EQ(info->begin().key(), "name");

    const auto login = call("settings_open_login_items", json::object());
    ASSERT_TRUE(login.has_value());
    // Success without a result is a JSON null in the value, distinct from an error.
    EXPECT_TRUE(login->is_null());
}

TEST_F(Dispatcher, ProfileRepliesKeepRecordFieldOrder) {
    rig.add("p1", "一", 7);
    const auto list = call("profiles_list", json::object());
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    std::vector<std::string> keys;
    // Collects the keys in stored order, since the expected vector pins the sequence as well as
    // the set of fields.
    for (const auto& [k, v] : (*list)[0].items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "source", "node_count", "last_synced_at",
                                        "sync_state", "sync_error", "created_at", "kernel_check",
                                        "connect_mode", "traffic_scope", "current_node"}));
    const auto active = call("profiles_active", json::object());
    ASSERT_TRUE(active.has_value());
    // The only stored profile is active although no profile_select was called.
    EXPECT_EQ(*active, Json("p1"));

    const auto detail = call("profile_detail", {{"id", "p1"}});
    ASSERT_TRUE(detail.has_value());
    keys.clear();
    for (const auto& [k, v] : detail->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"profile", "nodes", "source_label", "scope_supported",
                                              "selected_node"}));
    // With no selected node the key is still in the reply, holding null.
    EXPECT_TRUE((*detail)["selected_node"].is_null());
}

TEST_F(Dispatcher, UpdateCommandsReachTheUpdateManager) {
    auto sink = std::make_shared<zorl::test::RecordingSink>();
    update::UpdateManager::Options o;
    o.current_version = "1.0.7";
    // The factory itself fails, so the manual check further down ends in an error without any
    // updater having been created.
    o.updater = []() -> std::expected<std::shared_ptr<update::Updater>, std::string> {
        return std::unexpected(std::string("没有更新源"));
    };
    auto manager = std::make_shared<update::UpdateManager>(sink, o);
    // Same as the fixture's call, but with the manager as the last argument, which is what makes
    // the update commands available.
    const auto call_with = [&](std::string_view name, const json& args) {
        return dispatch(rig.sink, *rig.state, name, args, manager);
    };

    const auto status = call_with("app_update_status", json::object());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["status"], "idle");
    EXPECT_EQ((*status)["currentVersion"], "1.0.7");

    // Nothing downloaded: the plain text the page compares literally.
    const auto install = call_with("app_update_install", json::object());
    ASSERT_FALSE(install.has_value());
    EXPECT_EQ(install.error(), Json("UPDATE_NOT_READY"));

    // A check never rejects: a failed manual check is a snapshot in "error".
    const auto check = call_with("app_update_check", {{"manual", true}});
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ((*check)["status"], "error");

    // The argument is still decoded first.
    EXPECT_EQ(call_with("app_update_check", {{"manual", "yes"}}).error(),
              Json(invalid_args("manual", "app_update_check",
                                "invalid type: string \"yes\", expected a boolean")));
}

}  // namespace
}  // namespace zorl_cli::commands
