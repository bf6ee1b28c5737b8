/*
 * Exercises the profile commands (list, select, rename, detail, duplicate search and reading an
 * import file) against a real profile store on disk and a sink that records the events sent to the
 * page. A test seeds the store, calls a command directly, then compares its reply with what the
 * store holds and with the recorded events. Errors are compared by code, and mostly by their
 * user-visible text as well, so a reworded message has to be changed here too. The detail tests
 * also look at the connection manager in the shared state, because asking for a profile's detail
 * changes the node that an idle manager shows.
 */
#include "src/commands/profile_commands.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "base/win_error.hpp"
#include "src/profiles/store.hpp"
#include "zorl_build_config.hpp"
#include "tests/commands/command_rig.hpp"

namespace zorl_cli::commands {
namespace {

using Json = nlohmann::ordered_json;

// Two nodes behind a selector whose default is "b", a direct outbound and a route that sends some
// domains direct and the rest to the selector.
constexpr std::string_view kConfig = R"({
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["a", "b"], "default": "b"},
    {"type": "shadowsocks", "tag": "a", "server": "1.2.3.4", "server_port": 1, "method": "aes-128-gcm", "password": "x"},
    {"type": "trojan", "tag": "b", "server": "1.2.3.5", "server_port": 2, "password": "y"},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {"final": "proxy", "rules": [{"domain_suffix": ["cn"], "outbound": "direct"}]}
})";

// GoogleTest builds a new fixture for every test, so each one starts with its own rig and no
// profile or event carries over from another.
class ProfileCommands : public ::testing::Test {
  protected:
    zorl::test::CommandRig rig;

    // Returns a snapshot by value: a list taken before a command does not grow with the events
    // sent afterwards, so call it again to see them.
    std::vector<std::pair<std::string, Json>> events() const { return rig.sink.events(); }
    // Reads the profile back through the store instead of trusting a command's reply. The lookup
    // has two layers, a read that can fail and a profile that can be absent, and both must hold.
    // EXPECT is used because ASSERT cannot return from a function with a result, so the last line
    // has to give an empty profile rather than dereference nothing.
    Profile stored(std::string_view id) const {
        auto p = store::get(rig.store(), id);
        EXPECT_TRUE(p && *p);
        return p && *p ? **p : Profile{};
    }
};

TEST_F(ProfileCommands, ListAndActiveFollowTheIndex) {
    auto list = profiles_list(*rig.state);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    auto active = profiles_active(*rig.state);
    ASSERT_TRUE(active);
    // An empty store is a successful answer without a value, not an error.
    EXPECT_FALSE(active->has_value());

    rig.add("p-old", "旧", 100);
    rig.add("p-new", "新", 200);
    list = profiles_list(*rig.state);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Stored order, not sorted by time.
    EXPECT_EQ((*list)[0].id, "p-old");
    EXPECT_EQ((*list)[1].id, "p-new");
    active = profiles_active(*rig.state);
    ASSERT_TRUE(active);
    // Nothing was selected here: the profile added first is the active one, and adding a second
    // does not take that over.
    EXPECT_EQ(*active, "p-old");
}

TEST_F(ProfileCommands, UnreadableIndexIsTheStoreError) {
    // Overwrites the index itself with text that does not parse, so every command that has to read
    // it must pass the failure on. The select among them must not announce a change either.
    ASSERT_TRUE(store::write_atomic(rig.store().index_path(), "{not json"));
    for (const auto& code :
         {profiles_list(*rig.state).error().code(), profiles_active(*rig.state).error().code(),
          profile_select(rig.sink, *rig.state, "p1").error().code(),
          profile_detail(*rig.state, "p1").error().code()})
        EXPECT_EQ(code, "INTERNAL");
    EXPECT_TRUE(events().empty());
}

