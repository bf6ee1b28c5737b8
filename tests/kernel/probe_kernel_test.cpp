// The probe kernel's configuration and its end.
#include "src/kernel/probe_kernel.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "src/core/store_file.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/log_capture.hpp"

namespace zorl_cli {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using zorl::test::TempDir;

// Malformed text throws, so a slip in a table fails the test instead of passing as an empty
// profile.
json parse(std::string_view text) { return json::parse(text); }

TEST(ProbeConfig, BuildsTheProbeDocumentFromAFewMembersOfTheProfile) {
    // Profile text → the probe document as written (members in ascending order).
    struct Case {
        const char* name;
        std::string profile;
        std::string probe;
    } cases[] = {
        {"final is the first outbound that is not direct; groups are copied whole",
         R"({"outbounds":[{"type":"direct","tag":"D"},{"type":"vless","tag":"A","server":"a.example"},
             {"type":"selector","tag":"S","outbounds":["A","D"]}],
             "inbounds":[{"type":"tun","tag":"t"}],"log":{"level":"debug"},
             "experimental":{"cache_file":{"enabled":true}},"ntp":{"enabled":true}})",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:40002","secret":"s"}},)"
         R"("inbounds":[{"listen":"127.0.0.1","listen_port":40001,"tag":"probe-in","type":"mixed"}],)"
         R"("log":{"level":"warn","timestamp":true},)"
         R"("outbounds":[{"tag":"D","type":"direct"},{"server":"a.example","tag":"A","type":"vless"},)"
         R"({"outbounds":["A","D"],"tag":"S","type":"selector"}],"route":{"final":"A"}})"},
        {"only a direct outbound: it is the final",
         R"({"outbounds":[{"type":"direct","tag":"D"}]})",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:40002","secret":"s"}},)"
         R"("inbounds":[{"listen":"127.0.0.1","listen_port":40001,"tag":"probe-in","type":"mixed"}],)"
         R"("log":{"level":"warn","timestamp":true},"outbounds":[{"tag":"D","type":"direct"}],)"
         R"("route":{"final":"D"}})"},
        {"outbounds without a text tag or not objects are passed over; an untyped one qualifies",
         R"({"outbounds":[7,{"type":"vless","tag":1},{"type":"direct","tag":"D"},{"tag":"N"}]})",
         R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:40002","secret":"s"}},)"
         R"("inbounds":[{"listen":"127.0.0.1","listen_port":40001,"tag":"probe-in","type":"mixed"}],)"
         R"("log":{"level":"warn","timestamp":true},)"
         R"("outbounds":[7,{"tag":1,"type":"vless"},{"tag":"D","type":"direct"},{"tag":"N"}],)"
         R"("route":{"final":"N"}})"},
    };
    for (const auto& c : cases) {
        const json profile = parse(c.profile);
        // 40001 becomes the port of the single inbound and 40002 that of the controller. The
        // profile's own inbounds, log, experimental and ntp members do not reach the result.
        const auto probe = probe_kernel::build_config(profile, 40001, 40002, "s");
        ASSERT_TRUE(probe) << c.name << ": " << probe.error();
        // dump() gives compact text with sorted keys, so "type" before "tag" in a profile comes
        // out as "tag" before "type". Array order is kept, and with it the order of the outbounds.
        EXPECT_EQ(probe->dump(), c.probe) << c.name;
        // Parsed afresh for the comparison, which shows that the outbounds were copied out of the
        // profile and not moved.
        EXPECT_EQ(profile, parse(c.profile)) << c.name << ": the profile is not changed";
    }
}

