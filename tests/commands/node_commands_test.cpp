#include "src/commands/node_commands.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/file.hpp"
#include "base/text.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/profiles/store.hpp"
#include "tests/commands/command_rig.hpp"
#include "tests/commands/live_kernel.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace zorl_cli::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A tag that needs every kind of escaping in a URL path.
const std::string kOddTag = "a/b?c#d%e f";

// A profile configuration: a selector over the nodes (each {tag, fake_delay}), then a direct
// outbound.
std::string config_of(const std::vector<std::pair<std::string, json>>& nodes) {
    json outbounds = json::array();
    json members = json::array();
    for (const auto& [tag, delay] : nodes) members.push_back(tag);
    outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}});
    for (const auto& [tag, delay] : nodes) {
        json node = {{"type", "shadowsocks"},   {"tag", tag},
                     {"server", "127.0.0.1"},   {"server_port", 9},
                     {"method", "aes-128-gcm"}, {"password", "x"}};
        if (!delay.is_null()) node["fake_delay"] = delay;
        outbounds.push_back(node);
    }
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    return json{{"outbounds", outbounds}, {"route", {{"final", "proxy"}}}}.dump();
}

std::vector<std::filesystem::path> staging_files(const AppState& state) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(state.data_dir / L"staging", ec))
        out.push_back(e.path());
    return out;
}

// Fast pauses, ports of the tests' own, and a watch on every probe kernel started.
struct Probes {
    std::mutex mutex;
    std::vector<std::unique_ptr<zorl::test::ProcessWatch>> watches;
    std::vector<std::filesystem::path> files;

    NodesTestOptions options() {
        NodesTestOptions o;
        o.timing.retry_pause = 50ms;
        // A port the system assigned may be taken by a program beside this one before the
        // probe binds it (the probe then ends at once): these are reserved for this program.
        o.start.ports = [] {
            return std::pair{zorl::test::free_tcp_port(), zorl::test::free_tcp_port()};
        };
        o.start.on_started = [this](const ProbeKernel& k) {
            std::lock_guard lock(mutex);
            auto w = std::make_unique<zorl::test::ProcessWatch>();
            w->watch(::GetProcessId(k.process()));
            watches.push_back(std::move(w));
            files.push_back(k.config_path());
        };
        return o;
    }
    // Every probe started has ended and its file is gone.
    void expect_all_gone() {
        std::lock_guard lock(mutex);
        for (const auto& w : watches) {
            EXPECT_TRUE(w->watching());
            EXPECT_TRUE(w->ended_within(5s));
        }
        for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(f)) << f;
    }
    std::size_t started() {
        std::lock_guard lock(mutex);
        return watches.size();
    }
};

class NodesTest : public ::testing::Test {
  protected:
    zorl::test::CommandRig rig{zorl::test::fake_kernel_exe()};
    zorl::test::LogCapture logs;
    Probes probes;
};

TEST_F(NodesTest, ProbeKernelMeasuresEveryNodeInConfigurationOrder) {
    rig.add("p1", "一", 1,
            config_of(
                {{"slow", 120}, {"fast", 15}, {kOddTag, 40}, {"broken", "error"}, {"节点 2", 30}}));
    const auto t0 = std::chrono::steady_clock::now();
    auto out = nodes_test(*rig.state, "p1", {}, probes.options());
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 5u);
    EXPECT_EQ((*out)[0], (NodeDelay{"slow", 120, std::nullopt}));
    EXPECT_EQ((*out)[1], (NodeDelay{"fast", 15, std::nullopt}));
    EXPECT_EQ((*out)[2], (NodeDelay{kOddTag, 40, std::nullopt}));
    EXPECT_EQ((*out)[3].tag, "broken");
    EXPECT_FALSE((*out)[3].delay_ms);
    EXPECT_TRUE((*out)[3].error->starts_with("测速失败（HTTP 503 Service Unavailable）："))
        << *(*out)[3].error;
    EXPECT_EQ((*out)[4], (NodeDelay{"节点 2", 30, std::nullopt}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);

    // One probe kernel, ended before the reply, with its configuration file deleted.
    EXPECT_EQ(probes.started(), 1u);
    probes.expect_all_gone();
    EXPECT_TRUE(staging_files(*rig.state).empty());
    const auto lines = logs.records_of("zorl_cli_lib::commands");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, "测速完成 共=5 成功=4");

    // The reply as the page gets it.
    const auto reply = nlohmann::ordered_json::parse(to_reply(*out).dump());
    EXPECT_EQ(reply[1].dump(), R"({"tag":"fast","delay_ms":15,"error":null})");
    EXPECT_TRUE(reply[3]["delay_ms"].is_null());
}

