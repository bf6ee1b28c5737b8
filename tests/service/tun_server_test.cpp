// The TUN server on real processes: the stand-in kernel staged from a test install folder,
// the session record, the files, the status reply, the roll-back, the client watchdog and
// the reap of a kernel an earlier run left behind.
#include "src/service/tun_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <winsock2.h>

#include <atomic>
#include <thread>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/socket.hpp"
#include "src/service/proc.hpp"
#include "tests/service/fake_network.hpp"
#include "tests/service/log_lines.hpp"
#include "tests/service/service_identity.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_service {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using zorl_tun::TunErrorCode;
namespace fs = std::filesystem;

// The adapter name is one the server must replace, and there is no controller section, so whatever
// controller appears in the written file was put there by the server.
constexpr const char* tunnel_config = R"({
  "inbounds": [{"type": "tun", "tag": "tun-in", "address": "172.19.0.1/30",
                "interface_name": "from-the-client"}],
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "log": {"level": "warn"}
})";

// The descriptors the data folders are created with, as Windows keeps them (wine keeps none).
std::expected<acl::Descriptor, DWORD> stored_descriptor(const fs::path& folder) {
    // Decides by the folder's last name: logs and state are readable by users, and any other
    // folder, the data root included, is for administrators. The handle parameter is unnamed
    // because it is not needed.
    const auto name = folder.filename().wstring();
    return acl::descriptor_from_sddl(
        name == L"logs" || name == L"state" ? acl::readable_by_users : acl::administrators_only);
}

// A server over a test install folder (the stand-in runtime) and an empty data folder.
struct Server {
    // Declared first and so destroyed last, after this struct has dropped its reference to the
    // server that works inside the folder.
    zorl::test::TempDir tmp;
    fs::path install = tmp.path() / L"Program Files" / L"zorl-cli";
    fs::path data = tmp.path() / L"ProgramData" / L"zorl-cli";
    std::shared_ptr<TunServer> server;

    // Takes the options by value and fills in a port allocator and a descriptor reader where the
    // test gave none. The two folders are always overwritten, so a test cannot point the server
    // elsewhere through them.
    explicit Server(TunServerOptions options = {}) {
        zorl::test::use_service_identity();
        fs::create_directories(install / L"runtime");
        // Creates the parent only; the data folder itself is left for the code under test to make.
        fs::create_directories(data.parent_path());
        fs::copy_file(zorl::test::kernel_file(), install / L"runtime" / L"sing-box.exe");
        fs::copy_file(zorl::test::driver_file(), install / L"runtime" / L"wintun.dll");
        options.data_dir = data;
        options.install_dir = install;
        // The default asks for any free port and not for server::loopback_port(), which can refuse
        // what the system hands out and would make unrelated tests fail.
        if (!options.allocate_port)
            options.allocate_port = [] { return std::uint16_t{zorl::test::free_tcp_port()}; };
        if (!options.read_descriptor) options.read_descriptor = stored_descriptor;
        // The log goes to the same folder that log() reads, which is how the tests see the
        // server's messages. The server is held by a shared_ptr.
        server = std::make_shared<TunServer>(svclog::open_in(data / L"logs", false), options);
    }
    ~Server() { server::stop_tun(*server); }

    fs::path active() const { return data / L"tun" / L"active.json"; }
    fs::path pid_record() const { return data / L"tun" / L"sing-box.pid"; }
    // Reads the files again at each call, so the result holds what was logged up to that moment.
    std::vector<std::string> log() const { return zorl::test::log_lines(data / L"logs"); }
    // Calls the start directly and sets up no client watch; tests that want one call watch_client
    // themselves. That is why the default client id needs no process behind it.
    zorl_tun::Response start(std::string_view config = tunnel_config, std::uint32_t client = 4242) {
        return server::start_tun(*server, config, client);
    }
    // Goes through the protocol's own writer, so comparing the text also checks key order and
    // which fields are null.
    std::string status_json() {
        return zorl_tun::protocol::status_result(server::status(*server)).dump();
    }
};

// For starts that must succeed: a refusal is reported with the server's message. Tests that expect
// a refusal look at the response directly.
zorl_tun::StartReply start_reply(const zorl_tun::Response& r) {
    EXPECT_TRUE(r.ok) << r.message.value_or("");
    return *zorl_tun::protocol::read_start_result(r.result.value_or(nullptr));
}