// Each row adds members to a one-node profile and compares the whole route and dns of the probe,
// so a rule that slipped through would fail the comparison. The final is A in each row, also where
// the route is a mere string.
TEST(ProbeConfig, TakesOnlyTheResolverFromTheRouteAndServersAndFinalFromDns) {
    struct Case {
        const char* name;
        std::string extra;  // members added to a profile with one node A
        json route;
        json dns;  // null: no dns in the probe
    } cases[] = {
        {"route rules and rule sets are left out",
         R"("route":{"rules":[{"outbound":"A"}],"rule_set":[{"tag":"r"}],"final":"A",
             "default_domain_resolver":{"server":"local","strategy":"ipv4_only"}})",
         {{"final", "A"},
          {"default_domain_resolver", {{"server", "local"}, {"strategy", "ipv4_only"}}}},
         nullptr},
        {"servers and final kept, rules and the rest dropped",
         R"("dns":{"servers":[{"tag":"local","type":"local"}],"rules":[{"outbound":"any","server":"local"}],
             "final":"local","strategy":"prefer_ipv4"})",
         {{"final", "A"}},
         {{"servers", {{{"tag", "local"}, {"type", "local"}}}}, {"final", "local"}}},
        {"a dns with neither",
         R"("dns":{"rules":[],"strategy":"ipv4_only"})",
         {{"final", "A"}},
         nullptr},
        {"a dns that is not an object", R"("dns":["x"],"route":"odd")", {{"final", "A"}}, nullptr},
        {"servers of any kind are copied as they are",
         R"("dns":{"servers":null})",
         {{"final", "A"}},
         {{"servers", nullptr}}},
    };
    for (const auto& c : cases) {
        // The fixed part ends in a comma, so extra must hold at least one member; an empty one
        // would make the text invalid JSON.
        const json profile =
            parse(R"({"outbounds":[{"type":"trojan","tag":"A"}],)" + c.extra + "}");
        const auto probe = probe_kernel::build_config(profile, 1, 2, "s");
        ASSERT_TRUE(probe) << c.name;
        EXPECT_EQ((*probe)["route"], c.route) << c.name;
        // A null row means that the key itself must be absent. The last row is different: its dns
        // is an object whose "servers" is null, so it takes the other branch.
        if (c.dns.is_null()) {
            EXPECT_FALSE(probe->contains("dns")) << c.name;
        } else {
            EXPECT_EQ((*probe)["dns"], c.dns) << c.name;
        }
    }
}

// A missing, empty or non-array "outbounds" gives the first message; a filled array without a
// usable tag gives the second. In the fourth row the tagged direct outbound in second place does
// not help, although a direct outbound that stands alone is accepted as the final in the first
// test.
TEST(ProbeConfig, RefusesProfilesWithoutUsableOutbounds) {
    struct Case {
        std::string profile;
        std::string error;
    } cases[] = {
        {R"({})", "配置里没有 outbounds"},
        {R"({"outbounds":{}})", "配置里没有 outbounds"},
        {R"({"outbounds":[]})", "配置里没有 outbounds"},
        {R"({"outbounds":[{"type":"vless"},{"type":"direct","tag":"D"}]})",
         "outbounds 里没有可用的 tag"},
        {R"({"outbounds":["A"]})", "outbounds 里没有可用的 tag"},
    };
    for (const auto& c : cases) {
        const auto probe = probe_kernel::build_config(parse(c.profile), 1, 2, "s");
        ASSERT_FALSE(probe) << c.profile;
        EXPECT_EQ(probe.error(), c.error) << c.profile;
    }
}

// Starts the stand-in kernel as the delay test starts a probe: "run -c FILE", no window,
// standard streams discarded.
ProbeKernel start_probe(const std::filesystem::path& config, std::uint16_t control_port,
                        const std::string& secret) {
    namespace process = zorl::base::process;
    // One handle, opened for reading and writing, serves as all three standard streams. It stays
    // open until this function returns, so it is valid throughout the start.
    const zorl::base::FileHandle nul = process::open_null_device(GENERIC_READ | GENERIC_WRITE);
    const auto exe = zorl::test::fake_kernel_exe();
    // Both paths are quoted, since a temporary directory may have spaces in its name and would
    // otherwise split into several arguments.
    std::wstring line = process::quote_argument(exe.wstring()) + L" run -c " +
                        process::quote_argument(config.wstring());
    auto started = process::start(exe.wstring(), std::move(line), CREATE_NO_WINDOW,
                                  {nul.get(), nul.get(), nul.get()});
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failed start the next line goes on with an empty
    // ChildProcess.
    EXPECT_TRUE(started);
    process::ChildProcess kernel = std::move(started).value_or(process::ChildProcess{});
    return ProbeKernel(std::move(kernel), config, "127.0.0.1:" + std::to_string(control_port),
                       secret);
}