TEST_F(NodesTest, NoNodesMeansNoKernel) {
    rig.add(
        "p1", "一", 1,
        R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"selector","tag":"s","outbounds":["direct"]}]})");
    auto out = nodes_test(*rig.state, "p1", {}, probes.options());
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(probes.started(), 0u);
    EXPECT_TRUE(logs.records_of("zorl_cli_lib::commands").empty());
    // Through the dispatcher: an empty list.
    const auto reply = dispatch(rig.sink, *rig.state, "nodes_test", {{"id", "p1"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dump(), "[]");
}

TEST_F(NodesTest, LookupFailures) {
    rig.add("bare", "无文件", 1);
    rig.add("bad", "坏", 2, "not json");
    struct Case {
        std::string id;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {"nope", "NOT_FOUND", "这套配置已经不存在了"},
        {"bare", "CONFIG_MISSING", "找不到这套配置的内容"},
        {"bad", "CONFIG_INVALID", ""},
    };
    for (const auto& c : cases) {
        auto out = nodes_test(*rig.state, c.id, {}, probes.options());
        ASSERT_FALSE(out) << c.id;
        EXPECT_EQ(out.error().code(), c.code) << c.id;
        if (!c.message.empty()) {
            EXPECT_EQ(out.error().message(), c.message);
        }
    }
    EXPECT_EQ(probes.started(), 0u);
}

TEST_F(NodesTest, ARunningConnectionsControllerIsUsed) {
    rig.add("p1", "一", 1, config_of({{"shared", 25}, {"mine-only", 10}}));
    // The connection belongs to another profile; its kernel knows "shared" only.
    zorl::test::LiveKernel live(
        *rig.state, rig.dir.path() / L"requests.log",
        json::parse(config_of({{"shared", 25}, {"theirs", 5}}))["outbounds"], "p2");
    auto out = nodes_test(*rig.state, "p1", {}, probes.options());
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0], (NodeDelay{"shared", 25, std::nullopt}));
    EXPECT_EQ((*out)[1], (NodeDelay{"mine-only", std::nullopt, "节点还没生效"}));
    EXPECT_EQ(probes.started(), 0u);
    EXPECT_EQ(live.requests_to("/proxies/shared/delay").size(), 1u);
    EXPECT_TRUE(staging_files(*rig.state).empty());
}

// A test whose stop was requested before it began (the client is quitting) sends no delay
// request at all, not even to a kernel that already runs, and answers an empty list.
TEST_F(NodesTest, AStoppedTestStartsNoProbe) {
    rig.add("p1", "一", 1, config_of({{"a", 5}, {"b", 5}, {"c", 5}}));
    zorl::test::LiveKernel live(*rig.state, rig.dir.path() / L"requests.log",
                                json::parse(config_of({{"a", 5}, {"b", 5}}))["outbounds"], "p2");
    std::stop_source stop;
    stop.request_stop();
    auto out = nodes_test(*rig.state, "p1", stop.get_token(), probes.options());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(probes.started(), 0u);
    for (const char* tag : {"a", "b", "c"})
        EXPECT_TRUE(live.requests_to(std::string("/proxies/") + tag + "/delay").empty()) << tag;
}

