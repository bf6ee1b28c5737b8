// switch_node, profile_set_traffic_scope and profile_remove against the state's own
// connection manager, idle, connected (the stand-in kernel) and taken over.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/commands/node_commands.hpp"
#include "src/commands/profile_manage_commands.hpp"
#include "src/profiles/store.hpp"
#include "tests/commands/command_rig.hpp"
#include "tests/commands/live_kernel.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace zorl_cli::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;

const std::string kOddTag = "a/b?c#d%e f";

// Profile A: nodes a1, a2 and the odd tag; profile B: nodes b1 and a1. Each has a selector
// "proxy" over its nodes (the node group: the first selector) and a scope group "scope"
// over "direct" and "proxy".
json outbounds_of(const std::vector<std::string>& nodes) {
    json list = json::array();
    list.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", nodes}});
    list.push_back({{"type", "selector"}, {"tag", "scope"}, {"outbounds", {"direct", "proxy"}}});
    for (const auto& n : nodes) list.push_back({{"type", "shadowsocks"}, {"tag", n}});
    list.push_back({{"type", "direct"}, {"tag", "direct"}});
    return list;
}
const std::vector<std::string> kNodesA = {"a1", "a2", kOddTag};
const std::vector<std::string> kNodesB = {"b1", "a1"};
const RouteSelector kScope{"scope", "direct", "proxy"};

class Commands : public ::testing::Test {
  protected:
    Commands() {
        rig.add("A", "甲", 100, json{{"outbounds", outbounds_of(kNodesA)}}.dump());
        rig.add("B", "乙", 200, json{{"outbounds", outbounds_of(kNodesB)}}.dump());
    }

    Profile stored(std::string_view id) const {
        auto p = store::get(rig.store(), id);
        EXPECT_TRUE(p && *p) << id;
        return p && *p ? **p : Profile{};
    }
    std::vector<std::string> messages(std::string_view target) const {
        std::vector<std::string> out;
        for (const auto& r : logs.records_of(target)) out.push_back(r.message);
        return out;
    }
    std::filesystem::path request_log() const { return rig.dir.path() / L"requests.log"; }
    ConnectionManager& m() { return *rig.state->connection; }

    // The file-backed secret store, so that the test does not touch the prefix's
    // Credential Manager.
    zorl::test::ScopedEnv secret_backend{L"ZORL_CLI_SECRET_BACKEND", L"file"};
    zorl::test::CommandRig rig{zorl::test::fake_kernel_exe()};
    zorl::test::LogCapture logs;
};

// ------------------------------------------------------------------ switch_node

TEST_F(Commands, SwitchWhileIdleOnlyRemembersTheNode) {
    auto out = switch_node(*rig.state, "a2", "A");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->state.is(Kind::idle));
    EXPECT_EQ(out->selected_node, "a2");
    EXPECT_EQ(stored("A").current_node, "a2");
    EXPECT_EQ(messages("zorl_cli_lib::commands"), (std::vector<std::string>{"记录当前节点 id=A"}));

    // The same node again: profiles.json is not rewritten, nothing logged.
    const auto written = std::filesystem::last_write_time(rig.store().index_path());
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(switch_node(*rig.state, "a2", "A"));
    EXPECT_EQ(std::filesystem::last_write_time(rig.store().index_path()), written);
    EXPECT_EQ(messages("zorl_cli_lib::commands").size(), 1u);
    EXPECT_TRUE(messages("zorl_cli_lib::connection").empty());
}

TEST_F(Commands, SwitchRefusals) {
    rig.add("bare", "无文件", 300);
    struct Case {
        std::string tag;
        std::string id;
        std::string code;
    };
    const Case cases[] = {
        {"b1", "A", "NODE_NOT_FOUND"},      // a node of another profile
        {"direct", "A", "NODE_NOT_FOUND"},  // an outbound that is not a node
        {"proxy", "A", "NODE_NOT_FOUND"},   // a group
        {"a1", "bare", "NODE_NOT_FOUND"},   // no profile.json (removed meanwhile)
        {"a1", "../A", "INVALID_ARGUMENT"},
    };
    for (const auto& c : cases) {
        auto out = switch_node(*rig.state, c.tag, c.id);
        ASSERT_FALSE(out) << c.tag << " " << c.id;
        EXPECT_EQ(out.error().code(), c.code) << c.tag << " " << c.id;
        if (c.code == "NODE_NOT_FOUND") {
            EXPECT_EQ(out.error().message(), "这套配置里没有这个节点");
            EXPECT_EQ(out.error().hint(), "刷新配置后重新选择。");
        }
    }
    EXPECT_EQ(stored("A").current_node, std::nullopt);
    EXPECT_EQ(m().snapshot().selected_node, std::nullopt);
}

