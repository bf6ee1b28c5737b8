// The stand-in kernel answers like the real engine on the routes and commands the
// client uses, and does what tests script.
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/text.hpp"
#include "tests/support/fake_kernel.hpp"

namespace zorl::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The word FATAL in red, then the colour reset, as terminal escape sequences. With --disable-color
// the same line has to come without them.
const std::string red_fatal = "\x1b[31mFATAL\x1b[0m[0000] ";

// Runs the check command to its end on one configuration file. Extra arguments go behind the path,
// so they cannot come between -c and its value.
ProcessOutcome check(const std::filesystem::path& config, std::vector<std::wstring> extra = {}) {
    std::vector<std::wstring> args{L"check", L"-c", config.wstring()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(fake_kernel_exe(), args);
}

TEST(FakeKernelCheck, AcceptsObjectsAndRefusesEverythingElseWithAFatalLine) {
    TempDir dir;
    // An empty `err_start` demands an empty stderr; any other value is the start of its single
    // line.
    struct Case {
        std::string text;
        DWORD code;
        std::string err_start;
    } cases[] = {
        {R"({"outbounds":[{"type":"direct","tag":"d"}]})", 0, ""},
        {"// a comment\n{\"log\":{}}", 0, ""},
        {"[1,2]", 1, red_fatal + "decode config at "},
        {"{\"a\":", 1, red_fatal + "decode config at "},
        {R"({"fake_kernel":{"check_error":"initialize outbound[0]: 坏了"}})", 1,
         red_fatal + "initialize outbound[0]: 坏了\n"},
    };
    for (const auto& c : cases) {
        const auto out = check(dir.write("c.json", c.text));
        ASSERT_TRUE(out.finished) << c.text;
        EXPECT_EQ(out.exit_code, c.code) << c.text;
        EXPECT_EQ(out.out, "") << c.text;
        if (c.err_start.empty()) {
            EXPECT_EQ(out.err, "") << c.text;
        } else {
            EXPECT_THAT(out.err, StartsWith(c.err_start)) << c.text;
            // The first line break must also be the last character, which proves there is exactly
            // one line and that it is terminated.
            EXPECT_EQ(out.err.find('\n'), out.err.size() - 1) << "one line: " << out.err;
        }
    }

    // A file that cannot be read has a message different from one that cannot be decoded, with the
    // same exit code 1.
    const auto missing = check(dir.path() / L"missing.json");
    EXPECT_EQ(missing.exit_code, 1u);
    EXPECT_THAT(missing.err, StartsWith(red_fatal + "read config at "));

    // The whole line is compared here, so no escape sequence may be left at either end.
    const auto plain = check(dir.write("c.json", R"({"fake_kernel":{"check_error":"boom"}})"),
                             {L"--disable-color"});
    EXPECT_EQ(plain.err, "FATAL[0000] boom\n");
}

TEST(FakeKernelCheck, EnvironmentScriptsOutputExitCodeAndSlowness) {
    TempDir dir;
    const auto cfg = dir.write("c.json", "{}");
    {
        // Each script lives in a block of its own. The next block expects exit code 0 again, which
        // holds only when this one's exit code is no longer set.
        ScopedEnv env(L"FAKE_KERNEL_SCRIPT", LR"({"check_stdout":"  \n","check_exit_code":1})");
        const auto out = check(cfg);
        EXPECT_EQ(out.exit_code, 1u);
        EXPECT_EQ(out.out, "  \n");
        EXPECT_EQ(out.err, "");
    }
    {
        ScopedEnv env(L"FAKE_KERNEL_SCRIPT",
                      LR"({"check_stderr":"WARN[0000] deprecated\n","check_delay_ms":400})");
        // The clock starts before the process does, so its start-up time adds to the 400 ms and
        // can never make the check fail. There is no upper bound.
        const auto start = std::chrono::steady_clock::now();
        const auto out = check(cfg);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
        EXPECT_EQ(out.exit_code, 0u);
        EXPECT_EQ(out.err, "WARN[0000] deprecated\n");
    }
    {
        // The environment wins over the configuration's own script.
        ScopedEnv env(L"FAKE_KERNEL_SCRIPT", LR"({"check_exit_code":3221225477})");
        // 3221225477 is 0xC0000005, the Windows status for an access violation. It is beyond the
        // range of a signed 32-bit number, so the code has to be carried as unsigned all the way.
        const auto out = check(dir.write("c.json", R"({"fake_kernel":{"check_exit_code":2}})"));
        EXPECT_EQ(out.exit_code, 0xC0000005u);
    }
    {
        // An unknown member ends the run with an error, so a misspelt script cannot pass as one
        // that does nothing.
        ScopedEnv env(L"FAKE_KERNEL_SCRIPT", LR"({"no_such_member":1})");
        const auto out = check(cfg);
        EXPECT_EQ(out.exit_code, 1u);
        EXPECT_THAT(out.err, HasSubstr("unknown script member no_such_member"));
    }
}

// The configuration most of the run tests start from and then alter. Positions matter: the
// selector "proxy" is outbound 5, and a test below reaches it by that index. The first node's tag
// contains a space, a slash and non-ASCII characters, so it needs encoding in a path. C has no
// delay of its own, and B always fails its delay test.
json controller_config(std::uint16_t port, std::string_view secret) {
    return {
        {"log", {{"level", "warn"}, {"timestamp", true}}},
        {"outbounds",
         {{{"type", "direct"}, {"tag", "D"}},
          {{"type", "vless"}, {"tag", "节点 1/a"}, {"fake_delay", 30}},
          {{"type", "trojan"}, {"tag", "B"}, {"fake_delay", "error"}},
          {{"type", "shadowsocks"}, {"tag", "C"}},
          {{"type", "block"}, {"tag", "X"}},
          {{"type", "selector"},
           {"tag", "proxy"},
           {"outbounds", {"节点 1/a", "B", "C"}},
           {"default", "B"}},
          {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"C"}}}}},
        {"route", {{"final", "proxy"}}},
        {"experimental",
         {{"clash_api",
           {{"external_controller", "127.0.0.1:" + std::to_string(port)}, {"secret", secret}}}}}};
}

