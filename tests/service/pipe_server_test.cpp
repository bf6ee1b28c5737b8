// The pipe server on a real named pipe, with this test program as its pinned client: the
// request and reply deadlines, clients that go away, the refusal without a reply, the
// late start's roll-back and the stop.
#include "src/service/pipe_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/text.hpp"
#include "src/service/acl.hpp"
#include "src/service/file_digest.hpp"
#include "tests/service/log_lines.hpp"
#include "tests/service/service_identity.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "zorl-tun/windows/peer.hpp"

namespace zorl_service {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
namespace fs = std::filesystem;

std::expected<acl::Descriptor, DWORD> stored_descriptor(const fs::path& folder) {
    const auto name = folder.filename().wstring();
    return acl::descriptor_from_sddl(
        name == L"logs" || name == L"state" ? acl::readable_by_users : acl::administrators_only);
}

// A pipe server on a pipe of this test, serving on its own thread until stopped.
struct Served {
    zorl::test::TempDir tmp;
    fs::path install = tmp.path() / L"Program Files" / L"zorl-cli";
    fs::path data = tmp.path() / L"ProgramData" / L"zorl-cli";
    std::string pipe = fmt::format(R"(\\.\pipe\zorl-cli-helper-test-{}-{})",
                                   ::GetCurrentProcessId(), zorl::base::random_u32());
    std::shared_ptr<svclog::ServiceLog> log;
    std::shared_ptr<TunServer> server;
    std::future<std::expected<void, std::string>> loop;

    explicit Served(pipe_server::Limits limits = {}) {
        zorl::test::use_service_identity();
        fs::create_directories(install / L"runtime");
        fs::create_directories(data / L"state");
        fs::copy_file(zorl::test::kernel_file(), install / L"runtime" / L"sing-box.exe");
        fs::copy_file(zorl::test::driver_file(), install / L"runtime" / L"wintun.dll");
        pin(*sha256_file(*zorl::base::current_exe_path()));
        log = svclog::open_in(data / L"logs", false);
        TunServerOptions options;
        options.data_dir = data;
        options.install_dir = install;
        options.allocate_port = [] { return std::uint16_t{zorl::test::free_tcp_port()}; };
        options.read_descriptor = stored_descriptor;
        server = std::make_shared<TunServer>(log, options);
        pipe_server::stop_requested() = false;
        loop = std::async(std::launch::async, [this, limits] {
            return pipe_server::serve(*log, server, pipe, limits);
        });
        zorl::test::eventually([&] { return pipe_server::listening_pipe().load() != nullptr; });
    }
    ~Served() {
        stop();
        server::stop_tun(*server);
    }
    std::expected<void, std::string> stop() {
        if (!loop.valid()) return {};
        pipe_server::stop_requested() = true;
        zorl::test::eventually(
            [&] {
                if (const HANDLE h = pipe_server::listening_pipe().load()) ::CancelIoEx(h, nullptr);
                return loop.wait_for(0ms) == std::future_status::ready;
            },
            10s, 50ms);
        return loop.get();
    }
    void pin(const std::string& digest) {
        tmp.write("ProgramData/zorl-cli/state/client.sha256", "v1 " + digest + "\n");
    }
    std::vector<std::string> lines() const { return zorl::test::log_lines(data / L"logs"); }
    bool logged(const std::string& line) const {
        return zorl::test::eventually([&] {
            const auto l = lines();
            return std::find(l.begin(), l.end(), line) != l.end();
        });
    }

    zorl::base::FileHandle connect() const {
        const std::wstring name = zorl::base::widen(pipe);
        zorl::base::FileHandle h;
        zorl::test::eventually(
            [&] {
                h = zorl::base::FileHandle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                         0, nullptr, OPEN_EXISTING, 0, nullptr));
                return h.valid();
            },
            5s, 10ms);
        return h;
    }
    // One frame out (when given) and everything that comes back.
    std::string exchange(const zorl::base::FileHandle& h, std::optional<std::string> body) const {
        if (body) {
            std::string frame(4, '\0');
            const auto n = static_cast<std::uint32_t>(body->size());
            for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
            frame += *body;
            DWORD put = 0;
            ::WriteFile(h.get(), frame.data(), static_cast<DWORD>(frame.size()), &put, nullptr);
        }
        std::string reply;
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
            reply.append(buffer, got);
        return reply.size() >= 4 ? reply.substr(4) : reply;
    }
    std::string request(std::string body) const { return exchange(connect(), std::move(body)); }
};

constexpr const char* status_idle =
    R"({"ok":true,"result":{"clash_api":null,"last_error":null,"pid":null,"running":false,"since":null}})";