TEST_F(Commands, SwitchWhileConnectedUsesTheConnectionsProfile) {
    zorl::test::LiveKernel live(*rig.state, request_log(), outbounds_of(kNodesA), "A");
    // The page shows B; the tag is looked up in A and remembered on A.
    auto out = switch_node(*rig.state, kOddTag, "B");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->state.is(Kind::connected));
    EXPECT_EQ(out->state.node, kOddTag);
    EXPECT_EQ(out->selected_node, kOddTag);
    EXPECT_EQ(live.now_of("proxy"), kOddTag);
    EXPECT_EQ(stored("A").current_node, kOddTag);
    EXPECT_EQ(stored("B").current_node, std::nullopt);
    // The tag went out as one encoded path segment.
    const auto puts = live.requests_to("/proxies/proxy");
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(puts.front().body, R"({"name":"a/b?c#d%e f"})");

    // A node of B that A does not have.
    auto refused = switch_node(*rig.state, "b1", "B");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "NODE_NOT_FOUND");
    EXPECT_EQ(live.now_of("proxy"), kOddTag);
}

TEST_F(Commands, SwitchOnATakenOverConnectionUsesThePagesProfile) {
    // A tunnel taken over without its profile: config_id is empty.
    zorl::test::LiveKernel live(*rig.state, request_log(), outbounds_of(kNodesB), "");
    auto out = switch_node(*rig.state, "a1", "B");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->state.node, "a1");
    EXPECT_EQ(live.now_of("proxy"), "a1");
    EXPECT_EQ(stored("B").current_node, "a1");

    // Through the dispatcher: the snapshot's JSON.
    const auto reply = dispatch(rig.sink, *rig.state, "switch_node", {{"tag", "b1"}, {"id", "B"}});
    ASSERT_TRUE(reply) << reply.error().dump();
    EXPECT_EQ((*reply)["state"], "connected");
    EXPECT_EQ((*reply)["selected_node"], "b1");
}

// ------------------------------------------------------------------ profile_set_traffic_scope

TEST_F(Commands, ScopeWhileIdleIsStoredOnly) {
    // Same scope as stored: the snapshot at once, nothing sent or logged.
    auto same = profile_set_traffic_scope(rig.sink, *rig.state, "A", TrafficScope::smart);
    ASSERT_TRUE(same);
    EXPECT_TRUE(rig.sink.events().empty());

    auto out = profile_set_traffic_scope(rig.sink, *rig.state, "A", TrafficScope::global);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->state.is(Kind::idle));
    EXPECT_EQ(stored("A").traffic_scope, TrafficScope::global);
    ASSERT_EQ(rig.sink.events().size(), 1u);
    EXPECT_EQ(rig.sink.events()[0].first, "profiles-changed");
    EXPECT_EQ(messages("zorl_cli_lib::commands"),
              (std::vector<std::string>{"流量范围 profile=A -> Global"}));

    auto gone = profile_set_traffic_scope(rig.sink, *rig.state, "nope", TrafficScope::global);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), "NOT_FOUND");
    EXPECT_EQ(gone.error().hint(), "刷新列表。");
}

TEST_F(Commands, ScopeWhileConnectingIsBusy) {
    m().with_record([](ConnectionRecord& r) { r.state = ConnectionState::connecting("A"); });
    auto out = profile_set_traffic_scope(rig.sink, *rig.state, "B", TrafficScope::global);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "BUSY");
    EXPECT_EQ(out.error().message(), "上一次连接还没结束");
    EXPECT_EQ(stored("B").traffic_scope, TrafficScope::smart);
    EXPECT_TRUE(rig.sink.events().empty());
}