// A client for one controller that sends the secret with each request. Tests of the authentication
// itself call loopback_http directly.
struct Controller {
    std::uint16_t port;
    std::string secret;

    std::optional<LoopbackReply> call(std::string_view method, std::string_view target,
                                      std::string_view body = {}) const {
        return loopback_http(method, port, target, {{"Authorization", "Bearer " + secret}}, body);
    }
    // No reply gives a null value, and a body that is not JSON gives a discarded one, without an
    // exception from the parser.
    json get_json(std::string_view target) const {
        auto r = call("GET", target);
        return r ? json::parse(r->body, nullptr, false) : json();
    }
};

TEST(FakeKernelRun, ControllerAuthenticatesLikeTheRealOne) {
    TempDir dir;
    // The port is picked before the kernel starts because it has to be written into the
    // configuration.
    const std::uint16_t port = free_tcp_port();
    KernelRun kernel(
        {L"run", L"-c", dir.write("run.json", controller_config(port, "s3cret").dump()).wstring()});
    // Requests sent before the controller listens would fail, so every run waits here first. On
    // failure the kernel's own stderr is shown.
    ASSERT_TRUE(wait_for_controller(port)) << kernel.stderr_text();

    // The header is compared exactly: a lowercase "bearer" is refused even with the right secret,
    // and so is another scheme.
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {{}, 401},
        {{{"Authorization", "Bearer wrong"}}, 401},
        {{{"Authorization", "bearer s3cret"}}, 401},
        {{{"Authorization", "Basic s3cret"}}, 401},
        {{{"Authorization", "Bearer s3cret"}}, 200},
    };
    for (const auto& c : cases) {
        auto r = loopback_http("GET", port, "/version", c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(r->body, "{\"message\":\"Unauthorized\"}\n");
            EXPECT_EQ(r->header("content-type"), "application/json");
        } else {
            EXPECT_EQ(r->body,
                      "{\"meta\":true,\"premium\":true,\"version\":\"sing-box 1.12.24\"}\n");
        }
    }
    // A query token authenticates only a websocket upgrade.
    EXPECT_EQ(loopback_http("GET", port, "/version?token=s3cret")->status, 401);

    // Unknown paths answer 404 in plain text without authentication; a known path with
    // another method 405.
    auto nf = loopback_http("GET", port, "/no/such/route");
    EXPECT_EQ(nf->status, 404);
    EXPECT_EQ(nf->body, "404 page not found\n");
    Controller ctl{port, "s3cret"};
    // These requests carry the right secret, so the 405 is about the method alone.
    EXPECT_EQ(ctl.call("POST", "/version")->status, 405);
    EXPECT_EQ(ctl.call("DELETE", "/proxies/B")->status, 405);
    // The output stays quiet at level warn.
    EXPECT_EQ(kernel.stderr_text(), "");
}