// The probe's failures: each is PROBE_FAILED with its text and the hint, and nothing of the
// probe is left.
TEST_F(NodesTest, ProbeFailuresLeaveNothingBehind) {
    rig.add("p1", "一", 1, config_of({{"a", 10}}));
    const std::string hint = "也可以先连接，再用连接中的内核测速。";

    {  // The kernel rejects the configuration and exits at once.
        zorl::test::ScopedEnv script(L"FAKE_KERNEL_SCRIPT", LR"({"check_error":"boom"})");
        auto out = nodes_test(*rig.state, "p1", {}, probes.options());
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code(), "PROBE_FAILED");
        EXPECT_EQ(out.error().message(), "测速内核启动后立刻退出了");
        EXPECT_EQ(out.error().hint(), hint);
    }
    {  // The controller does not answer before the deadline (shortened here).
        zorl::test::ScopedEnv script(L"FAKE_KERNEL_SCRIPT", LR"({"start_delay_ms":20000})");
        NodesTestOptions o = probes.options();
        o.start.ready_limit = 700ms;
        const auto t0 = std::chrono::steady_clock::now();
        auto out = nodes_test(*rig.state, "p1", {}, o);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code(), "PROBE_FAILED");
        EXPECT_EQ(out.error().message(), "测速内核 8 秒内没有就绪");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    EXPECT_EQ(probes.started(), 2u);
    probes.expect_all_gone();
    EXPECT_TRUE(staging_files(*rig.state).empty());

    // The kernel executable is missing: no process, and no file left in staging.
    zorl::test::CommandRig missing;
    missing.add("p1", "一", 1, config_of({{"a", 10}}));
    auto out = nodes_test(*missing.state, "p1", {}, probes.options());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "PROBE_FAILED");
    const std::string prefix =
        "启动测速内核失败（" + zorl::base::path_to_utf8(missing.state->kernel_path) + "）：";
    EXPECT_TRUE(out.error().message().starts_with(prefix)) << out.error().message();
    EXPECT_EQ(out.error().hint(), hint);
    EXPECT_TRUE(staging_files(*missing.state).empty());
    EXPECT_EQ(probes.started(), 2u);
}

// A cancelled command: stopped while the kernel is not ready yet, and while the nodes are
// measured. Either way the probe kernel ends and its file goes.
TEST_F(NodesTest, ACancelledCommandLeavesNothingBehind) {
    rig.add("p1", "一", 1,
            config_of({{"a", 1500}, {"b", 1500}, {"c", 1500}, {"d", 1500}, {"e", 1500}}));
    const auto run_and_stop = [&](std::function<bool()> ready_to_stop) {
        std::stop_source stop;
        std::atomic<bool> done{false};
        std::expected<std::vector<NodeDelay>, AppError> out;
        std::thread worker([&] {
            out = nodes_test(*rig.state, "p1", stop.get_token(), probes.options());
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ready_to_stop() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        stop.request_stop();
        const auto stopped_at = std::chrono::steady_clock::now();
        worker.join();
        EXPECT_TRUE(done);
        // The delay requests open are cancelled; what is left to wait for is a readiness
        // request in flight and the probe's end, each within its own limit.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at,
                  probes.options().start.request_limit + ProbeKernel::kEndWait);
        return out;
    };

    {  // During the readiness wait.
        zorl::test::ScopedEnv script(L"FAKE_KERNEL_SCRIPT", LR"({"start_delay_ms":20000})");
        auto out = run_and_stop([&] { return probes.started() == 1; });
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code(), "PROBE_FAILED");
        EXPECT_EQ(out.error().message(), "测速已取消");
    }
    // During the measurements (the first delay requests have reached the probe): what was
    // collected comes back, the rest is dropped.
    const auto log = rig.dir.path() / L"probe-requests.log";
    zorl::test::ScopedEnv script(
        L"FAKE_KERNEL_SCRIPT",
        zorl::base::widen(json{{"request_log", zorl::base::path_to_utf8(log)}}.dump()));
    auto out = run_and_stop([&] {
        for (const auto& r : zorl::test::read_request_log(log))
            if (r.path().ends_with("/delay")) return true;
        return false;
    });
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_LT(out->size(), 5u);
    probes.expect_all_gone();
    EXPECT_TRUE(staging_files(*rig.state).empty());
}