TEST_F(Commands, ScopeOfTheConnectedProfileMovesTheKernel) {
    zorl::test::LiveKernel live(*rig.state, request_log(), outbounds_of(kNodesA), "A", kScope);
    m().with_record([](ConnectionRecord& r) { r.state.node = "a1"; });
    const auto before = m().snapshot();
    auto out = profile_set_traffic_scope(rig.sink, *rig.state, "A", TrafficScope::global);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->state, before.state);  // same process, same node
    EXPECT_EQ(live.now_of("scope"), "proxy");
    EXPECT_EQ(stored("A").traffic_scope, TrafficScope::global);
    EXPECT_EQ(messages("zorl_cli_lib::connection"),
              (std::vector<std::string>{"切换流量范围 -> Global"}));
    EXPECT_EQ(messages("zorl_cli_lib::commands"),
              (std::vector<std::string>{"流量范围 profile=A -> Global"}));

    // Back to smart, through the dispatcher.
    const auto reply = dispatch(rig.sink, *rig.state, "profile_set_traffic_scope",
                                {{"id", "A"}, {"scope", "smart"}});
    ASSERT_TRUE(reply) << reply.error().dump();
    EXPECT_EQ((*reply)["state"], "connected");
    EXPECT_EQ(live.now_of("scope"), "direct");

    // Another profile's scope: stored, the kernel is not touched.
    const auto requests = live.requests().size();
    ASSERT_TRUE(profile_set_traffic_scope(rig.sink, *rig.state, "B", TrafficScope::global));
    EXPECT_EQ(stored("B").traffic_scope, TrafficScope::global);
    EXPECT_EQ(live.requests().size(), requests);
    EXPECT_EQ(live.now_of("scope"), "direct");
}

TEST_F(Commands, ScopeOfATakenOverConnectionCountsAsThisProfiles) {
    zorl::test::LiveKernel live(*rig.state, request_log(), outbounds_of(kNodesB), "", kScope);
    ASSERT_TRUE(profile_set_traffic_scope(rig.sink, *rig.state, "B", TrafficScope::global));
    EXPECT_EQ(live.now_of("scope"), "proxy");
    EXPECT_EQ(stored("B").traffic_scope, TrafficScope::global);
}

TEST_F(Commands, ScopeFailuresStoreNothing) {
    {  // No scope record on the running connection.
        zorl::test::LiveKernel live(*rig.state, request_log(), outbounds_of(kNodesA), "A");
        auto out = profile_set_traffic_scope(rig.sink, *rig.state, "A", TrafficScope::global);
        ASSERT_FALSE(out);
        EXPECT_EQ(
            out.error().to_json().dump(),
            R"({"code":"SCOPE_UNSUPPORTED","message":"这套配置不能切换流量范围","reason":"","hint":"保持智能模式即可。"})");
    }
    {  // The kernel refuses the member (not in the group): the PUT fails.
        zorl::test::LiveKernel live(*rig.state, request_log(), outbounds_of(kNodesA), "A",
                                    RouteSelector{"scope", "direct", "a1"});
        auto out = profile_set_traffic_scope(rig.sink, *rig.state, "A", TrafficScope::global);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code(), "SWITCH_FAILED");
        EXPECT_TRUE(out.error().message().starts_with("切换流量范围失败：控制口返回 HTTP 400"))
            << out.error().message();
        EXPECT_EQ(out.error().hint(), "重试一次；仍然不行就断开重连。");
        EXPECT_EQ(live.now_of("scope"), "direct");
    }
    EXPECT_EQ(stored("A").traffic_scope, TrafficScope::smart);
    EXPECT_TRUE(rig.sink.events().empty());
}