TEST(FakeKernelRun, ProxiesListSelectAndMeasure) {
    TempDir dir;
    const std::uint16_t port = free_tcp_port();
    KernelRun kernel(
        {L"run", L"-c", dir.write("run.json", controller_config(port, "k").dump()).wstring()});
    ASSERT_TRUE(wait_for_controller(port)) << kernel.stderr_text();
    Controller ctl{port, "k"};

    auto listing = ctl.call("GET", "/proxies");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 200);
    EXPECT_EQ(listing->header("content-type"), "text/plain; charset=utf-8");
    // Compared as raw text, since parsing would lose the spacing and the order of members. GLOBAL
    // lists the outbound of route.final first and the others in their configured order, leaving
    // out the direct and block outbounds.
    EXPECT_THAT(listing->body,
                StartsWith(R"({"proxies": {"GLOBAL": {"all":["proxy","节点 1/a","B","C","auto"])"));
    const json proxies = json::parse(listing->body)["proxies"];
    EXPECT_EQ(proxies["GLOBAL"]["now"], "proxy");
    EXPECT_EQ(proxies["GLOBAL"]["type"], "Fallback");
    // The dump sorts the keys, so this checks the exact set of members and values. The selector
    // starts on its configured default B, not on its first member.
    EXPECT_EQ(
        proxies["proxy"].dump(),
        R"({"all":["节点 1/a","B","C"],"history":[],"name":"proxy","now":"B","type":"Selector","udp":true})");
    EXPECT_EQ(proxies["X"]["type"], "Reject");
    // A urltest group that has not been tested has an empty `now`, while a plain node has no such
    // member at all.
    EXPECT_EQ(proxies["auto"]["now"], "");
    EXPECT_FALSE(proxies["C"].contains("now"));

    // One entry; the tag travels percent-encoded as one path segment.
    const std::string node = "/proxies/%E8%8A%82%E7%82%B9%201%2Fa";
    EXPECT_EQ(ctl.get_json(node)["name"], "节点 1/a");
    // GLOBAL exists only in the listing; asked for by name it is not found.
    EXPECT_EQ(ctl.call("GET", "/proxies/GLOBAL")->status, 404);
    EXPECT_EQ(ctl.call("GET", "/proxies/nope")->body, "{\"message\":\"Resource not found\"}\n");

    // Selecting.
    struct Put {
        std::string target, body;
        int status;
        std::string reply;
    } puts[] = {
        {"/proxies/proxy", R"({"name":"节点 1/a"})", 204, ""},
        {"/proxies/proxy", R"({"name":"D"})", 400,
         "{\"message\":\"Selector update error: not found\"}\n"},
        {"/proxies/proxy", R"({})", 400, "{\"message\":\"Selector update error: not found\"}\n"},
        {"/proxies/proxy", "not json", 400, "{\"message\":\"Body invalid\"}\n"},
        {"/proxies/auto", R"({"name":"C"})", 400, "{\"message\":\"Must be a Selector\"}\n"},
        {"/proxies/nope", "not json", 404, "{\"message\":\"Resource not found\"}\n"},
    };
    for (const auto& p : puts) {
        auto r = ctl.call("PUT", p.target, p.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, p.status) << p.target << " " << p.body;
        EXPECT_EQ(r->body, p.reply) << p.target << " " << p.body;
    }
    // Only the first row succeeded, and the refused ones after it must leave that choice alone.
    EXPECT_EQ(ctl.get_json("/proxies/proxy")["now"], "节点 1/a");

    // Delays: scripted per outbound; a group measures through its current member.
    struct Delay {
        std::string target;
        int status;
        std::string body;
    } delays[] = {
        {node + "/delay?timeout=3000&url=http%3A%2F%2Fcp.cloudflare.com%2Fgenerate_204", 200,
         "{\"delay\":30}\n"},
        {"/proxies/proxy/delay?timeout=3000&url=", 200, "{\"delay\":30}\n"},
        {"/proxies/B/delay?timeout=3000", 503,
         "{\"message\":\"An error occurred in the delay test\"}\n"},
        {"/proxies/X/delay?timeout=3000", 503,
         "{\"message\":\"An error occurred in the delay test\"}\n"},
        {"/proxies/C/delay?timeout=5", 504, "{\"message\":\"Timeout\"}\n"},
        {"/proxies/C/delay?timeout=0", 504, "{\"message\":\"Timeout\"}\n"},
        {"/proxies/C/delay?timeout=40000", 400, "{\"message\":\"Body invalid\"}\n"},
        {"/proxies/C/delay", 400, "{\"message\":\"Body invalid\"}\n"},
        {"/proxies/C/delay?timeout=3000", 200, "{\"delay\":10}\n"},
        {"/proxies/nope/delay?timeout=3000", 404, "{\"message\":\"Resource not found\"}\n"},
    };
    for (const auto& d : delays) {
        auto r = ctl.call("GET", d.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, d.status) << d.target;
        EXPECT_EQ(r->body, d.body) << d.target;
    }
    // The history of the measured node, also shown by the group that uses it.
    const json measured = ctl.get_json("/proxies/proxy");
    // The node was measured twice, once directly and once through the group, but its history holds
    // one entry: a new result replaces the old one.
    ASSERT_EQ(measured["history"].size(), 1u);
    EXPECT_EQ(measured["history"][0]["delay"], 30);
    // The failed delay test of B left no entry.
    EXPECT_TRUE(ctl.get_json("/proxies/B")["history"].empty());
}

