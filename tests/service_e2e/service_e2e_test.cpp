// The real zorl-cli-service.exe registered in wine's service manager and driven by the
// client's own TUN session, with the stand-in kernel as sing-box: a tunnel's start, status
// and stop; the client check; bad requests; the client watchdog; the roll-back of an
// undelivered start; the service's stop.
//
// The program doubles as the client process that a test kills: started with
// "--tun-start <config file>" it starts a tunnel through the session, prints "started
// <pid>" (or "failed <code>") and waits to be ended.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/scm.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "service_test_identity.hpp"
#include "src/core/tun_identity.hpp"
#include "src/service/acl.hpp"
#include "src/service/file_digest.hpp"
#include "src/service/paths.hpp"
#include "tests/service/log_lines.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/service_start_lock.hpp"
#include "tests/support/sync.hpp"
#include "zorl-tun/protocol.hpp"
#include "zorl-tun/session.hpp"
#include "zorl-tun/windows/pipe_backend.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using zorl::base::path_to_utf8;
namespace fs = std::filesystem;
namespace scm = zorl::base::scm;

// Both SetUp and the child mode call this. The once flag makes repeated calls harmless, so each
// process installs a single identity: the product's own, with the test's changes applied before it
// is handed over.
void install_identity() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto id = zorl_cli::tun_identity::product_identity();
        zorl::test::apply_service_test_identity(id);
        (void)zorl_tun::install(std::move(id));
    });
}

// The interface name here is deliberately not the one the service uses. The first test reads
// active.json and expects "zorl-cli-tun" in its place, which shows that the client's value was
// replaced. The text has no clash_api section either, yet the test finds one with a secret in
// active.json.
constexpr const char* tunnel_config = R"({
  "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"],
                "interface_name": "from-the-client"}],
  "outbounds": [{"type": "direct", "tag": "direct"}],
  "log": {"level": "warn"}
})";

// This path serves both as the file whose digest is pinned and as the program that start_child
// runs, so a child client matches the same pin as the test process. The result is dereferenced
// unchecked, so the path must be available.
fs::path own_exe() { return *zorl::base::current_exe_path(); }

// The child mode: one tunnel start through the client's session, then wait to be ended.
int tun_start_child(const fs::path& config_file) {
    // The child is a new process and inherits nothing from the parent's once flag, so it needs its
    // own install before it creates a session.
    install_identity();
    const auto config = zorl::base::read_file(config_file);
    // An unreadable file ends the child at once with code 3 and no line. A refused start differs:
    // it prints "failed" with the code and keeps the process alive.
    if (!config) return 3;
    auto session = zorl_tun::TunSession::new_windows(nullptr);
    auto ticket = session->record_intent("e2e");
    const auto reply = session->start(ticket, *config, zorl_tun::StartContext{"e2e", "e2e", {}});
    if (reply)
        std::printf("started %u\n", reply->pid);
    else
        std::printf("failed %s\n", std::string(zorl_tun::to_text(reply.error().code())).c_str());
    // Standard output is a pipe to the parent and therefore buffered. The sleep below never
    // returns, so without this flush the parent would wait for a line that stays in the buffer.
    std::fflush(stdout);
    ::Sleep(INFINITE);
    return 0;
}

// The service under test: registered, started, and stopped and deleted at the end.
class ServiceE2E : public testing::Test {
  protected:
    static fs::path data_dir() { return zorl_service::paths::data_dir(); }
    static fs::path tun_dir() { return data_dir() / L"tun"; }
    static fs::path logs_dir() { return data_dir() / L"logs"; }