// The read-back after the change decides: a group that reports another member is put back
// on its previous one (when that was known) and the change is refused; a read-back that
// fails is refused with its text. Nothing is stored or sent either way. The controller is a
// scripted server here.
TEST_F(Commands, ScopeReadBackDecidesTheOutcome) {
    using zorl::test::Reply;
    struct Case {
        std::string name;
        std::vector<Reply> gets;  // the first reads the previous member, the second reads back
        std::string message;
        std::string hint;
        std::vector<std::string> puts;
    };
    const std::string retry = "重试一次；仍然不行就断开重连。";
    const Case cases[] = {
        {"another member read back",
         {Reply::text(200, R"({"now":"direct"})"), Reply::text(200, R"({"now":"direct"})")},
         "切换流量范围没有生效",
         retry,
         {R"({"name":"proxy"})", R"({"name":"direct"})"}},
        {"previous member unknown",
         {Reply::text(500, "boom"), Reply::text(200, R"({"now":"direct"})")},
         "切换流量范围没有生效",
         retry,
         {R"({"name":"proxy"})"}},
        {"read-back fails",
         {Reply::text(200, R"({"now":"direct"})"), Reply::text(500, "boom")},
         "切换后读不回来：控制口返回 HTTP 500 Internal Server Error",
         "",
         {R"({"name":"proxy"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zorl::test::HttpTestServer controller;
        std::mutex mutex;
        std::size_t gets = 0;
        controller.route("/proxies/scope", [&](const zorl::test::ReceivedRequest& r) {
            if (r.method == "PUT") return Reply::text(204, "");
            std::lock_guard lock(mutex);
            return c.gets[std::min(gets++, c.gets.size() - 1)];
        });
        zorl::test::LiveKernel live(*rig.state, request_log(), outbounds_of(kNodesA), "A", kScope,
                                    json::object(), controller.port());
        auto out = profile_set_traffic_scope(rig.sink, *rig.state, "A", TrafficScope::global);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code(), "SWITCH_FAILED");
        EXPECT_EQ(out.error().message(), c.message);
        EXPECT_EQ(out.error().reason(), "");
        EXPECT_EQ(out.error().hint(), c.hint);
        std::vector<std::string> puts;
        for (const auto& r : controller.requests())
            if (r.method == "PUT") puts.push_back(r.body);
        EXPECT_EQ(puts, c.puts);
        EXPECT_EQ(gets, 2u);
    }
    EXPECT_EQ(stored("A").traffic_scope, TrafficScope::smart);
    EXPECT_TRUE(rig.sink.events().empty());
    EXPECT_TRUE(messages("zorl_cli_lib::connection").empty());
}

// Connected, but no kernel answers for the connection: NOT_RUNNING, nothing stored.
TEST_F(Commands, ScopeWithoutARunningKernelIsNotRunning) {
    m().with_record([](ConnectionRecord& r) {
        r.mode = ConnectMode::system_proxy;
        r.scope_switch = kScope;
        r.state = ConnectionState::connected("A", 4242, "", std::nullopt);
    });
    auto out = profile_set_traffic_scope(rig.sink, *rig.state, "A", TrafficScope::global);
    m().with_record([](ConnectionRecord& r) {
        r.state = ConnectionState::idle();
        r.mode.reset();
    });
    ASSERT_FALSE(out);
    EXPECT_EQ(
        out.error().to_json().dump(),
        R"({"code":"NOT_RUNNING","message":"隧道没有在运行，无法切换流量范围","reason":"","hint":""})");
    EXPECT_EQ(stored("A").traffic_scope, TrafficScope::smart);
    EXPECT_TRUE(rig.sink.events().empty());
}

// profiles.json cannot be saved after the kernel was moved: the kernel goes back, so the
// running scope and the stored one agree.
TEST_F(Commands, AFailedSaveMovesTheKernelBack) {
    zorl::test::LiveKernel live(*rig.state, request_log(), outbounds_of(kNodesA), "A", kScope);
    // Readers may open the index; nobody may replace it.
    HANDLE held = ::CreateFileW(rig.store().index_path().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto out = profile_set_traffic_scope(rig.sink, *rig.state, "A", TrafficScope::global);
    ::CloseHandle(held);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "INTERNAL");
    EXPECT_EQ(live.now_of("scope"), "direct");
    EXPECT_EQ(stored("A").traffic_scope, TrafficScope::smart);
    EXPECT_TRUE(rig.sink.events().empty());
}

// While the command waits for the operation lock, the connection drops, or comes to belong
// to another profile: the scope is stored only.
TEST_F(Commands, ScopeRechecksTheConnectionAfterTheLock) {
    zorl::test::LiveKernel live(*rig.state, request_log(), outbounds_of(kNodesA), "A", kScope);
    for (const bool drop : {false, true}) {
        const TrafficScope target = drop ? TrafficScope::smart : TrafficScope::global;
        std::expected<ConnectionSnapshot, AppError> out;
        {
            auto permit = m().op_lock().acquire();
            std::thread command(
                [&] { out = profile_set_traffic_scope(rig.sink, *rig.state, "A", target); });
            std::this_thread::sleep_for(200ms);
            m().with_record([&](ConnectionRecord& r) {
                if (drop)
                    r.state = ConnectionState::idle();
                else
                    r.state.config_id = "B";
            });
            permit.release();
            command.join();
        }
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->state.kind, drop ? Kind::idle : Kind::connected);
        EXPECT_EQ(stored("A").traffic_scope, target);
        EXPECT_EQ(live.now_of("scope"), "direct");
        EXPECT_TRUE(live.requests_to("/proxies/scope").size() <= 3u);
        if (!drop) {
            m().with_record([](ConnectionRecord& r) { r.state.config_id = "A"; });
        }
    }
    // Only the checks of now_of reached the group; no PUT was made.
    for (const auto& r : live.requests_to("/proxies/scope")) EXPECT_EQ(r.method, "GET");
}