// The client quits while a delay test runs on a probe kernel: the dispatcher's test ends
// promptly, its probe kernel ends at once (the delay requests open on it fail instead of
// running out their time) and nothing of it is left.
TEST_F(NodesTest, QuitEndsTheTestAndItsProbeKernelPromptly) {
    // Twelve nodes of 2.5 s each: three rounds of four, about 7.5 s when nothing stops it.
    std::vector<std::pair<std::string, json>> nodes;
    for (int i = 0; i < 12; ++i) nodes.emplace_back("n" + std::to_string(i), 2500);
    rig.add("p1", "一", 1, config_of(nodes));
    const auto log = rig.dir.path() / L"probe-requests.log";
    zorl::test::ScopedEnv script(
        L"FAKE_KERNEL_SCRIPT",
        zorl::base::widen(json{{"request_log", zorl::base::path_to_utf8(log)}}.dump()));

    std::optional<Outcome> reply;
    std::thread caller([&] {
        reply = dispatch(rig.sink, *rig.state, "nodes_test", {{"id", "p1"}});
    });
    const auto measuring = [&] {
        for (const auto& r : zorl::test::read_request_log(log))
            if (r.path().ends_with("/delay")) return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!measuring() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(measuring());
    EXPECT_EQ(zorl::test::live_children(), 1);  // the probe kernel

    rig.state->quit_stop.request_stop();
    const auto stopped_at = std::chrono::steady_clock::now();
    caller.join();
    // Well below the 2.5 s that each open request would otherwise take.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1500ms);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(*reply) << reply->error().dump();
    ASSERT_TRUE((*reply)->is_array());
    EXPECT_LT((*reply)->size(), 12u);
    EXPECT_EQ(zorl::test::live_children(), 0);
    EXPECT_TRUE(staging_files(*rig.state).empty());

    // Once quitting, a new test starts no probe kernel.
    const auto again =
        nodes_test(*rig.state, "p1", rig.state->quit_stop.get_token(), probes.options());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "PROBE_FAILED");
    EXPECT_EQ(again.error().message(), "测速已取消");
    EXPECT_EQ(probes.started(), 0u);
}

// A worker that ends abnormally contributes no entry; the other nodes are measured, in order.
TEST(MeasureNodes, AWorkerThatThrowsLeavesItsNodeOut) {
    const std::vector<std::string> tags = {"a", "b", "c", "d", "e", "f"};
    const auto out =
        measure_nodes(tags.size(), [&](TaskSet<speed::WorkerOutput>& set, std::size_t index) {
            set.spawn([index, tag = tags[index]](std::stop_token) -> speed::WorkerOutput {
                if (tag == "b" || tag == "e") throw std::runtime_error("worker broke");
                return {index, tag, speed::ProbeOutcome(10 * index)};
            });
        });
    const std::vector<NodeDelay> expected = {
        {"a", 0, std::nullopt},
        {"c", 20, std::nullopt},
        {"d", 30, std::nullopt},
        {"f", 50, std::nullopt},
    };
    EXPECT_EQ(out, expected);
}

// The measuring step against a scripted controller: every reply shape of a node, the retry,
// and never more than four requests open at once.
TEST(MeasureNodes, ResultTableOrderAndParallelism) {
    zorl::test::HttpTestServer server;
    const std::string addr = "127.0.0.1:" + std::to_string(server.port());
    using zorl::test::Reply;
    std::string long_body;
    for (int i = 0; i < 200; ++i) long_body += "长";
    std::string cut;
    for (int i = 0; i < 120; ++i) cut += "长";
    server.route("/proxies/ok/delay", Reply::text(200, R"({"delay":42})"));
    server.route("/proxies/missing/delay", Reply::text(404, "gone"));
    server.route("/proxies/boom/delay", Reply::text(500, long_body));
    server.route("/proxies/html/delay", Reply::text(200, "<html>"));
    server.route("/proxies/nodelay/delay", Reply::text(200, R"({"x":1})"));
    server.route("/proxies/flaky/delay",
                 std::vector<Reply>{Reply::text(503, "busy"), Reply::text(200, R"({"delay":7})")});
    server.route("/proxies/dead/delay",
                 std::vector<Reply>{Reply::text(503, "first"), Reply::text(404, "second")});
    // The tag as one path segment.
    server.route("/proxies/a%2Fb%3Fc%23d%25e%20f/delay", Reply::text(200, R"({"delay":9})"));

    const std::vector<std::string> tags = {"ok",      "missing", "boom", "html",
                                           "nodelay", "flaky",   "dead", kOddTag};
    speed::Timing timing;
    timing.retry_pause = 50ms;
    const auto http = *http_client::build();
    const auto out = measure_nodes(http, addr, "s", tags, {}, 4, timing);
    const std::vector<NodeDelay> expected = {
        {"ok", 42, std::nullopt},
        {"missing", std::nullopt, "节点还没生效"},
        {"boom", std::nullopt, "测速失败（HTTP 500 Internal Server Error）：" + cut},
        {"html", std::nullopt, "测速响应不是 JSON"},
        {"nodelay", std::nullopt, "测速响应缺少 delay"},
        {"flaky", 7, std::nullopt},
        {"dead", std::nullopt, "测速失败（HTTP 503 Service Unavailable）：first"},
        {kOddTag, 9, std::nullopt},
    };
    EXPECT_EQ(out, expected);
    const auto sent = server.requests();
    const auto with_odd = std::ranges::find_if(
        sent, [](const auto& r) { return r.path() == "/proxies/a%2Fb%3Fc%23d%25e%20f/delay"; });
    ASSERT_NE(with_odd, sent.end());
    EXPECT_EQ(with_odd->target.substr(with_odd->target.find('?')),
              "?timeout=3000&url=http%3A%2F%2Fcp.cloudflare.com%2Fgenerate_204");

    // A controller that refuses connections: every node carries the transport error.
    const std::string refused = "127.0.0.1:" + std::to_string(zorl::test::free_tcp_port());
    for (const auto& d : measure_nodes(http, refused, "s", {"x", "y"}, {}, 4, timing)) {
        EXPECT_FALSE(d.delay_ms);
        EXPECT_TRUE(d.error->starts_with("控制口请求失败：")) << *d.error;
    }
}