// A handle that sees the probe's process end (the probe's own handle is closed by drop).
zorl::base::Handle watch(const ProbeKernel& probe) {
    // Stays null if the duplication fails. The rights asked for allow waiting and basic queries
    // but not termination, which the end-wait test below depends on.
    HANDLE h = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), probe.process(), ::GetCurrentProcess(), &h,
                      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
    return zorl::base::Handle(h);
}

TEST(ProbeKernel, TheKernelAcceptsAndRunsTheProbeAndItsEndLeavesNothing) {
    TempDir dir;
    // The rule and the selector as final are there to be left behind: build_config picks the first
    // outbound that is not direct, here "节点 A". Its fake_delay of 25 comes back in the delay
    // request further down.
    const json profile = parse(
        R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"vless","tag":"节点 A","fake_delay":25},
             {"type":"selector","tag":"proxy","outbounds":["节点 A","direct"]}],
            "route":{"final":"proxy","rules":[{"outbound":"direct","domain":["lan"]}]},
            "dns":{"servers":[{"tag":"local","type":"local"}],"final":"local"}})");
    const std::uint16_t mixed = zorl::test::free_tcp_port();
    const std::uint16_t control = zorl::test::free_tcp_port();
    const std::string secret = "0123456789abcdef0123456789abcdef";
    const auto doc = probe_kernel::build_config(profile, mixed, control, secret);
    ASSERT_TRUE(doc) << doc.error();
    const auto file = dir.path() / L"probe-0011223344556677.json";
    ASSERT_TRUE(store::write_json(file, *doc));

    // The kernel's own check accepts it.
    const auto checked =
        zorl::test::run_program(zorl::test::fake_kernel_exe(), {L"check", L"-c", file.wstring()});
    // The check runs on the very file the probe is started with, so a refusal shows up here with
    // its text instead of as a controller that never answers.
    EXPECT_EQ(checked.exit_code, 0u) << checked.err;
    EXPECT_EQ(checked.err, "");

    zorl::base::Handle watcher;
    {
        ProbeKernel probe = start_probe(file, control, secret);
        ASSERT_NE(probe.process(), nullptr);
        watcher = watch(probe);
        EXPECT_EQ(probe.controller_addr(), "127.0.0.1:" + std::to_string(control));
        // The process exists before its controller listens, so the requests have to wait for it.
        ASSERT_TRUE(zorl::test::wait_for_controller(control));

        const auto authed = zorl::test::loopback_http("GET", control, "/version",
                                                      {{"Authorization", "Bearer " + secret}});
        ASSERT_TRUE(authed);
        EXPECT_EQ(authed->status, 200);
        // The same request without the header is refused, which shows that the secret from the
        // probe document is in force.
        EXPECT_EQ(zorl::test::loopback_http("GET", control, "/version")->status, 401);
        // Every node of the profile can be measured through the probe.
        const auto delay = zorl::test::loopback_http(
            "GET", control, "/proxies/%E8%8A%82%E7%82%B9%20A/delay?timeout=3000",
            {{"Authorization", "Bearer " + secret}});
        // The path holds the tag "节点 A" percent-encoded as UTF-8, with %20 for the space. The
        // value 25 is its fake_delay, so the node's members came through build_config unchanged.
        EXPECT_EQ(delay->body, "{\"delay\":25}\n");
        EXPECT_TRUE(zorl::test::loopback_connects(mixed));

        probe_kernel::drop(probe);
        EXPECT_EQ(probe.process(), nullptr);
        // A wait of 0 ms only asks for the state, so the process must already have ended when drop
        // returned. The watcher is needed because the probe's own handle is gone by now.
        EXPECT_EQ(::WaitForSingleObject(watcher.get(), 0), WAIT_OBJECT_0);
        EXPECT_FALSE(std::filesystem::exists(file));
        // Ending again (here: at the end of the scope) is harmless.
        probe.drop();
    }
    // Checked after the destructor has run as well: neither the configuration nor any other file
    // is left.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ProbeKernel, EndingAProbeThatExitedByItselfOrWithoutAFile) {
    TempDir dir;
    const std::uint16_t control = zorl::test::free_tcp_port();
    // The kernel refuses the configuration and exits at once.
    const auto file = dir.write("probe-1.json", R"({"fake_kernel":{"check_error":"boom"}})");
    // Declared outside the blocks because it is read again after the second probe has been
    // destroyed.
    zorl::base::Handle watcher;
    {
        ProbeKernel probe = start_probe(file, control, "s");
        watcher = watch(probe);
        // Waits until the kernel has exited, so that drop meets a finished process and not one it
        // has to end.
        ASSERT_EQ(::WaitForSingleObject(probe.process(), 10000), WAIT_OBJECT_0);
        DWORD code = 0;
        ::GetExitCodeProcess(probe.process(), &code);
        EXPECT_EQ(code, 1u);
        probe.drop();
        // The file is removed even though there was no process left to end.
        EXPECT_FALSE(std::filesystem::exists(file));
    }

    // The destructor ends a running probe; a file that is already gone is no error, and a
    // moved-from handle ends nothing.
    const auto run =
        dir.write("probe-2.json",
                  probe_kernel::build_config(parse(R"({"outbounds":[{"type":"vless","tag":"A"}]})"),
                                             zorl::test::free_tcp_port(), control, "s")
                      ->dump());
    {
        ProbeKernel first = start_probe(run, control, "s");
        watcher = watch(first);
        ASSERT_TRUE(zorl::test::wait_for_controller(control));
        // Removed only after the controller answers, when the kernel has already read its
        // configuration.
        std::filesystem::remove(run);
        ProbeKernel second = std::move(first);
        // Ownership has moved to second. Both are destroyed at the end of the block, second first,
        // and only second has a process to end.
        EXPECT_EQ(first.process(), nullptr);
        // Still running after the move, so the end seen below the block comes from the destructor.
        EXPECT_EQ(::WaitForSingleObject(watcher.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    // Again no waiting: the destructor itself must have waited for the process to end.
    EXPECT_EQ(::WaitForSingleObject(watcher.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ProbeKernel, AProcessThatCannotBeEndedIsWaitedForOnlyUpToTheEndWait) {
    namespace process = zorl::base::process;
    zorl::test::LogCapture logs;
    TempDir dir;
    const std::uint16_t control = zorl::test::free_tcp_port();
    const auto file =
        dir.write("probe-3.json",
                  probe_kernel::build_config(parse(R"({"outbounds":[{"type":"vless","tag":"A"}]})"),
                                             zorl::test::free_tcp_port(), control, "s")
                      ->dump());
    // Keeps the handle with full rights, so the test can still end the process after the limited
    // probe has given up.
    ProbeKernel real = start_probe(file, control, "s");
    ASSERT_TRUE(zorl::test::wait_for_controller(control));
    // The probe gets a handle that may wait for the process but not terminate it.
    zorl::base::Handle limited = watch(real);
    const DWORD pid = ::GetProcessId(real.process());
    {
        // Refers to the same process and the same file as real, but through the limited handle and
        // with an end wait of 300 ms.
        ProbeKernel probe(process::ChildProcess(std::move(limited), zorl::base::Handle(), pid),
                          file, "127.0.0.1:" + std::to_string(control), "s", 300ms);
        const auto before = std::chrono::steady_clock::now();
        probe.drop();
        // The wait should take about 300 ms; 5 s leaves room for a slow machine and still catches
        // a wait without a limit.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
        EXPECT_EQ(probe.process(), nullptr);
        // Giving up on the process does not stop the clean-up: the handle is released and the file
        // deleted all the same.
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    // Confirms that the process outlived drop, so the case really was one of giving up and not of
    // a late end.
    EXPECT_EQ(::WaitForSingleObject(real.process(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Exactly one record is expected, at error level, and it names the pid so that the surviving
    // process can be found.
    EXPECT_THAT(logs.records_of("zorl_cli_lib::probe_kernel"),
                ::testing::ElementsAre(zorl::test::CapturedRecord{
                    zorl::base::log::Level::error, "zorl_cli_lib::probe_kernel",
                    "探测内核 pid=" + std::to_string(pid) + " 在 300 毫秒内没有结束，不再等它"}));
    // This handle may terminate, so the kernel does not outlive the test. The file is already gone
    // here, which is no error.
    real.drop();
}

}  // namespace
}  // namespace zorl_cli
