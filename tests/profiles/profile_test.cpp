#include "src/profiles/profile.hpp"

#include <gtest/gtest.h>

namespace zorl_cli {
namespace {

namespace json = zorl::base::json;

Profile sample_profile() {
    Profile p;
    p.id = "6f1c2e1a-0000-4000-8000-000000000001";
    p.name = "机场";
    p.source = SubscriptionSource{"sub.example.com:8443"};
    p.node_count = 12;
    p.last_synced_at = 1735689600000;
    p.sync_state = SyncState::ok;
    p.created_at = 1735689500000;
    p.kernel_check = KernelCheck::passed;
    p.connect_mode = ConnectMode::system_proxy;
    p.traffic_scope = TrafficScope::global;
    p.current_node = "香港 01";
    return p;
}

constexpr std::string_view sample_compact =
    R"({"id":"6f1c2e1a-0000-4000-8000-000000000001","name":"机场",)"
    R"("source":{"kind":"subscription","host":"sub.example.com:8443"},"node_count":12,)"
    R"("last_synced_at":1735689600000,"sync_state":"ok","sync_error":null,)"
    R"("created_at":1735689500000,"kernel_check":"passed","connect_mode":"system_proxy",)"
    R"("traffic_scope":"global","current_node":"香港 01"})";

// The smallest stored form: only the required members.
std::string minimal(std::string_view extra = "") {
    return R"({"id":"p1","name":"n","source":{"kind":"file","path":"profiles/p1/profile.json","name":"a.json"},)"
           R"("node_count":0,"sync_state":"never","created_at":1,"kernel_check":"unavailable")" +
           std::string(extra) + "}";
}

TEST(Profile, WritesAllTwelveMembersInOrderInBothForms) {
    const Profile p = sample_profile();
    EXPECT_EQ(json::to_text(p), sample_compact);
    EXPECT_EQ(json::to_text(p, json::Style::indented),
              "{\n"
              "  \"id\": \"6f1c2e1a-0000-4000-8000-000000000001\",\n"
              "  \"name\": \"机场\",\n"
              "  \"source\": {\n"
              "    \"kind\": \"subscription\",\n"
              "    \"host\": \"sub.example.com:8443\"\n"
              "  },\n"
              "  \"node_count\": 12,\n"
              "  \"last_synced_at\": 1735689600000,\n"
              "  \"sync_state\": \"ok\",\n"
              "  \"sync_error\": null,\n"
              "  \"created_at\": 1735689500000,\n"
              "  \"kernel_check\": \"passed\",\n"
              "  \"connect_mode\": \"system_proxy\",\n"
              "  \"traffic_scope\": \"global\",\n"
              "  \"current_node\": \"香港 01\"\n"
              "}");
    for (const auto style : {json::Style::compact, json::Style::indented}) {
        auto back = json::from_text<Profile>(json::to_text(p, style));
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, p);
    }
}

TEST(Profile, AbsentOptionalMembersTakeTheirDefaultsAndAreWrittenBack) {
    auto p = json::from_text<Profile>(minimal());
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->connect_mode, ConnectMode::tun);
    EXPECT_EQ(p->traffic_scope, TrafficScope::smart);
    EXPECT_EQ(p->current_node, std::nullopt);
    EXPECT_EQ(p->last_synced_at, std::nullopt);
    EXPECT_EQ(p->sync_error, std::nullopt);
    EXPECT_EQ(
        json::to_text(*p),
        R"({"id":"p1","name":"n","source":{"kind":"file","path":"profiles/p1/profile.json","name":"a.json"},)"
        R"("node_count":0,"last_synced_at":null,"sync_state":"never","sync_error":null,"created_at":1,)"
        R"("kernel_check":"unavailable","connect_mode":"tun","traffic_scope":"smart","current_node":null})");

    auto explicit_nulls = json::from_text<Profile>(
        minimal(R"(,"last_synced_at":null,"sync_error":null,"current_node":null)"));
    ASSERT_TRUE(explicit_nulls);
    EXPECT_EQ(*explicit_nulls, *p);
}