TEST_F(ProfileCommands, SelectMakesActiveAndTellsThePage) {
    rig.add("p1", "一", 1);
    rig.add("p2", "二", 2);

    // The failed selection comes first, while the event list is still empty, so the check below
    // proves that an unknown id tells the page nothing.
    const auto missing = profile_select(rig.sink, *rig.state, "p3");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "NOT_FOUND");
    EXPECT_EQ(missing.error().message(), "这套配置已经不存在了");
    EXPECT_EQ(missing.error().hint(), "刷新列表后重新选择。");
    EXPECT_TRUE(events().empty());

    ASSERT_TRUE(profile_select(rig.sink, *rig.state, "p2"));
    EXPECT_EQ(*profiles_active(*rig.state), "p2");
    // Selecting the active one again still tells the page.
    ASSERT_TRUE(profile_select(rig.sink, *rig.state, "p2"));
    const auto sent = events();
    // One event for each of the two successful selections. Both carry p2, the second although the
    // active profile did not change.
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& [name, payload] : sent) {
        EXPECT_EQ(name, "profiles-changed");
        EXPECT_EQ(payload.dump(), R"({"active_id":"p2"})");
    }
}

// The event must go out even when there is no active id to report: first with no profile stored,
// then with an index that is an array. The page gets an explicit null in both cases, not a missing
// field or no event.
TEST_F(ProfileCommands, ProfilesChangedCarriesNullWithoutActiveOrIndex) {
    emit_profiles_changed(rig.sink, *rig.state);
    ASSERT_TRUE(store::write_atomic(rig.store().index_path(), "[]"));
    emit_profiles_changed(rig.sink, *rig.state);
    const auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& [name, payload] : sent) EXPECT_EQ(payload.dump(), R"({"active_id":null})");
}

TEST_F(ProfileCommands, RenameTrimsChecksAndStores) {
    rig.add("p1", "原名", 1);
    std::string sixty, sixty_one;
    for (int i = 0; i < 60; ++i) sixty += "名";
    sixty_one = sixty + "字";
    // Each of these characters takes three bytes in UTF-8, so 60 of them are 180 bytes. This makes
    // sure the case below tests a limit counted in characters: a limit of 60 bytes would already
    // reject the 60-character name that must pass.
    ASSERT_EQ(sixty.size(), 180u);

    struct Case {
        std::string input;
        std::optional<std::string> stored;  // none: rejected
        std::string message, hint;
    };
    // Trimming covers tabs and the ideographic space U+3000 as well as plain blanks, while a blank
    // inside the name stays. The length cases sit on both sides of the limit: 60 characters are
    // stored, 61 are rejected.
    const Case cases[] = {
        {"  新名字  ", "新名字", "", ""},
        {"\t新 名\u3000", "新 名", "", ""},
        {sixty, sixty, "", ""},
        {" \t ", std::nullopt, "名称不能为空", "换一个名字再保存。"},
        {"", std::nullopt, "名称不能为空", "换一个名字再保存。"},
        {"\u3000", std::nullopt, "名称不能为空", "换一个名字再保存。"},
        {sixty_one, std::nullopt, "名称最多 60 个字符", "缩短一点再保存。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Taken anew for each case, since an accepted name stays stored for the following ones. A
        // rejected name must leave this value and the event count as they were.
        const std::string before = stored("p1").name;
        const std::size_t events_before = events().size();
        const auto out = profile_rename(rig.sink, *rig.state, "p1", c.input);
        if (c.stored) {
            ASSERT_TRUE(out) << out.error().message();
            EXPECT_EQ(out->name, *c.stored);
            // The reply must equal the whole stored profile, not just carry the new name.
            EXPECT_EQ(stored("p1"), *out);
            EXPECT_EQ(events().size(), events_before + 1);
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().code(), "INVALID_ARGUMENT");
            EXPECT_EQ(out.error().message(), c.message);
            EXPECT_EQ(out.error().reason(), "");
            EXPECT_EQ(out.error().hint(), c.hint);
            EXPECT_EQ(stored("p1").name, before);
            EXPECT_EQ(events().size(), events_before);
        }
    }

    const auto missing = profile_rename(rig.sink, *rig.state, "p9", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "NOT_FOUND");
    EXPECT_EQ(missing.error().hint(), "刷新列表。");
    // An unknown profile is reported before the name is looked at.
    EXPECT_EQ(profile_rename(rig.sink, *rig.state, "p9", " ").error().code(), "NOT_FOUND");
}