TEST(FakeKernelRun, ScriptedDelaysAndTotals) {
    TempDir dir;
    const std::uint16_t port = free_tcp_port();
    json cfg = controller_config(port, "k");
    // Delays scripted by tag win over an outbound's own `fake_delay`: the first node's 30 turns
    // into an error, and C gets 55 in place of 10.
    cfg["fake_kernel"] = {{"delays", {{"C", 55}, {"节点 1/a", "error"}}}, {"upload_rate", 100000}};
    // The download rate comes from the environment and the upload rate from the configuration.
    // Both must take effect, so the two scripts are merged member by member and the environment
    // does not replace the other as a whole.
    ScopedEnv env(L"FAKE_KERNEL_SCRIPT", LR"({"download_rate":1000000})");
    KernelRun kernel({L"run", L"-c", dir.write("run.json", cfg.dump()).wstring()});
    ASSERT_TRUE(wait_for_controller(port)) << kernel.stderr_text();
    Controller ctl{port, "k"};

    EXPECT_EQ(ctl.get_json("/proxies/C/delay?timeout=3000")["delay"], 55);
    EXPECT_EQ(ctl.call("GET", "/proxies/%E8%8A%82%E7%82%B9%201%2Fa/delay?timeout=3000")->status,
              503);

    // Totals follow the time since the controller listens, whatever the number of readers.
    const json first = ctl.get_json("/connections");
    // These extra reads would push the totals up if each request added to them, instead of the
    // time alone.
    for (int i = 0; i < 5; ++i) (void)ctl.get_json("/connections");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const json second = ctl.get_json("/connections");
    const auto up_delta = second["uploadTotal"].get<std::uint64_t>() -
                          first["uploadTotal"].get<std::uint64_t>();
    const auto down_delta = second["downloadTotal"].get<std::uint64_t>() -
                            first["downloadTotal"].get<std::uint64_t>();
    // The rates are per second, so half a second gives at least 100000 / 2 = 50000 up and 1000000
    // / 2 = 500000 down. The upper bounds equal one full second, which leaves 500 ms of slack for
    // a slow machine.
    EXPECT_GE(up_delta, 50000u);
    EXPECT_LT(up_delta, 100000u);  // well below what 500 ms plus six requests could add
    EXPECT_GE(down_delta, 500000u);
    EXPECT_LT(down_delta, 1000000u);
    EXPECT_EQ(second["memory"], 4194304);

    // One connection record of the real shape, its bytes the totals.
    ASSERT_EQ(second["connections"].size(), 1u);
    const json& c = second["connections"][0];
    std::vector<std::string> keys;
    // The parsed object iterates in sorted order, so the expected names are alphabetical whatever
    // order they were sent in. A missing or an added member fails the comparison.
    for (const auto& [k, v] : c.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"chains", "download", "id", "metadata", "rule",
                                              "rulePayload", "start", "upload"}));
    EXPECT_EQ(c["upload"], second["uploadTotal"]);
    EXPECT_EQ(c["download"], second["downloadTotal"]);
    // The port is sent as text, not as a number.
    EXPECT_TRUE(c["metadata"]["sourcePort"].is_string());
    EXPECT_EQ(c["metadata"]["dnsMode"], "normal");
    // It stays the same connection between two readings; a new id each time would look like a new
    // connection.
    EXPECT_EQ(c["id"], first["connections"][0]["id"]);
}