    // The order matters: folders, runtime files and the pin are in place before the service is
    // created and started, so the service finds them on its first run. Each test gets its own
    // service and data folder.
    void SetUp() override {
        install_identity();
        name_ = zorl::test::e2e_service_name;
        // A fresh data folder, the runtime in the install folder, this program pinned.
        (void)zorl::base::remove_tree(data_dir());
        // Only the parent is created here. The data folder itself is left to ensure_data_dirs,
        // which is given the descriptor to use.
        ASSERT_TRUE(zorl::base::create_folders(data_dir().parent_path()));
        ASSERT_TRUE(zorl_service::acl::ensure_data_dirs(data_dir(), zorl::test::stored_descriptor));
        const fs::path runtime = zorl_service::paths::install_dir() / L"runtime";
        ASSERT_TRUE(zorl::base::create_folders(runtime));
        ASSERT_TRUE(::CopyFileW(zorl::test::fixture_path(L"fake_kernel.exe").c_str(),
                                (runtime / L"sing-box.exe").c_str(), FALSE));
        ASSERT_TRUE(::CopyFileW(zorl::base::path_from_utf8(zorl::test::e2e_driver_file).c_str(),
                                (runtime / L"wintun.dll").c_str(), FALSE));
        // The test process is itself the client, so its own digest must be the pinned one or its
        // requests would get no reply.
        pin(*zorl_service::sha256_file(own_exe()));

        manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_TRUE(manager_);
        const std::wstring wname = zorl::base::widen(name_);
        // The quotes keep a path with spaces in one piece; the service manager would otherwise
        // split the command line at the first space.
        const std::wstring command =
            L"\"" + zorl::test::fixture_path(L"zorl-cli-service.exe").wstring() + L"\"";
        // A service deleted by the previous test stays marked for deletion until its last handle
        // is closed, and its name cannot be reused until then. Only that error is tried again, for
        // up to ten seconds; any other result leaves the loop and the assertion below judges it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            service_.reset(::CreateServiceW(
                manager_.get(), wname.c_str(), wname.c_str(), SERVICE_ALL_ACCESS,
                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
            if (service_ || ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE ||
                std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(service_) << "CreateServiceW failed";
        ASSERT_TRUE(start_service());
    }

    // The service goes first, because a running process keeps its program, log and runtime files
    // open and the folders could not be removed. This also runs when SetUp failed half-way.
    void TearDown() override {
        remove_service();
        (void)zorl::base::remove_tree(data_dir());
        (void)zorl::base::remove_tree(zorl_service::paths::install_dir());
    }

    void remove_service() {
        // The handle is empty when SetUp gave up before creating the service, and there is nothing
        // to stop or delete then.
        if (!service_) return;
        SERVICE_STATUS status{};
        ::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
        // The result is not checked: deletion is requested even if the stop timed out. For a
        // service that a test has already stopped, the control fails and this wait returns at
        // once.
        wait_for(SERVICE_STOPPED);
        ::DeleteService(service_.get());
        // Our own handle must be closed before the poll below. While it is open the service
        // manager keeps the entry, and the poll could only time out.
        service_.reset();
        const std::wstring wname = zorl::base::widen(name_);
        // The name is free once opening it fails. Each probe's handle closes at the end of the
        // lambda, so the probes do not themselves keep the entry alive for longer than one look.
        zorl::test::eventually(
            [&] {
                scm::ScHandle still(
                    ::OpenServiceW(manager_.get(), wname.c_str(), SERVICE_QUERY_STATUS));
                return !still;
            },
            10s, 20ms);
    }

    // Writes the whole file anew as one line, "v1 ", the digest and a newline. It may be called
    // while the service runs: the digest test changes the pin twice and expects the next request
    // to be judged by the new value, without a restart.
    void pin(const std::string& digest) {
        ASSERT_TRUE(zorl::base::replace_file(data_dir() / L"state" / L"client.sha256",
                                             "v1 " + digest + "\n", L"client.sha256.tmp",
                                             zorl::base::TempOpen::create_or_truncate));
    }

    // StartServiceW, again while the manager is busy or the last process is still leaving,
    // or when wine failed to start the service's process.
    // A service that stops within its start (`stops_at_once`) may leave wine's service
    // manager waiting for a start reply that never comes: its ERROR_SERVICE_REQUEST_TIMEOUT
    // counts as started, and the state and exit code the caller reads next decide.
    bool start_call(bool stops_at_once = false) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!zorl::test::start_service(service_.get())) {
            // The error is read before anything else, since a later call could overwrite it.
            // Database locked and already running are passing states and are tried again every 50
            // ms; other errors fail the test straight away.
            const DWORD err = ::GetLastError();
            if (stops_at_once && err == ERROR_SERVICE_REQUEST_TIMEOUT) return true;
            if ((err != ERROR_SERVICE_DATABASE_LOCKED && err != ERROR_SERVICE_ALREADY_RUNNING) ||
                std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "StartServiceW failed: " << err;
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // A successful start call only means that the process was launched, so this also waits for the
    // running state. On failure it reports the state and both exit codes, which tell a slow start
    // from a service that gave up.
    bool start_service() {
        if (!start_call()) return false;
        const bool running = wait_for(SERVICE_RUNNING);
        if (!running)
            ADD_FAILURE() << "state " << query().dwCurrentState << " exit "
                          << query().dwWin32ExitCode << "/" << query().dwServiceSpecificExitCode;
        return running;
    }

    // The structure starts zeroed, so a failed query yields state 0. That is no valid service
    // state, and wait_for simply keeps polling until its limit.
    SERVICE_STATUS_PROCESS query() const {
        SERVICE_STATUS_PROCESS sp{};
        DWORD need = 0;
        ::QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO,
                               reinterpret_cast<LPBYTE>(&sp), sizeof sp, &need);
        return sp;
    }

    // Asks the running service to stop. Wine's service manager refuses a control for a
    // moment after a start on a busy machine ("cannot accept control" or a time-out): the
    // request is made again for up to ten seconds, and any other refusal is reported.
    ::testing::AssertionResult request_stop() const {
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            SERVICE_STATUS status{};
            if (::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status))
                return ::testing::AssertionSuccess();
            const DWORD err = ::GetLastError();
            const bool transient =
                err == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || err == ERROR_SERVICE_REQUEST_TIMEOUT;
            // The limit is checked after an attempt, so the stop is requested at least once. A
            // refusal that is still transient after ten seconds is reported like any other.
            if (!transient || std::chrono::steady_clock::now() >= until)
                return ::testing::AssertionFailure() << "ControlService(STOP) failed: " << err;
            std::this_thread::sleep_for(100ms);
        }
    }

    // This compares only the present state and returns at once if it already holds, so the start
    // or stop must be requested before the wait. It gives up after 20 seconds and returns false.
    bool wait_for(DWORD state) const {
        return zorl::test::eventually([&] { return query().dwCurrentState == state; }, 20s, 20ms);
    }

    std::vector<std::string> log() const { return zorl::test::log_lines(logs_dir()); }
    // Reads the log afresh on each call, so it can be polled for a line not yet written. It
    // matches part of a line, so callers may leave out what comes before their text or end it
    // before a detail that varies, such as a Win32 code.
    bool logged(const std::string& line) const {
        for (const auto& l : log())
            if (l.find(line) != std::string::npos) return true;
        return false;
    }

    // Asks the service directly, without a session, so that a test can compare the service's own
    // view with what a session was told.
    zorl_tun::WindowsPipeBackend backend_;
    std::string name_;
    scm::ScHandle manager_;
    scm::ScHandle service_;
};