// Two threads write different fields of one profile at the same time. A rename that wrote back a
// profile it had read earlier would now and then undo the mode or node set in between, so it has
// to change the name on the current record.
TEST_F(ProfileCommands, RenameKeepsConcurrentChangesOfOtherFields) {
    rig.add("p1", "起点", 1);
    constexpr int kRounds = 40;
    std::thread modes([&] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_TRUE(store::update(rig.store(), "p1", [&](Profile& p) {
                p.connect_mode = i % 2 == 0 ? ConnectMode::system_proxy : ConnectMode::tun;
                p.current_node = "node-" + std::to_string(i);
                return true;
            }));
        }
    });
    for (int i = 0; i < kRounds; ++i)
        ASSERT_TRUE(rename_profile(*rig.state, "p1", "名字 " + std::to_string(i)));
    // The final values are only settled once the other writer has finished. Each field has a
    // single writer, so its last round decides: with 40 rounds the last index is 39, which is odd
    // and gives tun, and the node is node-39.
    modes.join();
    const Profile p = stored("p1");
    EXPECT_EQ(p.name, "名字 " + std::to_string(kRounds - 1));
    EXPECT_EQ(p.connect_mode, ConnectMode::tun);
    EXPECT_EQ(p.current_node, "node-" + std::to_string(kRounds - 1));
}

TEST_F(ProfileCommands, DetailReportsNodesScopeAndTheNodeToShow) {
    rig.add("p1", "一", 1, std::string(kConfig));
    struct Case {
        std::optional<std::string> remembered;
        std::optional<std::string> shown;
    };
    // A remembered node counts only if it is among the reported nodes. The selector and the direct
    // outbound exist in the configuration but are not nodes, so remembering either falls back to
    // the default "b", just like a name that is gone.
    const Case cases[] = {
        {std::nullopt, "b"},  // the selector's default
        {"a", "a"},           // a remembered node that exists
        {"gone", "b"},        // no longer among the outbounds: the default
        {"proxy", "b"},       // a group, not a node
        {"direct", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remembered.value_or("-"));
        // Writes the remembered node straight into the store, so each case starts from a known
        // value whatever the previous detail call did.
        ASSERT_TRUE(store::update(rig.store(), "p1", [&](Profile& p) {
            p.current_node = c.remembered;
            return true;
        }));
        const auto detail = profile_detail(*rig.state, "p1");
        ASSERT_TRUE(detail) << detail.error().message();
        EXPECT_EQ(detail->profile, stored("p1"));
        EXPECT_EQ(detail->nodes, (std::vector<NodeBrief>{{"a", "shadowsocks"}, {"b", "trojan"}}));
        EXPECT_TRUE(detail->scope_supported);
        EXPECT_EQ(detail->selected_node, c.shown);
        EXPECT_EQ(detail->source_label, "mine.json");
        // Idle: the manager now shows the same node.
        EXPECT_EQ(rig.state->connection->selected_node(), c.shown);
    }
}

TEST_F(ProfileCommands, DetailWithoutConfigurationShowsNoNodes) {
    rig.add("p1", "一", 1, std::string(kConfig));
    // Puts "b" into the manager first. Without it, the last check of this test would also pass if
    // the detail of a profile without nodes left the manager untouched.
    ASSERT_TRUE(profile_detail(*rig.state, "p1"));
    ASSERT_EQ(rig.state->connection->selected_node(), "b");

    // Built by hand so that the profile has an index entry but no configuration content. It
    // remembers node "a", which must not be shown because there is no node list to find it in.
    Profile p;
    p.id = "p2";
    p.name = "二";
    p.source = FileSource{"profiles/p2/profile.json", ""};
    p.current_node = "a";
    ASSERT_TRUE(store::put(rig.store(), p));
    const auto detail = profile_detail(*rig.state, "p2");
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->nodes.empty());
    EXPECT_FALSE(detail->scope_supported);
    EXPECT_FALSE(detail->selected_node);
    // No file name: the last component of the stored path.
    EXPECT_EQ(detail->source_label, "profile.json");
    EXPECT_FALSE(rig.state->connection->selected_node());
}