TEST(Profile, UnknownMembersAreReadOverAndDropped) {
    auto p = json::from_text<Profile>(
        R"({"future":{"a":[1,{"b":null}]},"kernel_check":"passed","created_at":-5,"sync_state":"failed",)"
        R"("sync_error":"超时","node_count":18446744073709551615,"source":{"url":"https://u:t@h/x","host":"h","kind":"subscription"},)"
        R"("name":"n","id":"x","last_synced_at":-9223372036854775808})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->created_at, -5);
    EXPECT_EQ(p->node_count, 18446744073709551615u);
    EXPECT_EQ(p->last_synced_at, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(p->source, ProfileSource(SubscriptionSource{"h"}));
    const std::string written = json::to_text(*p);
    EXPECT_EQ(written.find("future"), std::string::npos);
    EXPECT_EQ(written.find("url"), std::string::npos);
}

TEST(Profile, RefusalsCarryTheReaderMessageAndPlace) {
    struct Case {
        std::string in;
        std::string error;
    } cases[] = {
        {"null", "invalid type: null, expected struct Profile at line 1 column 4"},
        {R"("p")", "invalid type: string \"p\", expected struct Profile at line 1 column 3"},
        {"7", "invalid type: integer `7`, expected struct Profile at line 1 column 1"},
        {"[]", "invalid type: sequence, expected struct Profile at line 1 column 1"},
        {minimal(R"(,"connect_mode":null)"),
         "invalid type: null, expected `tun` or `system_proxy` at line 1 column 196"},
        {minimal(R"(,"traffic_scope":"Global")"),
         "unknown variant `Global`, expected `smart` or `global` at line 1 column 201"},
        {minimal(R"(,"traffic_scope":null)"),
         "invalid type: null, expected `smart` or `global` at line 1 column 197"},
        {R"({"kernel_check":"Passed"})",
         "unknown variant `Passed`, expected `passed` or `unavailable` at line 1 column 24"},
        {R"({"sync_state":"OK"})",
         "unknown variant `OK`, expected one of `ok`, `failed`, `unauthorized`, `never` at line 1 "
         "column 18"},
        {R"({"connect_mode":"Tun"})",
         "unknown variant `Tun`, expected `tun` or `system_proxy` at line 1 column 21"},
        {R"({"connect_mode":{"tun":null}})",
         "invalid type: map, expected `tun` or `system_proxy` at line 1 column 17"},
        {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"a","created_at":1,"source":{"kind":"file","path":"p"}})",
         "missing field `name` at line 1 column 61"},
        {R"({"node_count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
        {R"({"node_count":2.0})",
         "invalid type: floating point `2.0`, expected u64 at line 1 column 17"},
        {R"({"created_at":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
        {R"({"created_at":1.5e3})",
         "invalid type: floating point `1.5e3`, expected i64 at line 1 column 19"},
        {R"({"last_synced_at":"1"})",
         "invalid type: string \"1\", expected i64 at line 1 column 21"},
        {R"({"sync_error":false})",
         "invalid type: boolean `false`, expected a string at line 1 column 19"},
        {R"({"source":"h"})",
         "invalid type: string \"h\", expected internally tagged enum ProfileSource at line 1 "
         "column 13"},
        {R"({"source":null})",
         "invalid type: null, expected internally tagged enum ProfileSource at line 1 column 14"},
        {R"({"source":{"host":"h"}})", "missing field `kind` at line 1 column 22"},
        {R"({"source":{"kind":"url"}})",
         "unknown variant `url`, expected `subscription` or `file` at line 1 column 23"},
        {R"({"source":{"kind":"subscription"}})", "missing field `host` at line 1 column 33"},
        {R"({"source":{"kind":"file","name":"a"}})", "missing field `path` at line 1 column 36"},
        {R"({"source":{"kind":"file","path":"p","path":"p"}})",
         "duplicate field `path` at line 1 column 42"},
        {R"({"source":{"kind":"subscription","host":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 41"},
        {R"({"id":"a",)", "EOF while parsing an object at line 1 column 10"},
    };
    for (const auto& c : cases) {
        auto p = json::from_text<Profile>(c.in);
        ASSERT_FALSE(p) << c.in;
        EXPECT_EQ(p.error().text(), c.error) << c.in;
    }
}

TEST(Profile, AProfileListFailsAsAWhole) {
    const Profile p = sample_profile();
    const std::string good = json::to_text(p);
    std::string lacking = good;
    lacking.replace(lacking.find(R"("created_at":1735689500000,)"), 27, "");
    auto list = json::from_text<std::vector<Profile>>("[" + good + "," + good + "," + good + "]");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 3u);
    auto failed =
        json::from_text<std::vector<Profile>>("[" + good + ",\n" + lacking + ",\n" + good + "]");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "missing field `created_at`");
    EXPECT_EQ(failed.error().line, 2u);
    EXPECT_EQ(failed.error().column, lacking.size());

    EXPECT_EQ(json::to_text(std::vector<Profile>{p, p}), "[" + good + "," + good + "]");
}

TEST(Profile, NamesKeepChineseAndEscapeOnlyWhatMust) {
    Profile p = sample_profile();
    p.name = "我的\"订阅\"\n第二行\t\x7f";
    const std::string text = json::to_text(p);
    EXPECT_NE(text.find(R"("name":"我的\"订阅\"\n第二行\t)"
                        "\x7f\""),
              std::string::npos);
    auto back = json::from_text<Profile>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, p.name);
}