// A client of our own for what the session never sends: one frame out, one frame back
// (or none when the service closes the connection).
std::optional<std::string> raw_exchange(std::string_view body, std::uint32_t declared_length = 0) {
    const std::wstring pipe = zorl::base::widen(zorl::test::e2e_pipe_name);
    zorl::base::FileHandle h;
    // Opening fails while the pipe is absent or busy with another connection, so it is tried for
    // up to five seconds. If it never opens, the function returns nothing, just as it does for a
    // missing reply.
    zorl::test::eventually(
        [&] {
            h = zorl::base::FileHandle(::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                     nullptr, OPEN_EXISTING, 0, nullptr));
            return h.valid();
        },
        5s, 20ms);
    if (!h) return std::nullopt;
    // A non-zero declared length lets the header disagree with the body: the oversize case
    // announces 3145728 bytes and sends only two. Zero means the body's true size.
    const std::uint32_t n =
        declared_length ? declared_length : static_cast<std::uint32_t>(body.size());
    std::string frame(4, '\0');
    // The length goes out as four bytes, lowest first. For 3145728, which is 0x300000, they are 00
    // 00 30 00.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    frame += body;
    DWORD put = 0;
    if (!::WriteFile(h.get(), frame.data(), static_cast<DWORD>(frame.size()), &put, nullptr))
        return std::nullopt;
    std::string reply;
    char buffer[4096];
    DWORD got = 0;
    // Reads until the service closes its end, when ReadFile fails or returns nothing, so a reply
    // arriving in several pieces is still collected whole.
    while (::ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        reply.append(buffer, got);
    // Fewer than four bytes cannot hold a length header and count as no reply. Otherwise the
    // header is cut off without being compared with the body's size.
    if (reply.size() < 4) return std::nullopt;
    return reply.substr(4);
}