TEST(PipeServer, ServesOneRequestPerConnectionAndStopsOnRequest) {
    Served s;
    EXPECT_EQ(s.request(R"({"method":"status"})"), status_idle);
    EXPECT_EQ(s.request(R"({"method":"stop"})"), R"({"ok":true,"result":null})");
    EXPECT_EQ(s.request(R"({"method":"Status"})"),
              R"({"ok":false,"code":"bad_request","message":"未知 method：Status"})");
    EXPECT_TRUE(s.logged(fmt::format("[info] 命名管道已就绪：{}", s.pipe)));
    EXPECT_THAT(s.lines(),
                Contains(fmt::format("[info] 接受客户端 pid={} image={} 签名=<hash-pin>",
                                     ::GetCurrentProcessId(),
                                     zorl::base::path_to_utf8(*zorl::base::current_exe_path()))));

    // A second server on the same pipe cannot set it up.
    const auto second = pipe_server::serve(*s.log, s.server, s.pipe);
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error(),
                testing::StartsWith(fmt::format("创建命名管道 {} 失败（Win32 ", s.pipe)));
    EXPECT_THAT(second.error(), testing::EndsWith("）；同名管道可能已被其他进程占用"));

    EXPECT_TRUE(s.stop());
    EXPECT_THAT(s.lines(), Contains("[info] 命名管道已停止"));
    EXPECT_EQ(pipe_server::listening_pipe().load(), nullptr);
}

TEST(PipeServer, ClientsThatSendNothingOrLeaveAreCutOffAndTheNextIsServed) {
    pipe_server::Limits limits;
    limits.first_request = 300ms;
    Served s(limits);
    {
        const auto silent = s.connect();
        ASSERT_TRUE(silent);
        EXPECT_EQ(s.exchange(silent, std::nullopt), "");  // closed without a reply
    }
    EXPECT_TRUE(s.logged("[warn] 断开连接：客户端 300 ms 内没有发送请求"));
    {
        const auto leaving = s.connect();  // closes at once
    }
    EXPECT_EQ(s.request(R"({"method":"status"})"), status_idle);
    // An oversized frame header ends the connection without a reply.
    const auto big = s.connect();
    const char header[4] = {0, 0, 0x30, 0};
    DWORD put = 0;
    ::WriteFile(big.get(), header, 4, &put, nullptr);
    EXPECT_EQ(s.exchange(big, std::nullopt), "");
    EXPECT_TRUE(s.logged("[warn] 连接结束：读取请求失败：帧长度 3145728 超出上限 2097152"));
    for (const auto& line : s.lines()) EXPECT_THAT(line, testing::Not(HasSubstr("[error]")));
}

TEST(PipeServer, TheFirstRequestIsDueWithinTheLimitOfTheConnectNotOfTheCheck) {
    const std::wstring name =
        zorl::base::widen(fmt::format(R"(\\.\pipe\zorl-cli-first-request-{}-{})",
                                      ::GetCurrentProcessId(), zorl::base::random_u32()));
    zorl::base::FileHandle server(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536,
        65536, 0, nullptr));
    ASSERT_TRUE(server);
    zorl::base::FileHandle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(client);
    // The client check took 1.5 s of a 2 s limit: half a second is left for the request.
    const auto started = std::chrono::steady_clock::now();
    const auto read = pipe_server::read_request(server.get(), 2000ms, started - 1500ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, zorl_tun::IoError::Kind::timed_out);
    EXPECT_EQ(read.error().message, "客户端 2000 ms 内没有发送请求");
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 1500ms);
}

TEST(PipeServer, ARefusedClientGetsNoReply) {
    Served s;
    s.pin(std::string(64, 'c'));
    EXPECT_EQ(s.request(R"({"method":"status"})"), "");
    EXPECT_TRUE(s.logged(
        fmt::format("[warn] 拒绝客户端：客户端不被允许：{}：客户端哈希与安装时钉住的值不符",
                    zorl::base::path_to_utf8(*zorl::base::current_exe_path()))));
}

TEST(PipeServer, AStartDeliveredTooLateIsRolledBack) {
    pipe_server::Limits limits;
    limits.delivery = 0ms;
    Served s(limits);
    const std::string config =
        R"({"inbounds":[{"type":"tun","address":"172.19.0.1/30"}],"log":{"level":"warn"}})";
    const std::string reply =
        s.request(nlohmann::json{{"method", "start"}, {"config", config}}.dump());
    EXPECT_THAT(reply, testing::StartsWith(R"({"ok":true,"result":{"clash_api":)"));
    EXPECT_TRUE(s.logged("[error] start 回复未能在期限内送达，回滚已启动的运行时"));
    EXPECT_THAT(s.request(R"({"method":"status"})"),
                HasSubstr(R"("message":"启动回复未能送达客户端，已回滚")"));
    EXPECT_THAT(s.request(R"({"method":"status"})"), HasSubstr(R"("running":false)"));
}