// A stop ends the requests still open at once, whatever the controller does: one that never
// answers (a running connection's kernel, or a probe whose connections outlive its end)
// holds the stop up for no part of the minute its requests are allowed.
TEST(MeasureNodes, AStopEndsTheRequestsStillOpen) {
    zorl::test::HttpTestServer server;
    const std::string addr = "127.0.0.1:" + std::to_string(server.port());
    const std::vector<std::string> tags = {"a", "b", "c", "d", "e"};
    for (const auto& tag : tags)
        server.route("/proxies/" + tag + "/delay", zorl::test::Reply::silent());
    speed::Timing timing;
    timing.request_limit = 60s;
    const auto http = *http_client::build();
    std::stop_source stop;
    std::vector<NodeDelay> out;
    std::thread worker(
        [&] { out = measure_nodes(http, addr, "s", tags, stop.get_token(), 4, timing); });
    EXPECT_TRUE(server.wait_for_requests(4, 20s));
    stop.request_stop();
    const auto stopped_at = std::chrono::steady_clock::now();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 20s);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(server.request_count(), 4u);  // no retry, no next node
}

TEST(MeasureNodes, AtMostFourRequestsOpenAndOrderKept) {
    zorl::test::HttpTestServer server;
    const std::string addr = "127.0.0.1:" + std::to_string(server.port());
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::vector<std::string> tags;
    for (int i = 0; i < 10; ++i) {
        const std::string tag = "n" + std::to_string(i);
        tags.push_back(tag);
        // Every answer leaves 300 ms after its request arrived; later nodes answer faster
        // delays, so that finishing order and node order differ.
        server.route("/proxies/" + tag + "/delay", [&, i](const zorl::test::ReceivedRequest&) {
            {
                std::lock_guard lock(mutex);
                arrivals.push_back(std::chrono::steady_clock::now());
            }
            auto reply =
                zorl::test::Reply::text(200, R"({"delay":)" + std::to_string(100 - i) + "}");
            reply.delay = 300ms;
            return reply;
        });
    }
    const auto http = *http_client::build();
    const auto out = measure_nodes(http, addr, "s", tags, {}, 4, {});
    ASSERT_EQ(out.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], (NodeDelay{tags[i], static_cast<std::uint64_t>(100 - i), std::nullopt}));

    // When request k arrives, at most three others are open: at least k-3 of the earlier
    // ones have been answered, so they arrived 300 ms or more before it. Hence the arrival
    // k-4 lies that far back (with some slack for timers).
    std::lock_guard lock(mutex);
    ASSERT_EQ(arrivals.size(), 10u);
    std::ranges::sort(arrivals);
    for (std::size_t k = 4; k < arrivals.size(); ++k)
        EXPECT_GE(arrivals[k] - arrivals[k - 4], 250ms) << k;
    // And four did run side by side.
    EXPECT_LT(arrivals[3] - arrivals[0], 250ms);
}

}  // namespace
}  // namespace zorl_cli::commands