TEST(FakeKernelRun, NoTrafficMeansNoConnectionsAndZeroTotals) {
    TempDir dir;
    const std::uint16_t port = free_tcp_port();
    KernelRun kernel(
        {L"run", L"-c", dir.write("run.json", controller_config(port, "k").dump()).wstring()});
    ASSERT_TRUE(wait_for_controller(port)) << kernel.stderr_text();
    Controller ctl{port, "k"};
    // With no rate scripted, nothing is counted however long the kernel runs. The list must be an
    // empty array, not null or missing, so the raw text is compared.
    EXPECT_EQ(
        ctl.call("GET", "/connections")->body,
        "{\"connections\":[],\"downloadTotal\":0,\"memory\":4194304,\"uploadTotal\":0}\n");
}

TEST(FakeKernelRun, UrlTestGroupTakesItsNowFromTheFirstTest) {
    TempDir dir;
    const std::uint16_t port = free_tcp_port();
    json cfg = controller_config(port, "k");
    // Replaces the whole list, including "proxy". That is why route.final is pointed at the new
    // group below: a final outbound that does not exist stops the kernel from starting.
    cfg["outbounds"] = json::parse(R"([
        {"type":"urltest","tag":"auto","outbounds":["A","B"]},
        {"type":"shadowsocks","tag":"A","fake_delay":70},
        {"type":"shadowsocks","tag":"B","fake_delay":40}])");
    cfg["route"] = {{"final", "auto"}};
    KernelRun kernel({L"run", L"-c", dir.write("run.json", cfg.dump()).wstring()});
    ASSERT_TRUE(wait_for_controller(port)) << kernel.stderr_text();
    Controller ctl{port, "k"};

    EXPECT_EQ(ctl.get_json("/proxies/auto")["now"], "");
    // Measuring a member directly does not touch the group.
    EXPECT_EQ(ctl.get_json("/proxies/B/delay?timeout=3000")["delay"], 40);
    EXPECT_EQ(ctl.get_json("/proxies/auto")["now"], "");
    // The group's first test goes through its first member, which becomes its now.
    EXPECT_EQ(ctl.get_json("/proxies/auto/delay?timeout=3000")["delay"], 70);
    EXPECT_EQ(ctl.get_json("/proxies/auto")["now"], "A");
}