// ------------------------------------------------------------------ profile_remove

TEST_F(Commands, RemoveTheActiveProfile) {
    rig.add("C", "丙", 150);
    ASSERT_TRUE(store::set_active(rig.store(), "B"));
    ASSERT_TRUE(rig.state->secrets->set("B", "https://u:zl_secret@example.com/v1/mobile/profile"));

    ASSERT_TRUE(profile_remove(rig.sink, *rig.state, "B"));
    auto index = store::load_index(rig.store());
    ASSERT_TRUE(index);
    ASSERT_EQ(index->profiles.size(), 2u);
    // Of those left (created 100 and 150) the newer one becomes active.
    EXPECT_EQ(index->active_id, "C");
    EXPECT_FALSE(std::filesystem::exists(rig.store().root() / L"profiles" / L"B"));
    EXPECT_EQ(rig.state->secrets->get("B").value(), std::nullopt);
    ASSERT_EQ(rig.sink.events().size(), 1u);
    EXPECT_EQ(rig.sink.events()[0].first, "profiles-changed");

    // Twice: still a success, the event again.
    const auto reply = dispatch(rig.sink, *rig.state, "profile_remove", {{"id", "B"}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(rig.sink.events().size(), 2u);

    // The last ones: no profile is active.
    ASSERT_TRUE(profile_remove(rig.sink, *rig.state, "A"));
    ASSERT_TRUE(profile_remove(rig.sink, *rig.state, "C"));
    index = store::load_index(rig.store());
    EXPECT_TRUE(index->profiles.empty());
    EXPECT_EQ(index->active_id, std::nullopt);
}

TEST_F(Commands, RemoveRefusesABadIdBeforeSaving) {
    const auto before = zorl::base::read_file(rig.store().index_path());
    auto out = profile_remove(rig.sink, *rig.state, "../A");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "INVALID_ARGUMENT");
    EXPECT_EQ(out.error().message(), "配置标识不合法");
    EXPECT_EQ(zorl::base::read_file(rig.store().index_path()), before);
    EXPECT_TRUE(rig.sink.events().empty());
}

TEST_F(Commands, RemoveWithAFailingSecretStoreWarnsWithoutTheLink) {
    // secrets.enc cannot be replaced: a folder stands in its place.
    std::filesystem::create_directories(rig.state->data_dir / L"secrets.enc");
    ASSERT_TRUE(profile_remove(rig.sink, *rig.state, "A"));
    EXPECT_FALSE(store::get(rig.store(), "A").value().has_value());
    const auto warnings = messages("zorl_cli_lib::commands");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("删除订阅链接失败 id=A：")) << warnings[0];
    EXPECT_EQ(rig.sink.events().size(), 1u);
}

TEST_F(Commands, RemoveWhileConnectedLeavesTheConnection) {
    zorl::test::LiveKernel live(*rig.state, request_log(), outbounds_of(kNodesA), "A");
    ASSERT_TRUE(profile_remove(rig.sink, *rig.state, "A"));
    const auto snap = m().snapshot();
    EXPECT_TRUE(snap.state.is(Kind::connected));
    EXPECT_EQ(snap.state.config_id, "A");
    EXPECT_TRUE(rig.state->connection->runtime()->try_wait());
}

}  // namespace
}  // namespace zorl_cli::commands