// The console user's rights on the pipe as its DACL reads in SDDL: FILE_READ_DATA,
// FILE_WRITE_DATA, FILE_READ_ATTRIBUTES and SYNCHRONIZE.
const std::wstring user_rights = L"0x100083";

// The access entries of the pipe's DACL as SDDL.
std::wstring pipe_dacl(HANDLE pipe) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                          nullptr, nullptr, &raw) != ERROR_SUCCESS)
        return L"<unreadable>";
    wchar_t* text = nullptr;
    std::wstring sddl = L"<unconvertible>";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            raw, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        sddl = text;
        ::LocalFree(text);
    }
    ::LocalFree(raw);
    return sddl;
}

TEST(PipeServer, TheAccessListFollowsTheUserAtTheConsole) {
    // The console user as the system would report it across a user switch and a log-off.
    auto console = std::make_shared<std::mutex>();
    auto user = std::make_shared<std::optional<std::wstring>>(L"S-1-5-21-1-2-3-1001");
    pipe_server::Limits limits;
    limits.console_check = 50ms;
    limits.console_user = [console, user] {
        const std::scoped_lock lock(*console);
        return *user;
    };
    const auto set_user = [&](std::optional<std::wstring> sid) {
        const std::scoped_lock lock(*console);
        *user = std::move(sid);
    };
    const auto granted = [](const std::wstring& sid) {
        return zorl::test::eventually([&] {
            const HANDLE pipe = pipe_server::listening_pipe().load();
            const std::wstring dacl = pipe ? pipe_dacl(pipe) : L"";
            return dacl.find(L"(A;;GA;;;SY)(A;;GA;;;BA)(A;;" + user_rights + L";;;" + sid + L")") !=
                   std::wstring::npos;
        });
    };
    Served s(limits);
    EXPECT_TRUE(granted(L"S-1-5-21-1-2-3-1001"));

    // Another user at the console: the access list names them while the wait goes on.
    set_user(L"S-1-5-21-1-2-3-1002");
    EXPECT_TRUE(granted(L"S-1-5-21-1-2-3-1002"));
    EXPECT_THAT(s.lines(), Contains("[info] 管道 ACL 已改为当前控制台用户 S-1-5-21-1-2-3-1002"));
    EXPECT_THAT(s.lines(), testing::Not(Contains(HasSubstr("S-1-5-21-1-2-3-1001"))));

    // Nobody at the console: INTERACTIVE, as when the service starts before any log-on.
    set_user(std::nullopt);
    EXPECT_TRUE(granted(L"IU"));
    EXPECT_TRUE(s.logged(
        "[warn] 取不到当前控制台用户 SID（服务可能早于登录启动），管道 ACL 退回 INTERACTIVE"));
    set_user(L"S-1-5-21-1-2-3-1003");
    EXPECT_TRUE(granted(L"S-1-5-21-1-2-3-1003"));
    EXPECT_EQ(s.request(R"({"method":"status"})"), status_idle);
}

// What a token of this process's user alone (every group of it disabled, so that neither the
// Administrators' nor anyone else's entry applies) is granted of `desired` on `object`; the
// system's own access check of the object's descriptor, as wine does not enforce a pipe's.
std::optional<ACCESS_MASK> granted_to_user_alone(HANDLE object, ACCESS_MASK desired) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (::GetSecurityInfo(
            object, SE_KERNEL_OBJECT,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            nullptr, nullptr, nullptr, nullptr, &raw) != ERROR_SUCCESS)
        return std::nullopt;
    const acl::Descriptor descriptor(raw);
    HANDLE process_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process_token))
        return std::nullopt;
    const zorl::base::Handle token(process_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenGroups, buffer.data(), size, &size))
        return std::nullopt;
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    std::vector<SID_AND_ATTRIBUTES> disabled(groups->Groups, groups->Groups + groups->GroupCount);
    for (auto& group : disabled) group.Attributes = 0;
    HANDLE restricted = nullptr;
    if (!::CreateRestrictedToken(token.get(), DISABLE_MAX_PRIVILEGE,
                                 static_cast<DWORD>(disabled.size()), disabled.data(), 0, nullptr,
                                 0, nullptr, &restricted))
        return std::nullopt;
    const zorl::base::Handle restricted_token(restricted);
    HANDLE impersonation = nullptr;
    if (!::DuplicateToken(restricted_token.get(), SecurityImpersonation, &impersonation))
        return std::nullopt;
    const zorl::base::Handle user_alone(impersonation);
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                            FILE_ALL_ACCESS};
    ::MapGenericMask(&desired, &mapping);
    PRIVILEGE_SET privileges{};
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    if (!::AccessCheck(descriptor.get(), user_alone.get(), desired, &mapping, &privileges,
                       &privileges_size, &granted, &allowed))
        return std::nullopt;
    return allowed ? granted : 0;
}