TEST(FakeKernelRun, ListensOnTheMixedInboundAndLogsWhenAllowed) {
    TempDir dir;
    const std::uint16_t port = free_tcp_port();
    const std::uint16_t mixed = free_tcp_port();
    json cfg = controller_config(port, "");
    // Replaces the whole log object, so the timestamp setting of the base configuration goes as
    // well as its level.
    cfg["log"] = {{"level", "info"}};
    cfg["inbounds"] = {
        {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}};
    KernelRun kernel(
        {L"run", L"-c", dir.write("run.json", cfg.dump()).wstring(), L"--disable-color"});
    ASSERT_TRUE(wait_for_controller(port)) << kernel.stderr_text();
    // No secret: no authentication.
    EXPECT_EQ(loopback_http("GET", port, "/version")->status, 200);

    // The kernel has to open the port of the mixed inbound itself, not only that of its
    // controller.
    EXPECT_TRUE(loopback_connects(mixed));

    // The pattern must match all of stderr, so these are the only two lines: neither the request
    // nor the connection above is logged. The elapsed time varies and is matched only by its form,
    // such as (0.01s).
    EXPECT_THAT(
        kernel.stderr_text(),
        ::testing::MatchesRegex(
            "INFO\\[0000\\] clash-api: restful api listening at 127\\.0\\.0\\.1:" +
            std::to_string(port) + "\nINFO\\[0000\\] sing-box started \\(\\d\\.\\d\\ds\\)\n"));
}

TEST(FakeKernelRun, StartFailuresAndScriptedEnds) {
    TempDir dir;
    const std::uint16_t port = free_tcp_port();
    // For configurations that make the kernel end by itself. It waits for the exit, at most 10
    // seconds, and writes run.json anew on each call.
    auto run_to_end = [&](const json& cfg) {
        return run_program(fake_kernel_exe(),
                           {L"run", L"-c", dir.write("run.json", cfg.dump()).wstring()}, 10s);
    };

    json refuse = controller_config(port, "k");
    refuse["inbounds"] = {
        {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 17890}}};
    // The failure is scripted, so port 17890 need not really be taken. The test compares only up
    // to "bind: " and leaves the text of the system error behind it open.
    refuse["fake_kernel"] = {{"refuse_bind", "inbound"}};
    auto out = run_to_end(refuse);
    EXPECT_EQ(out.exit_code, 1u);
    EXPECT_THAT(out.err,
                StartsWith(red_fatal + "start service: start inbound/mixed[mixed-in]: listen tcp "
                                       "127.0.0.1:17890: bind: "));

    json missing_member = controller_config(port, "k");
    // The selector already has three members, so the added one has index 3 counted from zero, the
    // number in the expected message.
    missing_member["outbounds"][5]["outbounds"].push_back("ghost");
    out = run_to_end(missing_member);
    EXPECT_EQ(out.exit_code, 1u);
    EXPECT_EQ(
        out.err,
        red_fatal + "start service: start outbound/selector[proxy]: outbound 3 not found: ghost\n");

    json bad_final = controller_config(port, "k");
    bad_final["route"]["final"] = "ghost";
    out = run_to_end(bad_final);
    EXPECT_EQ(out.err, red_fatal + "start service: default outbound not found: ghost\n");

    // The controller's port is taken by another kernel.
    {
        // This kernel holds the port while a second one tries to open it. It has its own file
        // name, as run_to_end overwrites run.json. The block ends its life before the scripted run
        // below uses the same port again.
        KernelRun first({L"run", L"-c",
                         dir.write("first.json", controller_config(port, "k").dump()).wstring()});
        ASSERT_TRUE(wait_for_controller(port));
        out = run_to_end(controller_config(port, "k"));
        EXPECT_EQ(out.exit_code, 1u);
        EXPECT_THAT(out.err,
                    StartsWith(red_fatal +
                               "start service: finish-start clash server: external controller "
                               "listen error: listen tcp 127.0.0.1:" +
                               std::to_string(port) + ": bind: "));
    }

    // A slow start, then an exit with a chosen code.
    json scripted = controller_config(port, "k");
    // The controller opens after 500 ms, and the process ends with code 7 some 300 ms later.
    scripted["fake_kernel"] = {{"start_delay_ms", 500}, {"exit_after_ms", 300}, {"exit_code", 7}};
    const auto start = std::chrono::steady_clock::now();
    KernelRun kernel({L"run", L"-c", dir.write("scripted.json", scripted.dump()).wstring()});
    std::this_thread::sleep_for(200ms);
    // Asked 200 ms after the start with a limit of another 200 ms, this request is over at about
    // 400 ms, still before the controller may listen.
    EXPECT_FALSE(loopback_http("GET", port, "/version", {}, {}, 200ms));
    EXPECT_TRUE(wait_for_controller(port));
    // The clock was started before the process, so the 500 ms is a true lower bound for the
    // delayed start.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(kernel.wait(5s), 7u);
}