TEST(TunServer, StartRunsTheKernelRecordsItAndStatusReportsIt) {
    Server s;
    const auto response = s.start();
    const auto reply = start_reply(response);
    // The reply's keys in ascending order; the secret is 48 lower-case hex digits.
    const auto& result = *response.result;
    // Compares the whole text, so an extra or missing key fails too. Doubled braces are fmt's
    // escape for literal ones.
    EXPECT_EQ(result.dump(),
              fmt::format(R"({{"clash_api":{{"addr":"{}","secret":"{}"}},"pid":{},"since":"{}"}})",
                          reply.clash_api.addr, reply.clash_api.secret, reply.pid, reply.since));
    // 48 hex digits stand for 24 bytes. The second check finds no character outside the lower-case
    // hex set.
    EXPECT_EQ(reply.clash_api.secret.size(), 48u);
    EXPECT_EQ(reply.clash_api.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    // 20 characters is a UTC time in whole seconds, as in 2000-01-01T00:00:00Z: 10 for the date, 1
    // for the T, 8 for the time and 1 for the Z. A fraction or a numeric offset would change the
    // length.
    EXPECT_EQ(reply.since.size(), 20u);
    EXPECT_TRUE(reply.since.ends_with("Z"));
    EXPECT_TRUE(zorl::base::parse_rfc3339(reply.since));

    // The configuration as the kernel runs it: the adapter name and the controller forced.
    const auto active = nlohmann::json::parse(*zorl::base::read_file(s.active()));
    // The client's configuration asked for "from-the-client", so this shows that the name was
    // replaced and not merely kept.
    EXPECT_EQ(active["inbounds"][0]["interface_name"], "zorl-cli-tun");
    EXPECT_EQ(active["experimental"]["clash_api"]["external_controller"], reply.clash_api.addr);
    // Parsing and dumping again with an indent of 2 gives the same bytes, so the file is exactly
    // one such dump with nothing before or after it.
    EXPECT_EQ(*zorl::base::read_file(s.active()), active.dump(2));
    // The pid record names this very process.
    const auto record = *zorl::base::read_file(s.pid_record());
    // Opened while the kernel runs and held across the second start: an open handle still reports
    // the end of the process after its id has been given up.
    zorl::test::Opened kernel(reply.pid, "sing-box.exe");
    ASSERT_TRUE(kernel.valid());
    const auto id = zorl::base::process::identity(kernel.get());
    ASSERT_TRUE(id);
    // Three lines, each ended by a newline: id, creation time, image path. The creation time lets
    // a later run tell this process from another that received the same id.
    EXPECT_EQ(record, fmt::format("{}\n{}\n{}\n", reply.pid, id->creation_time, id->image_path));

    EXPECT_EQ(
        s.status_json(),
        fmt::format(
            R"({{"clash_api":{{"addr":"{}","secret":"{}"}},"last_error":null,"pid":{},"running":true,"since":"{}"}})",
            reply.clash_api.addr, reply.clash_api.secret, reply.pid, reply.since));

    // A second start stops the first kernel and answers with a new secret.
    const auto second = start_reply(s.start());
    // A secret kept from the first session would still open the new controller to whoever knew the
    // old one.
    EXPECT_NE(second.clash_api.secret, reply.clash_api.secret);
    EXPECT_TRUE(kernel.ends_within(5'000));
    EXPECT_THAT(
        s.log(),
        Contains(HasSubstr(fmt::format("[info] sing-box pid={} 已停止（退出码 ", reply.pid))));

    // Stop answers ok with a null result, ends the kernel and removes both files.
    zorl::test::Opened second_kernel(second.pid, "sing-box.exe");
    // Goes through dispatch and not stop_tun, so the reply a client would get is checked along
    // with the effect.
    const auto stopped = server::dispatch(*s.server, zorl_tun::Request::stop(), 4242);
    EXPECT_EQ(zorl_tun::protocol::write_response(stopped.reply), R"({"ok":true,"result":null})");
    // The started flag is for requests that began a tunnel; a stop must leave it unset.
    EXPECT_FALSE(stopped.started);
    EXPECT_TRUE(second_kernel.ends_within(5'000));
    EXPECT_FALSE(fs::exists(s.active()));
    EXPECT_FALSE(fs::exists(s.pid_record()));
    // A requested stop is no failure, so last_error stays null along with the session's fields.
    EXPECT_EQ(s.status_json(),
              R"({"clash_api":null,"last_error":null,"pid":null,"running":false,"since":null})");
}

// Session files that the start cannot remove before it writes its own (a reader holds them open
// and lets nobody delete them), each longer than what the start writes: both are rewritten
// whole, neither keeps the tail of its old text.
TEST(TunServer, LongerLeftoverSessionFilesAreRewrittenWhole) {
    Server s;
    fs::create_directories(s.data / L"tun");
    // 64 KiB of padding makes this far longer than the new configuration, so a write that did not
    // cut the file would leave a visible tail.
    const std::string old_config =
        R"({"log":{"level":"debug"},"padding":")" + std::string(64 * 1024, 'x') + "\"}\n";
    // The record has the usual three lines, with the largest 32-bit id and the largest 64-bit
    // time; the path of over 4096 characters makes it longer than the new record.
    const std::string old_record =
        "4294967295\n18446744073709551615\nC:\\" + std::string(4096, 'y') + "\\sing-box.exe\n";
    // Holds the handles open for the whole start; clearing the vector closes them.
    std::vector<zorl::base::FileHandle> readers;
    for (const auto& [path, text] :
         {std::pair{s.active(), old_config}, std::pair{s.pid_record(), old_record}}) {
        ASSERT_TRUE(zorl::base::replace_file(path, text, path.filename().wstring() + L".tmp",
                                             zorl::base::TempOpen::create_or_truncate));
        // Sharing reads and writes but not deletion makes Windows refuse to delete or replace the
        // file while still letting it be opened for writing. The start is thus forced to write
        // into the existing file.
        readers.emplace_back(::CreateFileW(path.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(readers.back().valid()) << ::GetLastError();
    }

    const auto response = s.start();
    // Closed only after the start has returned, so both files were locked against deletion all the
    // way through it.
    readers.clear();
    // Stops here on a refusal, before start_reply takes the result apart.
    ASSERT_TRUE(response.ok) << response.message.value_or("");
    const auto reply = start_reply(response);
    // The leftovers were still there when the start wrote its own.
    for (const auto& path : {s.active(), s.pid_record()})
        EXPECT_THAT(s.log(), Contains(HasSubstr(fmt::format("[warn] 删除 {} 失败",
                                                            zorl::base::path_to_utf8(path)))));

    const std::string config = zorl::base::read_file(s.active()).value_or("<unreadable>");
    // Parses without exceptions. A tail of the old text after the new object would make the whole
    // text invalid and give a discarded value; the message then prints up to 200 bytes from each
    // end, where such a tail would show.
    const auto parsed = nlohmann::json::parse(config, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded())
        << config.substr(0, 200) << " … "
        << config.substr(config.size() - std::min<std::size_t>(config.size(), 200));
    // Valid JSON could still be followed by leftover blanks, such as the old file's final newline;
    // comparing the exact bytes rules that out.
    EXPECT_EQ(config, parsed.dump(2));
    EXPECT_EQ(parsed["experimental"]["clash_api"]["external_controller"], reply.clash_api.addr);
    zorl::test::Opened kernel(reply.pid, "sing-box.exe");
    ASSERT_TRUE(kernel.valid());
    const auto id = zorl::base::process::identity(kernel.get());
    ASSERT_TRUE(id);
    // The record has no syntax that would give away a leftover tail, so it is compared in full
    // with what this kernel must have produced.
    EXPECT_EQ(zorl::base::read_file(s.pid_record()).value_or("<unreadable>"),
              fmt::format("{}\n{}\n{}\n", reply.pid, id->creation_time, id->image_path));
}

TEST(TunServer, FailedStartsAreAnsweredRecordedAndLeaveNoFiles) {
    struct Case {
        std::string name;
        std::string script;  // the stand-in kernel's script
        std::string config;
        TunErrorCode code;
        // Matched as a prefix, because the server may add details of its own, such as what the
        // kernel printed.
        std::string message;  // the start of the message
    };
    const Case cases[] = {
        {"the kernel refuses the configuration", R"({"check_error":"bad dns"})", tunnel_config,
         TunErrorCode::tun_start_failed, "配置校验没过："},
        {"the kernel exits before its controller answers", R"({"refuse_bind":"controller"})",
         tunnel_config, TunErrorCode::tun_start_failed, "运行时在内核就绪前退出（退出码 1）"},
        {"an exclusion covers the TUN address", "{}",
         R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"],"route_exclude_address":["fc00::/7","172.16.0.0/12"]}]})",
         TunErrorCode::config_forbidden,
         "排除网段 172.16.0.0/12 覆盖了 TUN 地址 172.19.0.1/30：TUN 自己的流量会绕开隧道"},
        {"validation refuses", "{}", R"({"inbounds":[]})", TunErrorCode::config_invalid,
         "配置没有入站"},
    };
    for (const Case& c : cases) {
        Server s;
        // Set before the start because a child process gets its environment when it is created;
        // restored at the end of each round, so one case cannot affect the next.
        zorl::test::ScopedEnv script(L"FAKE_KERNEL_SCRIPT", zorl::base::widen(c.script));
        const auto reply = s.start(c.config);
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_EQ(reply.code, std::string(zorl_tun::to_text(c.code))) << c.name;
        EXPECT_THAT(reply.message.value_or(""), testing::StartsWith(c.message)) << c.name;
        EXPECT_FALSE(reply.result) << c.name;
        EXPECT_FALSE(fs::exists(s.active())) << c.name;
        EXPECT_FALSE(fs::exists(s.pid_record())) << c.name;
        const auto status = server::status(*s.server);
        EXPECT_FALSE(status.running) << c.name;
        // An ASSERT, since the next two lines dereference the value.
        ASSERT_TRUE(status.last_error) << c.name;
        EXPECT_EQ(status.last_error->code, c.code) << c.name;
        // The status must repeat the text the client was given, so that somebody asking later sees
        // the same reason.
        EXPECT_EQ(status.last_error->message, reply.message) << c.name;
    }

    // A later successful start clears the last error.
    Server s;
    {
        // The inner block limits the script to the failing start; the next kernel runs with the
        // environment as it was before.
        zorl::test::ScopedEnv script(L"FAKE_KERNEL_SCRIPT", L"{\"check_error\":\"x\"}");
        EXPECT_FALSE(s.start().ok);
    }
    // The returned value is not needed here: the check inside start_reply is what matters.
    start_reply(s.start());
    EXPECT_FALSE(server::status(*s.server).last_error);
}

TEST(TunServer, AStartThatFailsAfterStoppingTheOldTunnelLeavesNoneRunning) {
    Server s;
    const auto first = start_reply(s.start());
    zorl::test::Opened kernel(first.pid, "sing-box.exe");
    // Set after the first start, so the kernel already running is unaffected and just the second
    // start meets the bad check.
    zorl::test::ScopedEnv script(L"FAKE_KERNEL_SCRIPT", L"{\"check_error\":\"bad\"}");
    EXPECT_FALSE(s.start().ok);
    // The old tunnel is stopped before the new configuration is found bad, and it is not brought
    // back. A client must therefore treat a refused restart as having no tunnel.
    EXPECT_TRUE(kernel.ends_within(5'000));
    const auto status = server::status(*s.server);
    EXPECT_FALSE(status.running);
    EXPECT_TRUE(status.last_error);
}

// Step 2 before anything else: a data folder that fails its check (here it has become a user's)
// refuses the start before the runtime is staged or the running tunnel is touched.
TEST(TunServer, AStartOnDataFoldersThatFailTheirCheckIsRefusedAndTouchesNothing) {
    // The switch is shared with the callback, which the server keeps in its options, so the test
    // can change the folder's owner between starts.
    auto users = std::make_shared<std::atomic<bool>>(false);
    TunServerOptions options;
    // Changes the answer for the data root alone. The owner in this descriptor is the Users group
    // (O:BU), while its entries still grant access just to SYSTEM and Administrators, so ownership
    // is the one thing wrong.
    options.read_descriptor = [users](HANDLE, const fs::path& folder) {
        if (*users && folder.filename() == L"zorl-cli")
            return acl::descriptor_from_sddl(L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
        return stored_descriptor(folder);
    };
    // Built while the switch is off, so the folders look compliant until the first start.
    Server s(options);
    // The refusal names the folder and what an administrator does about it.
    const std::string message = fmt::format(
        "数据目录权限不合规：数据目录的所有者不是 SYSTEM/Administrators，拒绝使用：{} "
        "属于另一个账户，请由管理员删除该目录后重新安装",
        zorl::base::path_to_utf8(s.data));
    // The message holds a Windows path, so it goes through a JSON dump to get its backslashes
    // escaped as they are in the reply.
    const std::string refusal = R"({"ok":false,"code":"tun_start_failed","message":)" +
                                nlohmann::json(message).dump() + "}";
    *users = true;
    EXPECT_EQ(zorl_tun::protocol::write_response(s.start()), refusal);
    // No folder for this kernel's digest means that the refusal came before staging.
    EXPECT_FALSE(fs::exists(s.data / L"runtime" / ZORL_TEST_KERNEL_SHA256));
    EXPECT_FALSE(fs::exists(s.active()));

    *users = false;
    // The same server accepts a start once the folder passes again, so the descriptor is read anew
    // and the earlier refusal is not remembered.
    const auto first = start_reply(s.start());
    zorl::test::Opened kernel(first.pid, "sing-box.exe");
    *users = true;
    EXPECT_EQ(zorl_tun::protocol::write_response(s.start()), refusal);
    // Unlike a start refused by the kernel's check, this refusal comes before the old tunnel is
    // stopped, so the session and its file survive.
    EXPECT_TRUE(kernel.running());
    EXPECT_TRUE(server::status(*s.server).running);
    EXPECT_TRUE(fs::exists(s.active()));
}

TEST(TunServer, APortAllocatorRefusalIsTheStartsAnswer) {
    TunServerOptions options;
    // The error is given as a whole, code included. The reply must carry internal and not the
    // tun_start_failed of other refused starts, which shows that the allocator's error is passed
    // on unchanged.
    options.allocate_port = [] {
        return std::expected<std::uint16_t, TunServerError>(std::unexpected(TunServerError{
            TunErrorCode::internal, "系统分配的端口 40000 不在契约范围 49152–65535"}));
    };
    Server s(options);
    const auto reply = s.start();
    EXPECT_EQ(
        zorl_tun::protocol::write_response(reply),
        R"({"ok":false,"code":"internal","message":"系统分配的端口 40000 不在契约范围 49152–65535"})");

    // The service's own allocator gives a port of the range or names the one it refused.
    const auto port = server::loopback_port();
    // The port comes from the system, whose configured range can differ between machines, so
    // either outcome is accepted. The upper bound needs no check because 65535 is the largest
    // 16-bit value.
    if (port)
        EXPECT_GE(*port, 49152);
    else
        EXPECT_THAT(port.error().message,
                    testing::AllOf(testing::StartsWith("系统分配的端口 "),
                                   testing::EndsWith(" 不在契约范围 49152–65535")));
}

TEST(TunServer, AKernelKilledFromOutsideIsClearedByTheNextStatusOnce) {
    Server s;
    const auto reply = start_reply(s.start());
    {
        // The block closes the test's own handle before the server is asked for its status.
        zorl::test::Opened kernel(reply.pid, "sing-box.exe");
        ASSERT_TRUE(kernel.valid());
        ::TerminateProcess(kernel.get(), 7);
        // Termination is asynchronous; waiting for it ensures that the first status call meets a
        // process that has ended.
        ASSERT_TRUE(kernel.ends_within(5'000));
    }
    // Planted before the status calls to show that noticing a dead kernel neither clears nor
    // replaces the last error.
    server::record_error(*s.server, TunErrorCode::internal, "earlier");
    EXPECT_FALSE(server::status(*s.server).running);
    // The first call already cleared the session, so this one must find nothing left to clean up.
    const auto again = server::status(*s.server);
    EXPECT_FALSE(again.running);
    ASSERT_TRUE(again.last_error);
    EXPECT_EQ(again.last_error->message, "earlier");
    EXPECT_FALSE(fs::exists(s.active()));
    EXPECT_FALSE(fs::exists(s.pid_record()));
    const auto log = s.log();
    // Two status calls but one log line: the end is reported when it is noticed and not again. The
    // 7 is the exit code passed to TerminateProcess above.
    EXPECT_EQ(std::count(log.begin(), log.end(), "[warn] sing-box 已退出，退出码 7"), 1);
}

TEST(TunServer, RollBackStopsTheKernelAndRecordsWhy) {
    Server s;
    const auto reply = start_reply(s.start());
    zorl::test::Opened kernel(reply.pid, "sing-box.exe");
    // Called directly, in place of a real reply that fails to reach its client.
    server::rollback_start(*s.server);
    EXPECT_TRUE(kernel.ends_within(5'000));
    const auto status = server::status(*s.server);
    EXPECT_FALSE(status.running);
    // A stop that a client asks for leaves no error; a roll-back must, because the client never
    // learned that its start had worked.
    ASSERT_TRUE(status.last_error);
    EXPECT_EQ(status.last_error->code, TunErrorCode::tun_start_failed);
    EXPECT_EQ(status.last_error->message, "启动回复未能送达客户端，已回滚");
    EXPECT_THAT(s.log(), Contains("[error] start 回复未能在期限内送达，回滚已启动的运行时"));
    EXPECT_FALSE(fs::exists(s.pid_record()));
}

// The handle the client check keeps of a client (none when it cannot be opened).
zorl::base::Handle checked_handle(std::uint32_t pid) {
    // SYNCHRONIZE is the right needed to wait for the process to end. OpenProcess returns null on
    // failure, which stands for a client that has already gone.
    return zorl::base::Handle(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
}

TEST(TunServer, TheClientWatchdogStopsOnlyTheSessionOfItsClient) {
    // A process id no process has: the system ignores an id's two low bits, so a small id
    // such as 4242 opens whatever process holds 4240 on a busy machine.
    constexpr std::uint32_t gone = 0x7FFFFFF0;
    Server s;
    const auto reply = start_reply(s.start(tunnel_config, gone));
    zorl::test::Opened kernel(reply.pid, "sing-box.exe");
    // The session belongs to another id, so a late watchdog of an earlier client must not end it.
    server::client_watchdog(*s.server, 5151);  // another client: harmless
    EXPECT_TRUE(server::status(*s.server).running);

    // A client that cannot be opened (gone already) triggers the action at once.
    server::watch_client(*s.server, gone, checked_handle(gone));
    EXPECT_TRUE(kernel.ends_within(5'000));
    EXPECT_FALSE(server::status(*s.server).running);
    // A client that goes away is no failure of the tunnel: it leaves a warning in the log and no
    // last error.
    EXPECT_FALSE(server::status(*s.server).last_error);
    EXPECT_THAT(s.log(), Contains(fmt::format(
                             "[warn] 客户端 pid={} 已退出，自动停止 TUN 并还原路由", gone)));
    EXPECT_FALSE(fs::exists(s.pid_record()));

    // A running client is watched until it ends.
    zorl::test::Child client({L"sleep", L"60000"});
    ASSERT_TRUE(client.started());
    const auto second = start_reply(s.start(tunnel_config, client.pid()));
    zorl::test::Opened second_kernel(second.pid, "sing-box.exe");
    server::watch_client(*s.server, client.pid(), checked_handle(client.pid()));
    // Gives a watch that fires too early the time to do so; without the pause the next check could
    // pass before the watch had run at all.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server::status(*s.server).running);
    client.kill();
    EXPECT_TRUE(second_kernel.ends_within(5'000));
    // The watch works on its own, so the kernel can be seen to end slightly before the server has
    // cleared its session; the status is therefore polled.
    EXPECT_TRUE(zorl::test::eventually([&] { return !server::status(*s.server).running; }));
}

TEST(TunServer, TheWatchFollowsTheCheckedProcessNotWhateverItsIdNamesLater) {
    // The client that was checked, and another process that bears the session's client id
    // while the checked one ends, as a process that got the id of an ended one would.
    Server s;
    zorl::test::Child checked({L"sleep", L"60000"});
    zorl::test::Child namesake({L"sleep", L"60000"});
    ASSERT_TRUE(checked.started());
    ASSERT_TRUE(namesake.started());
    // The session is started under the namesake's id, while the handle passed to the watch below
    // belongs to the other process. A watch that opened the id again would wait for the wrong one.
    const auto reply = start_reply(s.start(tunnel_config, namesake.pid()));
    zorl::test::Opened kernel(reply.pid, "sing-box.exe");
    // The id says whose session to stop and the handle says which process to wait for; here they
    // differ on purpose.
    server::watch_client(*s.server, namesake.pid(), checked_handle(checked.pid()));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server::status(*s.server).running);
    // The checked process ends: the session ends although a process with its id lives on.
    checked.kill();
    EXPECT_TRUE(kernel.ends_within(5'000));
    EXPECT_TRUE(zorl::test::eventually([&] { return !server::status(*s.server).running; }));
    EXPECT_THAT(s.log(),
                Contains(fmt::format("[warn] 客户端 pid={} 已退出，自动停止 TUN 并还原路由",
                                     namesake.pid())));
    // The record is removed as part of the stop on the watch's side, so its absence is polled for
    // too.
    EXPECT_TRUE(zorl::test::eventually([&] { return !fs::exists(s.pid_record()); }));
}

TEST(TunServer, ManyStartsFromOneClientKeepOneWatchAndTheKernelLogPumping) {
    Server s;
    zorl::test::Child client({L"sleep", L"60000"});
    ASSERT_TRUE(client.started());
    // Each connect, mode change or reconnect of a long-running client is a delivered start;
    // more of them than the task pool has threads.
    for (int i = 0; i < 600; ++i) {
        // Each call must replace or keep the one watch. If every call added a waiting task, 600 of
        // them would use up the pool and later work, such as draining a kernel's output, would not
        // get a thread.
        server::watch_client(*s.server, client.pid(), checked_handle(client.pid()));
        ASSERT_EQ(s.server->client_watch().running(), 1) << i;
    }
    const auto reply = start_reply(s.start(tunnel_config, client.pid()));
    server::watch_client(*s.server, client.pid(), checked_handle(client.pid()));
    // The count stays at one with a real session as well, after the rounds above that ran without
    // any.
    EXPECT_EQ(s.server->client_watch().running(), 1);

    // The next kernel's output is still drained: more than a pipe holds, written by a
    // stand-in kernel that blocks until its pump reads.
    const auto token = s.server->kernel_log()->begin_kernel();
    ASSERT_TRUE(token);
    HANDLE read_end = nullptr, write_end = nullptr;
    // The 4096 is the requested buffer size. The 256 KiB written below are 64 times that, so the
    // writer cannot finish unless the pump is reading.
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 4096));
    zorl::base::Handle writer_end(write_end);
    ASSERT_TRUE(
        server::spawn_log_pump(s.server->kernel_log(), zorl::base::Handle(read_end), *token));
    const std::string output(256 * 1024, 'k');
    std::atomic<bool> written{false};
    // Runs on its own thread because the write blocks while the pipe is full; the test's thread
    // must stay free to notice a pump that does not run.
    std::thread kernel([&] {
        (void)zorl::base::write_all(writer_end.get(), output);
        // Closing the last write end lets the pump see the end of the output.
        writer_end.reset();
        written = true;
    });
    EXPECT_TRUE(zorl::test::eventually([&] { return written.load(); }, 10s));
    // The writer finishing proves that the pipe was drained, but not that the text is in the file
    // yet, so the file is polled. Searching for the full output as one run also shows that nothing
    // was lost or mixed into it.
    EXPECT_TRUE(zorl::test::eventually([&] {
        const auto text = zorl::base::read_file(s.server->kernel_log()->path());
        return text && text->find(output) != std::string::npos;
    }));

    // A stop ends the watch; the client's end then changes nothing.
    zorl::test::Opened kernel_process(reply.pid, "sing-box.exe");
    server::dispatch(*s.server, zorl_tun::Request::stop(), client.pid());
    // Checked right after the dispatch without polling: a stop must have ended the watch by the
    // time it answers.
    EXPECT_EQ(s.server->client_watch().running(), 0);
    client.kill();
    // The thread must be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the program.
    kernel.join();
    EXPECT_TRUE(kernel_process.ends_within(5'000));
    // The client was killed after the stop, and a watch still alive would have logged this line.
    EXPECT_THAT(s.log(), testing::Not(Contains(HasSubstr("自动停止 TUN"))));
}

// ---------------------------------------------------------------- the start's adapter steps

std::shared_ptr<zorl::test::FakeNetwork> network_in(TunServerOptions& options) {
    // One fake plays both roles, so the device list and the adapter list describe the same
    // machine. The caller keeps a reference in order to arrange it first and inspect it
    // afterwards.
    auto network = std::make_shared<zorl::test::FakeNetwork>();
    options.devices = network;
    options.adapters = network;
    return network;
}

// What a refused start must leave: an answer with its text, the last error, no files and
// no kernel.
void expect_refused(Server& s, const zorl_tun::Response& reply, const std::string& message,
                    const std::string& name) {
    // The name is attached to each check because the helper is shared by several table-driven
    // tests.
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(reply.code, std::string(zorl_tun::to_text(TunErrorCode::tun_start_failed))) << name;
    EXPECT_EQ(reply.message.value_or(""), message) << name;
    EXPECT_FALSE(fs::exists(s.active())) << name;
    EXPECT_FALSE(fs::exists(s.pid_record())) << name;
    const auto status = server::status(*s.server);
    EXPECT_FALSE(status.running) << name;
    // An ASSERT in a helper leaves the helper and not the calling test; it protects the
    // dereference in the next line.
    ASSERT_TRUE(status.last_error) << name;
    EXPECT_EQ(status.last_error->message, message) << name;
}

TEST(TunServerAdapters, TheAdapterCleanUpBeforeTheKernel) {
    using Network = zorl::test::FakeNetwork;
    struct Case {
        std::string name;
        // Prepares the fake network before the server is built, as the state that an earlier run
        // left behind.
        std::function<void(Network&)> machine;
        // Without a value the start must succeed; otherwise this is the complete message and not
        // just its beginning.
        std::optional<std::string> refusal;
        std::vector<std::string> lines;
        // Compared as a whole, so an empty list also states that nothing may have been removed.
        std::vector<std::string> removed;
    };
    const Case cases[] = {
        {"a phantom device",
         [](Network& n) { n.add_phantom("sing-tun (old)"); },
         std::nullopt,
         {"[info] 已移除幽灵状态的 Wintun 设备"},
         {"sing-tun (old)"}},
        {"this product's adapter left behind",
         [](Network& n) {
             // The adapter is listed and has a device, so it can be found by its GUID and removed,
             // and the start goes on.
             n.add_tunnel(L"zorl-cli-tun", "{0A0A0A0A-0000-0000-0000-00000000000A}");
         },
         std::nullopt,
         {"[info] 已移除本产品上次遗留的 Wintun 适配器 "
          "zorl-cli-tun（{0A0A0A0A-0000-0000-0000-00000000000A}）"},
         {"zorl-cli-tun"}},
        {"an adapter without a GUID that stays listed",
         [](Network& n) { n.add_listed(L"zorl-cli-tun"); },
         "上一次的虚拟网卡 zorl-cli-tun 还没有释放完，请稍后再试",
         {"[warn] Wintun 适配器 zorl-cli-tun 在网卡列表里，但取不到它的 GUID，改为等待它消失",
          "[info] Wintun 适配器 zorl-cli-tun 还在网卡列表里，等待它消失（最多 1 秒）"},
         {}},
        {"an adapter whose GUID finds no device",
         [](Network& n) {
             // Listed with a GUID but without a device behind it: there is nothing to remove, so
             // the start waits for the adapter to disappear and then refuses.
             n.add_listed(L"zorl-cli-tun", "{0B0B0B0B-0000-0000-0000-00000000000B}");
         },
         "上一次的虚拟网卡 zorl-cli-tun 还没有释放完，请稍后再试",
         {"[warn] Wintun 适配器 zorl-cli-tun 还在，但按 GUID "
          "{0B0B0B0B-0000-0000-0000-00000000000B} "
          "没找到对应设备"},
         {}},
        {"a device that cannot be removed",
         [](Network& n) {
             // The last argument is the Win32 error that the removal reports; the same 5 comes
             // back in the expected message.
             n.add_tunnel(L"zorl-cli-tun", "{0C0C0C0C-0000-0000-0000-00000000000C}", 5);
         },
         "移除本产品遗留的 Wintun 适配器失败：移除 Wintun 设备失败（Win32 5）",
         {},
         {}},
        {"a device list that cannot be opened",
         [](Network& n) { n.fail_open(13); },
         "清理幽灵状态的 Wintun 设备失败：打开网络设备列表失败（Win32 13）",
         {},
         {}},
    };
    for (const Case& c : cases) {
        TunServerOptions options;
        // Shortens the wait for adapters that stay listed; the expected log line names this limit
        // of 1 second.
        options.adapter_release_limit = 1s;
        const auto network = network_in(options);
        c.machine(*network);
        Server s(options);
        const auto reply = s.start();
        if (c.refusal) {
            expect_refused(s, reply, *c.refusal, c.name);
            // The clean-up comes before the launch, so a refused case must not log a started
            // kernel.
            EXPECT_THAT(s.log(), testing::Not(Contains(HasSubstr("sing-box 已启动")))) << c.name;
        } else {
            // The kernel is opened before the stop so that its end can be observed afterwards.
            zorl::test::Opened kernel(start_reply(reply).pid, "sing-box.exe");
            server::stop_tun(*s.server);
            EXPECT_TRUE(kernel.ends_within(5'000)) << c.name;
        }
        for (const auto& line : c.lines) EXPECT_THAT(s.log(), Contains(line)) << c.name;
        EXPECT_EQ(network->removed(), c.removed) << c.name;
    }
}

// The other product's service stand-in (svc_child named zorl-service.exe) with one kernel
// (svc_child named sing-box.exe) as its child.
struct OtherProduct {
    // Declared before the service so that the folder is removed after the service object, whose
    // executable lies in it, is gone.
    zorl::test::TempDir tmp;
    std::unique_ptr<zorl::test::Child> service;
    std::uint32_t kernel = 0;
    OtherProduct() {
        // The copies get these names because the sweep looks for processes by the names of parent
        // and child; the same program under another name would not be found.
        const auto service_exe = tmp.path() / L"zorl-service.exe";
        const auto kernel_exe = tmp.path() / L"sing-box.exe";
        fs::copy_file(zorl::test::fixture_path(L"svc_child.exe"), service_exe);
        fs::copy_file(zorl::test::fixture_path(L"svc_child.exe"), kernel_exe);
        service = std::make_unique<zorl::test::Child>(
            service_exe,
            std::vector<std::wstring>{L"spawn", kernel_exe.wstring(), L"60000", L"sleep", L"60000"},
            false);
        // The service starts its kernel on its own, so the process list is polled until the child
        // appears. If it does not, the id stays 0 and the test has to check for that.
        zorl::test::eventually([&] {
            const auto found = process::find_by_parent("zorl-service.exe", "sing-box.exe");
            if (found && !found->empty()) kernel = found->front();
            return kernel != 0;
        });
    }
};

TEST(TunServerAdapters, TheOtherProductsTunnelIsSweptBeforeTheKernelStarts) {
    using Network = zorl::test::FakeNetwork;
    struct Case {
        std::string name;
        std::function<void(Network&)> machine;
        std::optional<std::string> refusal;
        std::vector<std::string> lines;
    };
    // The cases differ in what becomes of the adapter after the other kernel has been stopped. A
    // removal that fails is not an immediate refusal: the start waits for the adapter to be
    // released, and when that does not happen the removal's error is added to the message in
    // brackets.
    const Case cases[] = {
        {"its adapter is removed",
         [](Network& n) { n.add_tunnel(L"zorl-tun", "{0D0D0D0D-0000-0000-0000-00000000000D}"); },
         std::nullopt,
         {"[info] 已停止 Zorl 的内核（1 个）", "[info] 已移除 Zorl 的 Wintun 适配器 zorl-tun",
          "[info] 检测到另一个应用的隧道，已自动断开并接管"}},
        {"its adapter stays listed without a device",
         [](Network& n) { n.add_listed(L"zorl-tun"); },
         "清理失败：Zorl 的 Wintun 适配器 zorl-tun 没有在 2 秒内释放",
         {"[info] 已停止 Zorl 的内核（1 个）",
          "[warn] Zorl 的 Wintun 适配器 zorl-tun 在网卡列表里，但没找到可移除的设备，等它释放"}},
        {"its device cannot be removed",
         [](Network& n) { n.add_tunnel(L"zorl-tun", "{0E0E0E0E-0000-0000-0000-00000000000E}", 5); },
         "清理失败：Zorl 的 Wintun 适配器 zorl-tun 没有在 2 秒内释放（移除失败：移除 Wintun "
         "设备失败（Win32 5））",
         {"[warn] 移除 Zorl 的 Wintun 适配器失败，等它自行释放：移除 Wintun 设备失败（Win32 5）"}},
    };
    for (const Case& c : cases) {
        OtherProduct other;
        // Without the other kernel there would be nothing to sweep and the case would prove
        // nothing.
        ASSERT_NE(other.kernel, 0u) << c.name;
        // Opened before the start that ends it, so that the handle still refers to that very
        // process.
        zorl::test::Opened their_kernel(other.kernel, "sing-box.exe");
        TunServerOptions options;
        const auto network = network_in(options);
        c.machine(*network);
        Server s(options);
        const auto reply = s.start();
        // Holds for refused starts as well: the kernels are ended before the adapter is dealt
        // with.
        EXPECT_TRUE(their_kernel.ends_within(5'000)) << c.name;
        EXPECT_TRUE(other.service->running()) << c.name;  // only its kernels are ended
        if (c.refusal) {
            expect_refused(s, reply, *c.refusal, c.name);
        } else {
            zorl::test::Opened kernel(start_reply(reply).pid, "sing-box.exe");
            server::stop_tun(*s.server);
            EXPECT_TRUE(kernel.ends_within(5'000)) << c.name;
        }
        for (const auto& line : c.lines) EXPECT_THAT(s.log(), Contains(line)) << c.name;
    }
}

TEST(TunServerAdapters, AControllerPortTakenMeanwhileRefusesTheStart) {
    const std::uint16_t port = zorl::test::free_tcp_port();
    zorl::base::socket::TcpSocket taken;
    const sockaddr_in address = zorl::base::socket::loopback(port);
    // A bound socket occupies the port even without listening. It stays open to the end of the
    // test, so the port is taken while the start runs.
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    TunServerOptions options;
    // Hands out exactly the occupied port, as if another program had taken it between allocation
    // and start.
    options.allocate_port = [port] { return std::expected<std::uint16_t, TunServerError>(port); };
    network_in(options);
    Server s(options);
    expect_refused(s, s.start(), fmt::format("Clash API 端口 {} 已被占用", port), "port");
    EXPECT_THAT(s.log(), testing::Not(Contains(HasSubstr("sing-box 已启动"))));
}

TEST(TunServerAdapters, AKernelThatCannotBeRecordedIsEndedAndTheStartRefused) {
    struct Case {
        std::string name;
        // False makes the callback below report no creation time, without which a later run could
        // not tell the kernel from another process with its id.
        bool creation_known;
        bool record_blocked;
        std::string message;
        std::string line;  // with {} for the pid
    };
    const Case cases[] = {
        {"no creation time", false, false, "取不到运行时的启动时间，已停止刚启动的进程",
         "[error] 取不到 sing-box pid={} 的启动时间，无法保证孤儿可回收"},
        {"the pid record cannot be written", true, true, "写 pid 记录失败，已停止刚启动的运行时",
         "[error] 写 pid 记录失败："},
    };
    for (const Case& c : cases) {
        // The kernel is held from the moment its creation time is asked for, while it runs.
        auto kernel = std::make_shared<zorl::base::Handle>();
        // Handle and id are shared with the callback because the server calls it deep inside the
        // start, and the test needs both after the start has returned.
        auto pid = std::make_shared<std::uint32_t>(0);
        TunServerOptions options;
        network_in(options);
        options.creation_time = [kernel, pid, known = c.creation_known](
                                    std::uint32_t id) -> std::optional<std::uint64_t> {
            *pid = id;
            // Opened here because the kernel is known to be running at this moment; after the
            // refusal it has been ended and its id may no longer open anything.
            kernel->reset(::OpenProcess(SYNCHRONIZE, FALSE, id));
            if (!known) return std::nullopt;
            return zorl::base::process::open(id);
        };
        Server s(options);
        // A folder in the record's place cannot be opened as a file for writing, so the write
        // fails without any change to permissions.
        if (c.record_blocked) fs::create_directories(s.pid_record());  // a folder in its place
        const auto reply = s.start();
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_EQ(reply.message.value_or(""), c.message) << c.name;
        // Also proves that the server really asked for the creation time, since the callback is
        // what fills the handle.
        ASSERT_TRUE(kernel->valid()) << c.name;
        EXPECT_EQ(::WaitForSingleObject(kernel->get(), 5'000), WAIT_OBJECT_0) << c.name;
        // The pid record is not checked here, because in the second case a folder stands at its
        // path.
        EXPECT_FALSE(fs::exists(s.active())) << c.name;
        EXPECT_FALSE(server::status(*s.server).running) << c.name;
        // The format is known only at run time. The second line has no placeholder, and fmt
        // ignores the unused argument.
        EXPECT_THAT(s.log(), Contains(HasSubstr(fmt::format(fmt::runtime(c.line), *pid))))
            << c.name;
        if (c.record_blocked) fs::remove(s.pid_record());
    }
}

TEST(TunServer, AKernelThatWillNotEndIsGivenUpAfterTheBoundedWait) {
    // A handle without the right to terminate stands for a process that does not end.
    TunServerOptions options;
    // Both waits are shortened to keep the test quick; the expected log line repeats the 300 ms.
    options.forced_end_wait = 300ms;
    options.stop_poll_limit = 200ms;
    Server s(options);
    zorl::test::Child stubborn({L"sleep", L"60000"});
    ASSERT_TRUE(stubborn.started());
    {
        // The session is planted by hand, under the mutex that guards the server's state, because
        // no ordinary start would give the server such a weak handle.
        const std::scoped_lock lock(s.server->state_mutex());
        auto& state = s.server->state();
        // SYNCHRONIZE allows waiting but not terminating, so the forced end is denied and the wait
        // runs into its limit. The second handle is left empty.
        state.kernel = zorl::base::process::ChildProcess(
            zorl::base::Handle(::OpenProcess(SYNCHRONIZE, FALSE, stubborn.pid())),
            zorl::base::Handle(), stubborn.pid());
        state.controller = "127.0.0.1:1";
    }
    const auto started = std::chrono::steady_clock::now();
    server::stop_tun(*s.server);
    // The two limits add up to half a second; 3 s leaves room for a slow machine and still catches
    // a wait without a bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_THAT(s.log(),
                Contains(fmt::format(
                    "[error] sing-box pid={} 强制结束后 300 ms 仍未退出，放弃等待并释放句柄",
                    stubborn.pid())));
    // The session is dropped although the process lives on, so a kernel that cannot be ended does
    // not block the server for good.
    EXPECT_FALSE(server::status(*s.server).running);
    EXPECT_TRUE(stubborn.running());
}

TEST(TunServer, ReapEndsOnlyTheRecordedKernelAndAlwaysRemovesTheFiles) {
    struct Case {
        std::string name;
        // A function and not a fixed text, since the id, time and path are known only once the
        // child runs.
        std::function<std::string(const zorl::test::Child&)> record;
        std::string line;  // with {} for the pid
        bool ends;
    };
    const Case cases[] = {
        {"the recorded kernel",
         [](const zorl::test::Child& c) {
             const auto r = c.record();
             return fmt::format("{}\n{}\n{}\n", r.pid, r.creation_time, r.image_path);
         },
         "[warn] 收掉上次遗留的 sing-box pid={}", true},
        {"another program under the pid",
         [](const zorl::test::Child& c) {
             // Id and path are right and the creation time is off by one, as for a process that
             // received the id of an ended one. That difference alone must save it.
             const auto r = c.record();
             return fmt::format("{}\n{}\n{}\n", r.pid, r.creation_time + 1, r.image_path);
         },
         "[info] 记录里的 pid={} 已不是我们起的进程，跳过", false},
        {"two lines", [](const zorl::test::Child& c) { return fmt::format("{}\n1\n", c.pid()); },
         "[warn] pid 记录无法解析，跳过孤儿回收", false},
    };
    for (const Case& c : cases) {
        Server s;
        zorl::test::Child child({L"sleep", L"60000"});
        ASSERT_TRUE(child.started());
        fs::create_directories(s.pid_record().parent_path());
        // The files are written by the test to look like what a run that ended without cleaning up
        // leaves behind.
        ASSERT_TRUE(zorl::base::replace_file(s.pid_record(), c.record(child), L"pid.tmp",
                                             zorl::base::TempOpen::create_or_truncate));
        ASSERT_TRUE(zorl::base::replace_file(s.active(), "{}", L"active.tmp",
                                             zorl::base::TempOpen::create_or_truncate));
        server::reap_orphan(*s.server);
        // The braceless branches check opposite things: the recorded kernel must end within the
        // wait, and any other process must still run after the reap has returned.
        if (c.ends)
            EXPECT_TRUE(child.ends_within(5'000)) << c.name;
        else
            EXPECT_TRUE(child.running()) << c.name;
        EXPECT_THAT(s.log(), Contains(fmt::format(fmt::runtime(c.line), child.pid()))) << c.name;
        // Both files go even when nothing was ended; a record that is foreign or unreadable would
        // otherwise be met again at the next reap.
        EXPECT_FALSE(fs::exists(s.pid_record())) << c.name;
        EXPECT_FALSE(fs::exists(s.active())) << c.name;
    }
}

TEST(TunServer, TunAddressExclusions) {
    struct Case {
        std::string inbound;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {R"({"address":"172.19.0.1/30","route_exclude_address":"172.16.0.0/12"})",
         "排除网段 172.16.0.0/12 覆盖了 TUN 地址 172.19.0.1/30：TUN 自己的流量会绕开隧道"},
        {R"({"address":["10.0.0.1/8"],"route_exclude_address":[" 0.0.0.0 / +0 "]})",
         "排除网段  0.0.0.0 / +0  覆盖了 TUN 地址 10.0.0.1/8：TUN 自己的流量会绕开隧道"},
        {R"({"address":"172.19.0.1","route_exclude_address":["172.19.0.1"]})",
         "排除网段 172.19.0.1 覆盖了 TUN 地址 172.19.0.1：TUN 自己的流量会绕开隧道"},
        {R"({"address":"172.19.0.1/30","route_exclude_address":["172.19.0.2/32","10.0.0.0/8"]})",
         std::nullopt},
        {R"({"address":["fdfe::1/64","172.19.0.1/30"],"route_exclude_address":["::/0","fc00::/7"]})",
         std::nullopt},
        // The prefix length is the digits' value, however many leading zeros it has.
        {R"({"address":"10.1.2.3/8","route_exclude_address":["0.0.0.0/0000"]})",
         "排除网段 0.0.0.0/0000 覆盖了 TUN 地址 10.1.2.3/8：TUN 自己的流量会绕开隧道"},
        {R"({"address":"172.19.0.1/30","route_exclude_address":["172.19.0.0/+00030"]})",
         "排除网段 172.19.0.0/+00030 覆盖了 TUN 地址 172.19.0.1/30：TUN 自己的流量会绕开隧道"},
        {R"({"address":"172.19.0.1/30","route_exclude_address":["172.16.0.0/33","x/12","172.19.0.0/00033","172.19.0.0/99999999999","172.19.0.0/","172.19.0.0/1 2"]})",
         std::nullopt},
        {R"({"address":7,"route_exclude_address":["0.0.0.0/0"]})", std::nullopt},
    };
    for (const Case& c : cases) {
        // Wraps the case in the smallest configuration that the check reads; it works on parsed
        // JSON and needs no server.
        const auto config = nlohmann::json::parse(R"({"inbounds":[)" + c.inbound + "]}");
        EXPECT_EQ(server::excluded_tun_address(config), c.refusal) << c.inbound;
    }
}

TEST(TunServer, LocalRuleSetsAreTheSrsFilesOfTheRulesFolder) {
    zorl::test::TempDir tmp;
    fs::create_directories(tmp.path() / L"rules");
    tmp.write("rules/geosite-cn.srs", "x");
    tmp.write("rules/geoip-cn.srs", "x");
    // The extension is compared with its case, so .SRS does not count.
    tmp.write("rules/upper.SRS", "x");
    tmp.write("rules/notes.json", "x");
    // A folder with the right ending is passed over, since an entry must be a file to be used as a
    // rule set.
    fs::create_directories(tmp.path() / L"rules" / L"folder.srs");
    const auto map = server::local_rule_sets(tmp.path() / L"rules");
    // Two of the five entries remain; the map's keys are the file names without the extension.
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("geosite-cn"), tmp.path() / L"rules" / L"geosite-cn.srs");
    EXPECT_TRUE(map.contains("geoip-cn"));
    // A missing folder means no local rule sets and is not an error.
    EXPECT_TRUE(server::local_rule_sets(tmp.path() / L"missing").empty());
}

}  // namespace
}  // namespace zorl_service