TEST(PipeServer, TheConsoleUserMayReadAndWriteThePipeButNeverChangeItsAccess) {
    // This process's own user as the user at the console.
    const auto self = acl::own_user_sid();
    ASSERT_TRUE(self);
    auto user = std::make_shared<std::atomic<bool>>(true);
    pipe_server::Limits limits;
    limits.console_check = 50ms;
    limits.console_user = [self, user]() -> std::optional<std::wstring> {
        return *user ? self : std::optional<std::wstring>(L"S-1-5-21-1-2-3-1001");
    };
    Served s(limits);
    const auto check = [](const char* when) {
        SCOPED_TRACE(when);
        const HANDLE pipe = pipe_server::listening_pipe().load();
        ASSERT_NE(pipe, nullptr);
        // What the client really asks for when it opens the pipe is granted, and nothing
        // more is: wine does not check a pipe's DACL on an open, so the system's own check
        // stands in for the refusal that Windows would give the client.
        ACCESS_MASK client = zorl_tun::pipe_client::pipe_access;
        GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                FILE_ALL_ACCESS};
        ::MapGenericMask(&client, &mapping);
        EXPECT_NE(client & FILE_READ_DATA, 0u);
        EXPECT_NE(client & FILE_WRITE_DATA, 0u);
        EXPECT_EQ(granted_to_user_alone(pipe, zorl_tun::pipe_client::pipe_access), client);
        EXPECT_EQ(granted_to_user_alone(pipe, MAXIMUM_ALLOWED), client);
        // Above all no FILE_CREATE_PIPE_INSTANCE (FILE_APPEND_DATA), with which a process of
        // the user could make an instance of the pipe's name and serve its clients itself;
        // so an open for GENERIC_READ | GENERIC_WRITE, which holds it, is refused as a whole.
        static_assert(FILE_CREATE_PIPE_INSTANCE == FILE_APPEND_DATA);
        for (const ACCESS_MASK forbidden :
             {ACCESS_MASK{FILE_CREATE_PIPE_INSTANCE}, ACCESS_MASK{GENERIC_WRITE},
              ACCESS_MASK{GENERIC_READ | GENERIC_WRITE}, ACCESS_MASK{FILE_WRITE_ATTRIBUTES},
              ACCESS_MASK{FILE_WRITE_EA}, ACCESS_MASK{WRITE_DAC}, ACCESS_MASK{WRITE_OWNER},
              ACCESS_MASK{DELETE}, ACCESS_MASK{GENERIC_ALL}})
            EXPECT_EQ(granted_to_user_alone(pipe, forbidden), ACCESS_MASK{0}) << forbidden;
        // The owner, who may always change the access list, is LocalSystem (the
        // Administrators for a process that is not LocalSystem, as this test program).
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR raw = nullptr;
        ASSERT_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                    nullptr, nullptr, nullptr, &raw),
                  DWORD{ERROR_SUCCESS});
        const acl::Descriptor descriptor(raw);
        EXPECT_TRUE(acl::is_admin_sid(owner));
    };
    check("when the pipe is made");
    // The access list the follower puts in place for the next user at the console grants as
    // little; the user's own again after that.
    *user = false;
    ASSERT_TRUE(s.logged("[info] 管道 ACL 已改为当前控制台用户 S-1-5-21-1-2-3-1001"));
    EXPECT_EQ(granted_to_user_alone(pipe_server::listening_pipe().load(), MAXIMUM_ALLOWED),
              ACCESS_MASK{0});
    *user = true;
    ASSERT_TRUE(s.logged(
        fmt::format("[info] 管道 ACL 已改为当前控制台用户 {}", zorl::base::narrow(*self))));
    check("after the follower's change");
    EXPECT_EQ(s.request(R"({"method":"status"})"), status_idle);
}

TEST(PipeServer, TheDescriptorGrantsSystemAdministratorsAndTheConsoleUser) {
    bool fallback = true;
    const std::wstring sddl = pipe_server::security_descriptor_text(&fallback);
    EXPECT_TRUE(sddl.starts_with(L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100083;;;") ||
                sddl.starts_with(L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100083;;;"))
        << zorl::base::narrow(sddl);
    EXPECT_TRUE(sddl.ends_with(L")"));
    if (fallback) {
        EXPECT_TRUE(sddl.ends_with(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100083;;;IU)"));
    }
    EXPECT_TRUE(acl::descriptor_from_sddl(sddl));
}

}  // namespace
}  // namespace zorl_service