TEST_F(ServiceE2E, StartsReportsAndStopsATunnelForTheClientSession) {
    auto session = zorl_tun::TunSession::new_windows(nullptr);
    EXPECT_EQ(session->helper_status(), zorl_tun::HelperStatus::enabled);
    auto ticket = session->record_intent("p1");
    const auto started = session->start(ticket, tunnel_config, {"p1", "p1", {}});
    ASSERT_TRUE(started) << started.error().message();
    session->clear_intent(ticket);

    // The kernel runs as the service's child with the service's controller and secret.
    EXPECT_GT(started->pid, 0u);
    EXPECT_THAT(started->clash_api.addr, testing::StartsWith("127.0.0.1:"));
    EXPECT_EQ(started->clash_api.secret.size(), 48u);
    const auto port = static_cast<std::uint16_t>(
        std::stoi(started->clash_api.addr.substr(started->clash_api.addr.find(':') + 1)));
    EXPECT_GE(port, 49152);
    // Sending the returned secret to the returned port proves that the two belong to a controller
    // that is really answering, not just that the reply is well formed.
    const auto version = zorl::test::loopback_http(
        "GET", port, "/version", {{"Authorization", "Bearer " + started->clash_api.secret}});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    const auto active = nlohmann::json::parse(*zorl::base::read_file(tun_dir() / L"active.json"));
    EXPECT_EQ(active["inbounds"][0]["interface_name"], "zorl-cli-tun");
    EXPECT_EQ(active["experimental"]["clash_api"]["secret"], started->clash_api.secret);
    EXPECT_TRUE(fs::exists(tun_dir() / L"sing-box.pid"));

    // The same facts now come by a second route. Process id, controller address, secret and start
    // time must equal those in the start reply.
    const auto status = backend_.status();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(status->running);
    EXPECT_EQ(status->pid, started->pid);
    EXPECT_EQ(status->clash_api, started->clash_api);
    EXPECT_EQ(status->since, started->since);
    EXPECT_FALSE(status->last_error);
    EXPECT_EQ(session->reconcile(), (zorl_tun::ReconcileResult{true, started->pid}));

    // The process is opened while it is known to run. After the stop its id could be gone or
    // already belong to another process.
    zorl::test::Opened kernel(started->pid, "sing-box.exe");
    ASSERT_TRUE(kernel.valid());
    ASSERT_TRUE(session->stop(10s));
    EXPECT_TRUE(kernel.ends_within(5'000));
    const auto after = backend_.status();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->running);
    EXPECT_FALSE(after->pid);
    EXPECT_FALSE(fs::exists(tun_dir() / L"active.json"));
    EXPECT_FALSE(fs::exists(tun_dir() / L"sing-box.pid"));
    EXPECT_TRUE(logged("[info] 接受客户端 pid=" + std::to_string(::GetCurrentProcessId())));
}

TEST_F(ServiceE2E, AClientWhoseDigestIsNotPinnedGetsNoReplyAndTheServiceKeepsServing) {
    // A value of the right length, 64 characters, that is not this program's digest, so the
    // refusal comes from the comparison and not from a malformed pin.
    pin(std::string(64, 'a'));
    const auto refused = backend_.status();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), zorl_tun::TunErrorCode::transport_error);
    // The log is polled because the client may see the closed connection before the service's line
    // can be read.
    EXPECT_TRUE(zorl::test::eventually([&] {
        return logged("[warn] 拒绝客户端：客户端不被允许：" + path_to_utf8(own_exe()) +
                      "：客户端哈希与安装时钉住的值不符");
    }));

    pin(*zorl_service::sha256_file(own_exe()));
    const auto served = backend_.status();
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_FALSE(served->running);
}