TEST(Profile, FileSourcesWithoutNameAndTheirLabels) {
    auto p = json::from_text<Profile>(
        R"({"id":"p1","name":"n","source":{"kind":"file","path":"profiles/p1/profile.json"},)"
        R"("node_count":0,"sync_state":"never","created_at":1,"kernel_check":"passed"})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->source, ProfileSource(FileSource{"profiles/p1/profile.json", ""}));
    EXPECT_NE(json::to_text(*p).find(
                  R"("source":{"kind":"file","path":"profiles/p1/profile.json","name":""})"),
              std::string::npos);

    struct Case {
        ProfileSource source;
        std::string label;
    } cases[] = {
        {SubscriptionSource{"sub.example.com"}, "sub.example.com"},
        {SubscriptionSource{""}, ""},
        {FileSource{"profiles/p1/profile.json", "我的配置.json"}, "我的配置.json"},
        {FileSource{"profiles/p1/profile.json", ""}, "profile.json"},
        {FileSource{R"(C:\Users\me\cfg.json)", ""}, "cfg.json"},
        {FileSource{"dir/sub/", ""}, "sub"},
        {FileSource{"dir/./", ""}, "dir"},
        {FileSource{"a\xFF.json", ""}, "a\xEF\xBF\xBD.json"},
        {FileSource{"", ""}, "本地文件"},
        {FileSource{"/", ""}, "本地文件"},
        {FileSource{"C:", ""}, "本地文件"},
        {FileSource{"a/..", ""}, "本地文件"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(source_label(c.source), c.label) << json::to_text(c.source);
}

TEST(Profile, DetailAndNodeBriefForms) {
    ProfileDetail d;
    d.profile = sample_profile();
    d.nodes = {{"香港 01", "vmess"}, {"jp", "shadowsocks"}};
    d.source_label = source_label(d.profile.source);
    d.scope_supported = true;
    d.selected_node = "香港 01";
    EXPECT_EQ(
        json::to_text(d),
        std::string(R"({"profile":)") + std::string(sample_compact) +
            R"(,"nodes":[{"tag":"香港 01","kind":"vmess"},{"tag":"jp","kind":"shadowsocks"}],)"
            R"("source_label":"sub.example.com:8443","scope_supported":true,"selected_node":"香港 01"})");

    ProfileDetail empty;
    empty.profile = sample_profile();
    empty.source_label = "x";
    const std::string text = json::to_text(empty, json::Style::indented);
    EXPECT_NE(
        text.find("\n  \"nodes\": [],\n  \"source_label\": \"x\",\n  \"scope_supported\": false,\n"
                  "  \"selected_node\": null\n}"),
        std::string::npos)
        << text;
}

TEST(Profile, EnumerationTextsAndLogNames) {
    EXPECT_EQ(json::text_of(ConnectMode::system_proxy), "system_proxy");
    EXPECT_EQ(log_name(ConnectMode::system_proxy), "SystemProxy");
    EXPECT_EQ(log_name(ConnectMode::tun), "Tun");
    EXPECT_EQ(json::text_of(TrafficScope::global), "global");
    EXPECT_EQ(log_name(TrafficScope::smart), "Smart");
    EXPECT_EQ(log_name(TrafficScope::global), "Global");
    EXPECT_EQ(json::text_of(KernelCheck::unavailable), "unavailable");
    EXPECT_EQ(json::text_of(SyncState::unauthorized), "unauthorized");
    EXPECT_EQ(log_name(SyncState::ok), "Ok");
    EXPECT_EQ(log_name(SyncState::failed), "Failed");
    EXPECT_EQ(log_name(SyncState::unauthorized), "Unauthorized");
    EXPECT_EQ(log_name(SyncState::never), "Never");
}

TEST(Profile, ModeAndScopeArgumentsDecodeExactly) {
    EXPECT_EQ(decode_connect_mode("tun"), ConnectMode::tun);
    EXPECT_EQ(decode_connect_mode("system_proxy"), ConnectMode::system_proxy);
    EXPECT_EQ(decode_traffic_scope("smart"), TrafficScope::smart);
    EXPECT_EQ(decode_traffic_scope("global"), TrafficScope::global);
    struct Case {
        nlohmann::json value;
        std::string error;
    } modes[] = {
        {"TUN",
         "invalid args `mode` for command `profile_set_connect_mode`: unknown variant `TUN`, "
         "expected `tun` or `system_proxy`"},
        {" tun",
         "invalid args `mode` for command `profile_set_connect_mode`: unknown variant ` tun`, "
         "expected `tun` or `system_proxy`"},
        {nullptr,
         "invalid args `mode` for command `profile_set_connect_mode`: invalid type: null, "
         "expected `tun` or `system_proxy`"},
        {1,
         "invalid args `mode` for command `profile_set_connect_mode`: invalid type: integer `1`, "
         "expected `tun` or `system_proxy`"},
    };
    for (const auto& c : modes) EXPECT_EQ(decode_connect_mode(c.value).error(), c.error) << c.value;
    EXPECT_EQ(
        decode_traffic_scope("Smart").error(),
        "invalid args `scope` for command `profile_set_traffic_scope`: unknown variant `Smart`, "
        "expected `smart` or `global`");
}

}  // namespace
}  // namespace zorl_cli