TEST_F(ProfileCommands, DetailFailures) {
    // Three kinds of content: JSON cut off in the middle, valid JSON that is not an object, and an
    // object without outbounds. Only the first two are errors.
    rig.add("bad", "坏", 1, "{\"outbounds\": [");
    rig.add("arr", "数组", 2, "[1, 2]");
    rig.add("none", "无", 3, R"({"route": {}})");

    const auto missing = profile_detail(*rig.state, "p9");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "NOT_FOUND");
    EXPECT_EQ(missing.error().message(), "这套配置已经不存在了");
    EXPECT_EQ(missing.error().hint(), "刷新列表。");

    for (const auto& [id, reason_start] :
         {std::pair{"bad", "配置不是合法 JSON："}, std::pair{"arr", "配置必须是一个 JSON 对象"}}) {
        SCOPED_TRACE(id);
        const auto out = profile_detail(*rig.state, id);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code(), "CONFIG_INVALID");
        EXPECT_EQ(out.error().message(), "这份配置读不出来");
        // Only the start is compared, because the text after the colon for broken JSON is the
        // parser's own detail.
        EXPECT_TRUE(out.error().reason().starts_with(reason_start)) << out.error().reason();
        EXPECT_EQ(out.error().hint(), "重新导入这份配置。");
    }

    // An object without outbounds is readable and has no nodes.
    const auto none = profile_detail(*rig.state, "none");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->nodes.empty());
    EXPECT_FALSE(none->selected_node);
}

// Builds a token with the build's prefix and 43 copies of one character, so two fill characters
// give two tokens of the same shape that differ only in value.
std::string token(char fill) {
    return std::string(zorl::build::token_prefix) + std::string(43, fill);
}

// Puts the token in the password position of the link. The host may include a port, which lets the
// cases vary host, port and token separately.
std::string link(std::string_view host, char fill) {
    return "https://zorl:" + token(fill) + "@" + std::string(host) + "/v1/mobile/profile";
}

TEST_F(ProfileCommands, DuplicateLinkIsFoundByHostAndToken) {
    Profile p;
    p.id = "sub1";
    p.name = "订阅";
    p.source = SubscriptionSource{"sub.example.com:8443"};
    ASSERT_TRUE(store::put(rig.store(), p));
    auto parsed = subscription_url::parse(link("sub.example.com:8443", 'a'));
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The search relies on this stored digest: the profile's source is given only the host, so
    // without the digest the token could not be told apart.
    ASSERT_TRUE(store::write_source_hash(rig.store(), "sub1", link_digest(*parsed)));
    // A file profile with the same digest is not a link duplicate.
    rig.add("file1", "文件", 2);
    ASSERT_TRUE(store::write_source_hash(rig.store(), "file1", link_digest(*parsed)));
    // Renamed after the import: still found.
    ASSERT_TRUE(rename_profile(*rig.state, "sub1", "改过名字"));

    struct Case {
        std::string url;
        bool found;
    };
    // Blanks around the link and the case of the host make no difference. The port does: leaving
    // it out is not the same as 8443, even with the same token.
    const Case cases[] = {
        {link("sub.example.com:8443", 'a'), true},
        {"  " + link("SUB.example.com:8443", 'a') + " ", true},
        {link("sub.example.com", 'a'), false},       // other port
        {link("sub.example.com:9443", 'a'), false},  // other port
        {link("sub.example.com:8443", 'b'), false},  // other token
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto out = find_duplicate_url(*rig.state, c.url);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->has_value(), c.found);
        if (c.found) {
            EXPECT_EQ((*out)->id, "sub1");
        }
    }
    // A link that cannot be parsed is an error, not a successful search that found nothing.
    const auto bad = find_duplicate_url(*rig.state, "http://nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "INVALID_ARGUMENT");
}