TEST_F(ServiceE2E, BadRequestsGetTheirRefusalAndTheServiceKeepsServing) {
    struct Case {
        std::string body;
        std::string reply;
    };
    // The first case checks only the code, leaving the parser's message open. The other two
    // compare the whole reply object, including its text.
    const Case cases[] = {
        {"not json", "\"code\":\"bad_request\""},
        {R"({"method":"ping"})",
         R"({"ok":false,"code":"bad_request","message":"未知 method：ping（发布构建不提供探活方法，请用 status）"})"},
        {R"({"method":"status","config":"x"})",
         R"({"ok":false,"code":"bad_request","message":"status 不接受 config"})"},
    };
    for (const auto& c : cases) {
        const auto reply = raw_exchange(c.body);
        ASSERT_TRUE(reply) << c.body;
        EXPECT_THAT(*reply, HasSubstr(c.reply)) << c.body;
    }

    // A frame above the wire limit is not read: the connection ends without a reply.
    EXPECT_FALSE(raw_exchange("{}", 3 * 1024 * 1024));
    EXPECT_TRUE(zorl::test::eventually(
        [&] { return logged("[warn] 连接结束：读取请求失败：帧长度 3145728 超出上限 2097152"); }));

    // A configuration above its limit is refused by the start, through the session.
    auto session = zorl_tun::TunSession::new_windows(nullptr);
    auto ticket = session->record_intent("big");
    // Well-formed JSON of 20 + 524288 + 2 = 524310 bytes, 22 over the configuration limit. It
    // stays far below the frame limit of 2097152, so it is read in full and refused for its size
    // as a configuration.
    const std::string big = R"({"inbounds":[],"x":")" + std::string(524'288, 'x') + "\"}";
    const auto refused = session->start(ticket, big, {"big", "big", {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), zorl_tun::TunErrorCode::config_too_large);
    EXPECT_EQ(refused.error().message(), fmt::format("配置 {} 字节，超过上限 524288", big.size()));

    const auto status = backend_.status();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_FALSE(status->running);
    // A refused start is remembered as the last error even though no tunnel ever ran.
    ASSERT_TRUE(status->last_error);
    EXPECT_EQ(status->last_error->code, zorl_tun::TunErrorCode::config_too_large);
}

// A child client that starts a tunnel through its own session.
zorl::test::Child start_child(const fs::path& config_file) {
    return zorl::test::Child(own_exe(), {L"--tun-start", config_file.wstring()}, true);
}