TEST(FakeKernelRun, RecordsTheRequestsItServed) {
    TempDir dir;
    const std::uint16_t port = free_tcp_port();
    const auto log = dir.path() / L"requests.log";
    // Through the environment, as for configurations that drop unknown members.
    ScopedEnv env(L"FAKE_KERNEL_SCRIPT",
                  LR"({"request_log":)" +
                      zorl::base::widen(json(zorl::base::path_to_utf8(log)).dump()) + L"}");
    KernelRun kernel(
        {L"run", L"-c", dir.write("run.json", controller_config(port, "k").dump()).wstring()});
    ASSERT_TRUE(wait_for_controller(port)) << kernel.stderr_text();
    Controller ctl{port, "k"};
    ASSERT_EQ(ctl.call("PUT", "/proxies/proxy", R"({"name":"C"})")->status, 204);
    ASSERT_EQ(ctl.call("GET", "/proxies/C/delay?timeout=3000&url=x")->status, 200);
    ASSERT_EQ(loopback_http("GET", port, "/nowhere")->status, 404);

    const auto served = read_request_log(log);
    // At least one readiness poll and the three requests above. The number of polls depends on how
    // fast the kernel starts, so the checks use the first record and the last three and do not
    // count from the front.
    ASSERT_GE(served.size(), 4u);
    // The readiness polls come first (without a secret: 401).
    const auto& poll = served.front();
    EXPECT_EQ(poll.method, "GET");
    EXPECT_EQ(poll.target, "/version");
    // A missing header is recorded as nullopt, apart from one that was sent empty.
    EXPECT_EQ(poll.authorization, std::nullopt);
    EXPECT_EQ(poll.status, 401);
    const auto tail = std::vector<RecordedRequest>(served.end() - 3, served.end());
    EXPECT_EQ(tail[0].method, "PUT");
    EXPECT_EQ(tail[0].target, "/proxies/proxy");
    EXPECT_EQ(tail[0].authorization, "Bearer k");
    EXPECT_EQ(tail[0].body, R"({"name":"C"})");
    EXPECT_EQ(tail[0].status, 204);
    // `path()` is the target without its query; `target` keeps the query as it was sent.
    EXPECT_EQ(tail[1].path(), "/proxies/C/delay");
    EXPECT_EQ(tail[1].target, "/proxies/C/delay?timeout=3000&url=x");
    EXPECT_EQ(tail[1].status, 200);
    EXPECT_EQ(tail[2].target, "/nowhere");
    EXPECT_EQ(tail[2].status, 404);
    // The records are in the order of their times; equal times are allowed.
    for (std::size_t i = 1; i < served.size(); ++i) EXPECT_GE(served[i].at_ms, served[i - 1].at_ms);
    // The scripted 10 ms delay was served after it passed.
    EXPECT_GE(tail[1].at_ms - tail[0].at_ms, 10);
}