TEST_F(ProfileCommands, DuplicateFileIsFoundByContent) {
    const std::string content = R"({"outbounds":[]})";
    const auto original = rig.dir.write("a.json", content);
    const auto copy = rig.dir.write("另一个名字.json", content);
    // One trailing blank leaves the JSON meaning the same but changes the bytes. It must not be
    // found, since the comparison is on the raw content and not on the parsed configuration.
    const auto other = rig.dir.write("b.json", content + " ");
    rig.add("f1", "文件", 1);
    {
        // Stores the SHA-256 of the raw bytes in hex as the profile's source hash, which is the
        // form the file search has to arrive at for a match.
        auto bytes = zorl::base::crypto::sha256(
            std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(store::write_source_hash(rig.store(), "f1", zorl::base::hex::encode(*bytes)));
    }
    const auto utf8 = [](const std::filesystem::path& p) { return zorl::base::path_to_utf8(p); };
    // The copy has another name and its path is padded with a blank and a tab: neither the file
    // name nor surrounding white space may affect the result.
    for (const auto& [path, found] :
         {std::pair{utf8(original), true}, std::pair{" " + utf8(copy) + "\t", true},
          std::pair{utf8(other), false}}) {
        SCOPED_TRACE(path);
        const auto out = find_duplicate_file(*rig.state, path);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->has_value(), found);
    }
}

TEST_F(ProfileCommands, ImportFileChecks) {
    // The limit is inclusive: 524288 bytes (512 × 1024) are read, one more is rejected. Both files
    // hold only blanks, so the successful read at the end also shows that this step does not check
    // for JSON.
    const auto exact = rig.dir.write("exact.json", std::string(524288, ' '));
    const auto over = rig.dir.write("over.json", std::string(524289, ' '));
    const auto utf8 = [](const std::filesystem::path& p) { return zorl::base::path_to_utf8(p); };

    struct Case {
        std::string path;
        std::string code, message, hint;
    };
    // The path of blanks is reported as not absolute, the same as a relative one. The directory is
    // an existing absolute path, so it gets past that check and fails for not being a file.
    const Case cases[] = {
        {"relative\\x.json", "INVALID_ARGUMENT", "需要一个绝对路径", "重新选一次文件。"},
        {"   ", "INVALID_ARGUMENT", "需要一个绝对路径", "重新选一次文件。"},
        {utf8(rig.dir.path()), "INVALID_ARGUMENT", "选中的不是文件", "重新选一次文件。"},
        {utf8(over), "INVALID_ARGUMENT", "文件过大（524289 字节，上限 524288）",
         "选一份 sing-box 配置 JSON。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto out = read_import_file(c.path);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code(), c.code);
        EXPECT_EQ(out.error().message(), c.message);
        EXPECT_EQ(out.error().hint(), c.hint);
    }
    // A file that cannot be looked at: the system's own text for its error, in UTF-8.
    const std::pair<std::filesystem::path, std::uint32_t> unreadable[] = {
        {rig.dir.path() / L"gone.json", ERROR_FILE_NOT_FOUND},
        {rig.dir.path() / L"没有的目录" / L"gone.json", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& [path, code] : unreadable) {
        SCOPED_TRACE(utf8(path));
        const auto missing = read_import_file(utf8(path));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code(), "FILE_UNREADABLE");
        EXPECT_EQ(missing.error().message(), "读不了这个文件：" + zorl::base::system_message(code));
        EXPECT_TRUE(zorl::base::is_valid_utf8(missing.error().message()));
        EXPECT_EQ(missing.error().hint(), "确认文件还在，并且有读取权限。");
    }

    const auto read = read_import_file(" " + utf8(exact) + " ");
    ASSERT_TRUE(read) << read.error().message();
    // The path comes back without the blanks it was passed with.
    EXPECT_EQ(read->path, utf8(exact));
    EXPECT_EQ(read->bytes.size(), 524288u);
}

}  // namespace
}  // namespace zorl_cli::commands