TEST_F(ServiceE2E, TheClientWatchdogStopsTheTunnelWhenItsClientIsKilled) {
    const fs::path config = data_dir() / L"client-config.json";
    ASSERT_TRUE(zorl::base::replace_file(config, tunnel_config, L"client-config.tmp",
                                         zorl::base::TempOpen::create_or_truncate));
    auto child = start_child(config);
    ASSERT_TRUE(child.started());
    const std::string line = child.read_line();
    ASSERT_THAT(line, testing::StartsWith("started ")) << line;
    // Skips the eight characters of "started ", so "started 1234" gives 1234.
    const auto kernel_pid = static_cast<std::uint32_t>(std::stoul(line.substr(8)));
    zorl::test::Opened kernel(kernel_pid, "sing-box.exe");
    ASSERT_TRUE(kernel.valid());
    // The process id is kept before the kill, because the service's log line names the client by
    // it.
    const std::uint32_t client_pid = child.pid();

    child.kill();
    EXPECT_TRUE(kernel.ends_within(10'000));
    EXPECT_TRUE(zorl::test::eventually([&] {
        return logged(
            fmt::format("[warn] 客户端 pid={} 已退出，自动停止 TUN 并还原路由", client_pid));
    }));
    const auto status = backend_.status();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->running);
    // Losing the client counts as an ordinary stop, so no error is recorded. The roll-back test
    // below expects the opposite.
    EXPECT_FALSE(status->last_error);
    EXPECT_TRUE(zorl::test::eventually([&] { return !fs::exists(tun_dir() / L"sing-box.pid"); }));
}

TEST_F(ServiceE2E, AStartWhoseReplyCannotBeDeliveredIsRolledBack) {
    const fs::path config = data_dir() / L"client-config.json";
    ASSERT_TRUE(zorl::base::replace_file(config, tunnel_config, L"client-config.tmp",
                                         zorl::base::TempOpen::create_or_truncate));
    auto child = start_child(config);
    ASSERT_TRUE(child.started());
    // The client goes away once the kernel is recorded, before its controller answers.
    ASSERT_TRUE(
        zorl::test::eventually([&] { return fs::exists(tun_dir() / L"sing-box.pid"); }, 30s, 1ms));
    child.kill();

    // The line appears only after the service has tried to deliver its reply and failed, well
    // after the kill, hence the long limit of 40 seconds.
    EXPECT_TRUE(zorl::test::eventually(
        [&] { return logged("[error] start 回复未能在期限内送达，回滚已启动的运行时"); }, 40s));
    EXPECT_TRUE(zorl::test::eventually([&] { return logged("[warn] 连接结束：写回复失败："); }));
    const auto status = backend_.status();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_FALSE(status->running);
    ASSERT_TRUE(status->last_error);
    EXPECT_EQ(status->last_error->code, zorl_tun::TunErrorCode::tun_start_failed);
    EXPECT_EQ(status->last_error->message, "启动回复未能送达客户端，已回滚");
    EXPECT_FALSE(fs::exists(tun_dir() / L"sing-box.pid"));
}

TEST_F(ServiceE2E, AServiceStopEndsTheTunnelAndReportsStoppedWithExitCodeZero) {
    auto session = zorl_tun::TunSession::new_windows(nullptr);
    auto ticket = session->record_intent("p1");
    const auto started = session->start(ticket, tunnel_config, {"p1", "p1", {}});
    ASSERT_TRUE(started) << started.error().message();
    zorl::test::Opened kernel(started->pid, "sing-box.exe");
    ASSERT_TRUE(kernel.valid());

    // Controls other than stop and shutdown change nothing.
    SERVICE_STATUS status{};
    ::ControlService(service_.get(), SERVICE_CONTROL_PAUSE, &status);
    // Interrogate makes the service report its status again, so the values checked below are from
    // after the pause request. Pause is not among the accepted controls.
    ASSERT_TRUE(::ControlService(service_.get(), SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status.dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_TRUE(kernel.running());

    ASSERT_TRUE(request_stop());
    // The exit code is final only once the service has stopped, so the wait must come before the
    // query.
    ASSERT_TRUE(wait_for(SERVICE_STOPPED));
    EXPECT_EQ(query().dwWin32ExitCode, 0u);
    EXPECT_TRUE(kernel.ends_within(5'000));
    EXPECT_TRUE(logged("[info] 命名管道已停止"));
    EXPECT_TRUE(logged("[info] 服务停止"));
    EXPECT_FALSE(fs::exists(tun_dir() / L"sing-box.pid"));
}

TEST_F(ServiceE2E, AServiceThatCannotSetUpReportsStoppedWithItsOwnExitCode) {
    // The service started by SetUp holds the pipe, and it must let go before the console instance
    // can create it.
    ASSERT_TRUE(request_stop());
    ASSERT_TRUE(wait_for(SERVICE_STOPPED));

    // The pipe is held by a console instance: the service stops with 1066 and 1.
    {
        const std::wstring exe = zorl::test::fixture_path(L"zorl-cli-service.exe").wstring();
        zorl::test::Child console(exe, {L"--console"}, true);
        ASSERT_TRUE(console.started());
        // Its log lines echo on its standard output; it serves once the pipe is ready.
        std::string line;
        // Reads at most 20 lines, so an unexpected log cannot keep the loop going. If the ready
        // line is not among them, the assertion shows the last line read.
        for (int i = 0; i < 20 && line.find("[info] 命名管道已就绪") == std::string::npos; ++i)
            line = console.read_line();
        ASSERT_THAT(line,
                    HasSubstr(fmt::format("[info] 命名管道已就绪：{}", zorl::test::e2e_pipe_name)));
        ASSERT_TRUE(start_call(true));
        ASSERT_TRUE(wait_for(SERVICE_STOPPED));
        // ERROR_SERVICE_SPECIFIC_ERROR is 1066 and tells the reader that the real code is in the
        // service-specific field, which is checked next.
        EXPECT_EQ(query().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
        EXPECT_EQ(query().dwServiceSpecificExitCode, 1u);
        EXPECT_TRUE(logged(fmt::format("[error] 服务无法启动：创建命名管道 {} 失败（Win32 ",
                                       zorl::test::e2e_pipe_name)));
        EXPECT_TRUE(logged("[warn] 常见原因：同名管道已被别的进程创建，或安装目录/ACL 不完整"));
    }

    // A data folder that cannot be protected: the service refuses before opening its log.
    // (The stopped service process may still hold its log for a moment.)
    ASSERT_TRUE(zorl::test::eventually(
        [&] { return zorl::base::remove_tree(logs_dir()).has_value(); }, 10s, 50ms));
    // The folder makes way for a plain file of the same name, so the service finds something there
    // that it cannot use as a folder.
    ASSERT_TRUE(zorl::base::remove_tree(tun_dir()));
    ASSERT_TRUE(zorl::base::replace_file(tun_dir(), "not a folder", L"tun.tmp",
                                         zorl::base::TempOpen::create_or_truncate));
    ASSERT_TRUE(start_call(true));
    ASSERT_TRUE(wait_for(SERVICE_STOPPED));
    EXPECT_EQ(query().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(query().dwServiceSpecificExitCode, 1u);
    // The log folder was removed above, so a log file here could only come from this last start.
    // Its absence shows that the service gave up before opening one.
    EXPECT_FALSE(fs::exists(logs_dir() / L"service.log"));
    ::DeleteFileW(tun_dir().c_str());
}

// The program's output and exit code for a command line.
struct Run {
    std::string out;
    // The runner uses 99 for a program that could not be started or gave no exit code, a value
    // that no test expects.
    DWORD code = 0;
};
Run run_service_program(const std::vector<std::wstring>& args) {
    namespace process = zorl::base::process;
    const std::wstring exe = zorl::test::fixture_path(L"zorl-cli-service.exe").wstring();
    std::wstring command = process::quote_argument(exe);
    for (const auto& a : args) command += L" " + process::quote_argument(a);
    auto pipe = process::output_pipe();
    if (!pipe) return {"<no pipe>", 99};
    // Only standard output is connected to the pipe. What the program writes to standard error
    // does not reach the result.
    auto child = process::start(exe, command, 0, {nullptr, pipe->write.get(), nullptr});
    // Our copy of the write end must be closed before reading. While it is open the pipe never
    // reports its end, and the loop below would hang after the program exits.
    pipe->write.reset();
    if (!child) return {"<not started: " + child.error().describe() + ">", 99};
    Run r;
    char buffer[4096];
    DWORD got = 0;
    // The output is drained before the wait. Waiting first could block both sides, with the
    // program stuck on a full pipe and this process waiting for it to exit.
    while (::ReadFile(pipe->read.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        r.out.append(buffer, got);
    child->wait(std::chrono::seconds(30));
    r.code = child->exit_code().value_or(99);
    return r;
}

TEST_F(ServiceE2E, ASecondInstanceInTheConsoleCannotTakeThePipe) {
    // The service started by SetUp already owns the pipe. The extra "--install" changes nothing:
    // the program still goes the console way and fails on the pipe.
    const auto console = run_service_program({L"--console", L"--install"});
    EXPECT_EQ(console.code, 1u);
    EXPECT_THAT(console.out, HasSubstr(fmt::format("[error] 无法启动：创建命名管道 {} 失败（Win32 ",
                                                   zorl::test::e2e_pipe_name)));
    // The running service is untouched and keeps serving.
    EXPECT_EQ(query().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(backend_.status());
}

TEST(ServiceCommandLine, TheFirstArgumentDecides) {
    struct Case {
        std::vector<std::wstring> args;
        DWORD code;
        std::string out;  // standard output
    };
    const std::string usage =
        "zorl-cli-service.exe — Zorl Windows 特权服务\n\n用法：\n"
        "zorl-cli-service.exe                          由 SCM 启动（LocalSystem）\n"
        "zorl-cli-service.exe --console                前台运行，开发/验证用\n"
        "zorl-cli-service.exe --help\n";
    // Options are case-sensitive: "--help" prints the usage and exits with 0 whatever follows it,
    // while "--Help" prints the same text but exits with 2. "--client" and "--service" also give
    // 2, with nothing on standard output.
    const Case cases[] = {
        {{L"-h"}, 0, usage},     {{L"--help", L"--console"}, 0, usage},
        {{L"--Help"}, 2, usage}, {{L"--client"}, 2, ""},
        {{L"--service"}, 2, ""},
    };
    // The program may call the service dispatcher: no other test's service may be starting.
    const zorl::test::ServiceStartLock no_start;
    for (const Case& c : cases) {
        const auto r = run_service_program(c.args);
        EXPECT_EQ(r.code, c.code) << zorl::base::narrow(c.args[0]);
        EXPECT_EQ(r.out, c.out) << zorl::base::narrow(c.args[0]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The child mode is decided before the test framework sees the arguments, so a child client
    // never runs the tests itself. It needs exactly the option and one path; any other command
    // line runs the tests.
    if (argc == 3 && std::string(argv[1]) == "--tun-start")
        return tun_start_child(zorl::base::path_from_utf8(argv[2]));
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