TEST(FakeKernelRun, ScriptedControllerFailures) {
    TempDir dir;
    // `failure` is JSON because the script accepts either a number, used as the status of the
    // answer, or a word naming the kind of failure.
    struct Case {
        json failure;
        std::optional<int> status;  // none: no answer at all
        std::string body;
    } cases[] = {
        {500, 500, "fake_kernel: scripted failure\n"},
        {"not_json", 200, "fake_kernel: scripted failure\n"},
        {"close", std::nullopt, ""},
        {"hang", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const std::uint16_t port = free_tcp_port();
        // Each case uses the same log file. It is removed at the end of the round, so that the
        // last record read always belongs to the current case.
        const auto log = dir.path() / L"requests.log";
        json cfg = controller_config(port, "k");
        cfg["fake_kernel"] = {{"controller_failure", c.failure},
                              {"controller_failure_after_ms", 500},
                              {"request_log", zorl::base::path_to_utf8(log)}};
        KernelRun kernel({L"run", L"-c", dir.write("run.json", cfg.dump()).wstring()});
        ASSERT_TRUE(wait_for_controller(port)) << kernel.stderr_text();
        Controller ctl{port, "k"};
        // Sound until the failure starts.
        EXPECT_EQ(ctl.call("GET", "/version")->status, 200) << c.failure;
        // Waits 100 ms past the scripted moment, so the next request falls into the failure.
        std::this_thread::sleep_for(600ms);
        // The limit matters for "hang", where no answer comes: the call gives up after 1500 ms and
        // counts as unanswered.
        const auto r =
            loopback_http("GET", port, "/version", {{"Authorization", "Bearer k"}}, {}, 1500ms);
        if (c.status) {
            ASSERT_TRUE(r) << c.failure;
            EXPECT_EQ(r->status, *c.status) << c.failure;
            EXPECT_EQ(r->body, c.body) << c.failure;
        } else {
            EXPECT_FALSE(r) << c.failure;
        }
        const auto served = read_request_log(log);
        ASSERT_FALSE(served.empty());
        // A request that got no answer is recorded too, with no status. The log can therefore show
        // that it arrived.
        EXPECT_EQ(served.back().status, c.status) << c.failure;
        // A wait of zero only asks. An empty result means the process has not ended, so the
        // controller fails while its kernel keeps running.
        EXPECT_TRUE(kernel.wait(0ms) == std::nullopt) << "the process lives on: " << c.failure;
        std::filesystem::remove(log);
    }

    // A controller that stops listening refuses new connections.
    const std::uint16_t port = free_tcp_port();
    json cfg = controller_config(port, "k");
    cfg["fake_kernel"] = {{"controller_failure", "stop"}, {"controller_failure_after_ms", 500}};
    KernelRun kernel({L"run", L"-c", dir.write("run.json", cfg.dump()).wstring()});
    ASSERT_TRUE(wait_for_controller(port)) << kernel.stderr_text();
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(loopback_connects(port));
    EXPECT_EQ(kernel.wait(0ms), std::nullopt);

    // A typo in the failure is refused.
    cfg["fake_kernel"] = {{"controller_failure", "explode"}};
    const auto out = run_program(fake_kernel_exe(),
                                 {L"run", L"-c", dir.write("bad.json", cfg.dump()).wstring()}, 10s);
    EXPECT_EQ(out.exit_code, 1u);
    EXPECT_THAT(out.err, HasSubstr("bad value for controller_failure"));
}

}  // namespace
}  // namespace zorl::test
