// Crash recovery with the real guard program: a stand-in client (tests/fixtures/runtime_owner)
// runs the stand-in kernel and takes the proxy lease through the client library, which
// points the prefix's proxy settings at the kernel and launches zorl-cli-proxy-guard.exe
// from beside it; the client is then killed and the guard must put the user's settings
// back exactly. These tests change the prefix's own Internet Settings.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/file_lock.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/win.hpp"
#include "src/proxy/lease.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/client_port.hpp"

namespace zorl_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zorl::test::Child;
using zorl::test::Opened;

constexpr wchar_t kInternetSettings[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr wchar_t kRunOnce[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// A registry value as stored: type and bytes; none when it does not exist.
using Stored = std::optional<std::pair<DWORD, std::vector<BYTE>>>;

Stored read_value(const wchar_t* key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                       &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<BYTE> data(size);
    if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(),
                       &size) != ERROR_SUCCESS)
        return std::nullopt;
    data.resize(size);
    return std::pair{type, std::move(data)};
}

void write_value(const wchar_t* key, const wchar_t* name, const Stored& value) {
    if (value)
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key, name, value->first, value->second.data(),
                          static_cast<DWORD>(value->second.size()));
    else
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
}

Stored dword(DWORD v) {
    return std::pair{DWORD{REG_DWORD},
                     std::vector<BYTE>{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}};
}
Stored text(std::string_view utf8) {
    const std::wstring w = zorl::base::widen(utf8);
    const auto* bytes = reinterpret_cast<const BYTE*>(w.c_str());
    return std::pair{DWORD{REG_SZ}, std::vector<BYTE>(bytes, bytes + (w.size() + 1) * 2)};
}

// The values a test changes, put back as they were when it ends.
class KeptValue {
  public:
    KeptValue(const wchar_t* key, const wchar_t* name)
        : key_(key), name_(name), old_(read_value(key, name)) {}
    ~KeptValue() { write_value(key_, name_, old_); }
    KeptValue(const KeptValue&) = delete;
    KeptValue& operator=(const KeptValue&) = delete;

  private:
    const wchar_t* key_;
    const wchar_t* name_;
    Stored old_;
};

// The user's RunOnce key, which Windows always has and a new wine prefix lacks; made for
// the test when missing and then removed again.
class RunOnceKey {
  public:
    RunOnceKey() {
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, kRunOnce, 0, nullptr, 0, KEY_READ, nullptr, &key,
                              &disposition) == ERROR_SUCCESS) {
            const zorl::base::registry::RegKey owned(key);
            created_ = disposition == REG_CREATED_NEW_KEY;
        }
    }
    ~RunOnceKey() {
        if (created_) ::RegDeleteKeyW(HKEY_CURRENT_USER, kRunOnce);
    }
    RunOnceKey(const RunOnceKey&) = delete;
    RunOnceKey& operator=(const RunOnceKey&) = delete;

  private:
    bool created_ = false;
};

struct Settings {
    Stored enable, server, pac;
    bool operator==(const Settings&) const = default;
};

Settings read_settings() {
    return {read_value(kInternetSettings, L"ProxyEnable"),
            read_value(kInternetSettings, L"ProxyServer"),
            read_value(kInternetSettings, L"AutoConfigURL")};
}
void write_settings(const Settings& s) {
    write_value(kInternetSettings, L"ProxyEnable", s.enable);
    write_value(kInternetSettings, L"ProxyServer", s.server);
    write_value(kInternetSettings, L"AutoConfigURL", s.pac);
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    auto bytes = zorl::base::read_file(path);
    if (!bytes) return lines;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes->find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(bytes->substr(start, end - start));
    return lines;
}

// The id of a running zorl-cli-proxy-guard.exe started by `parent`; 0 when there is none.
// (Polling the guard's lock instead would take it for a moment and could turn the guard away.)
std::uint32_t guard_child_of(std::uint32_t parent) {
    const auto listed = zorl::base::process::running();
    if (!listed) return 0;
    for (const auto& p : *listed)
        if (p.parent == parent && ::lstrcmpiW(p.image.c_str(), L"zorl-cli-proxy-guard.exe") == 0)
            return p.pid;
    return 0;
}

class GuardRecoveryTest : public ::testing::Test {
  protected:
    ~GuardRecoveryTest() override {
        // A guard still waiting ends by itself three passes after its lease is gone.
        std::error_code ec;
        fs::remove(user_dir() / "proxy-lease.json", ec);
        zorl::test::eventually([this] { return guard_lock_free(); }, 10s, 50ms);
    }

    fs::path user_dir() const { return home_.path() / ".zorl-cli"; }
    fs::path lease_file() const { return user_dir() / "proxy-lease.json"; }
    fs::path report_file() const { return user_dir() / "proxy-recovery-report.json"; }
    fs::path log_file() const { return user_dir() / "logs" / "proxy-guard.log"; }

    bool guard_lock_free() const {
        auto lock = zorl::base::file_lock::try_lock_file(user_dir() / "proxy-guard.lock");
        return lock && std::holds_alternative<zorl::base::file_lock::Locked>(*lock);
    }

    nlohmann::json report() const {
        auto bytes = zorl::base::read_file(report_file());
        if (!bytes) return nullptr;
        return nlohmann::json::parse(*bytes, nullptr, false);
    }

    zorl::test::TempDir home_;
    zorl::test::TempDir data_;
    zorl::test::ScopedEnv profile_{L"USERPROFILE", home_.path().wstring()};
    KeptValue enable_{kInternetSettings, L"ProxyEnable"};
    KeptValue server_{kInternetSettings, L"ProxyServer"};
    KeptValue pac_{kInternetSettings, L"AutoConfigURL"};
    KeptValue override_{kInternetSettings, L"ProxyOverride"};
    RunOnceKey run_once_key_;
    KeptValue run_once_{kRunOnce, L"zorl-cli-proxy-guard"};
};

struct SavedCase {
    const char* name;
    Settings before;                     // the user's settings when the client connects
    std::optional<std::string> current;  // the report's `current` after the restore
};
void PrintTo(const SavedCase& c, std::ostream* os) { *os << c.name; }

class CrashRecoveryTest : public GuardRecoveryTest,
                          public ::testing::WithParamInterface<SavedCase> {};

TEST_P(CrashRecoveryTest, TheGuardPutsTheSettingsBackWhenTheClientIsKilled) {
    const SavedCase& c = GetParam();
    write_settings(c.before);
    const auto started_at = zorl::base::unix_millis(zorl::base::system_now());

    const auto mixed = zorl::test::free_tcp_port();
    const auto clash = zorl::test::free_tcp_port();
    Child client(
        zorl::test::fixture_path(L"runtime_owner.exe"),
        {data_.path().wstring(), zorl::test::fake_kernel_exe().wstring(), std::to_wstring(mixed),
         std::to_wstring(clash), L"0123456789abcdef0123456789abcdef", L"lease"},
        true);
    std::vector<std::string> logged;  // the client library's log records
    std::string line = client.read_line();
    for (; line.starts_with("log "); line = client.read_line()) logged.push_back(line);
    ASSERT_THAT(line, StartsWith("pid ")) << line;
    EXPECT_THAT(logged, IsEmpty());  // the guard was launched and registered
    Opened kernel(static_cast<std::uint32_t>(std::stoul(line.substr(4))), "fake_kernel.exe");
    const std::string endpoint = fmt::format("127.0.0.1:{}", mixed);

    // Connected: the proxy points at the kernel, the lease is on disk, the guard watches.
    EXPECT_EQ(read_settings(), (Settings{dword(1), text(endpoint), std::nullopt}));
    ASSERT_TRUE(fs::exists(lease_file()));
    std::uint32_t guard_pid = 0;
    ASSERT_TRUE(zorl::test::eventually(
        [&] { return (guard_pid = guard_child_of(client.pid())) != 0; }, 30s, 20ms))
        << "the guard did not start";
    Opened guard(guard_pid, "zorl-cli-proxy-guard.exe");
    ASSERT_TRUE(guard.valid());
    // The guard makes its logs folder just before it takes its lock (which the test must
    // not probe: a probe could turn the starting guard away).
    ASSERT_TRUE(zorl::test::eventually([this] { return fs::is_directory(user_dir() / "logs"); },
                                       30s, 20ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(guard.running());
    EXPECT_TRUE(zorl::test::loopback_connects(mixed));

    // A second guard finds the first one and ends at once.
    const auto second_start = std::chrono::steady_clock::now();
    const auto second =
        zorl::test::run_program(zorl::test::fixture_path(L"zorl-cli-proxy-guard.exe"), {}, 20s);
    EXPECT_TRUE(second.finished);
    EXPECT_EQ(second.exit_code, 0u);
    // A second guard that went on would wait as long as the client lives (the limit above);
    // one that ends at once takes what a start costs on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - second_start, 10s);
    EXPECT_THAT(lines_of(log_file()), ElementsAre("[INFO] 另一个看门狗已在运行，退出"));
    // While the client lives the guard leaves everything alone.
    EXPECT_EQ(read_settings(), (Settings{dword(1), text(endpoint), std::nullopt}));

    client.kill();
    EXPECT_TRUE(kernel.ends_within(5000));

    // The guard's next pass restores, reports, deletes the lease and ends.
    ASSERT_TRUE(guard.ends_within(30000)) << "the guard did not end";
    EXPECT_TRUE(guard_lock_free());
    EXPECT_EQ(read_settings(), c.before);
    EXPECT_FALSE(fs::exists(lease_file()));
    // The next logon's run-once entry is the client's business; the guard leaves it.
    EXPECT_TRUE(read_value(kRunOnce, L"zorl-cli-proxy-guard").has_value());
    const nlohmann::json r = report();
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_EQ(r["status"], "restored");
    EXPECT_EQ(r["endpoint"], endpoint);
    EXPECT_EQ(r["current"], c.current ? nlohmann::json(*c.current) : nlohmann::json(nullptr));
    EXPECT_EQ(r["error"], nullptr);
    EXPECT_EQ(r["source"], "watchdog");
    EXPECT_GE(r["at"].get<std::int64_t>(), started_at);
    EXPECT_THAT(lines_of(log_file()),
                ElementsAre("[INFO] 另一个看门狗已在运行，退出",
                            fmt::format("[INFO] 处理完成：Restored（当前 {}）",
                                        c.current ? fmt::format("Some(\"{}\")", *c.current)
                                                  : std::string("None"))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashRecoveryTest,
    ::testing::Values(
        SavedCase{"SavedServerAndScript",
                  {dword(1), text("10.1.2.3:8080"), text("http://pac.example/proxy.pac")},
                  "10.1.2.3:8080"},
        SavedCase{"SavedProxyOff", {dword(0), std::nullopt, std::nullopt}, std::nullopt},
        SavedCase{"NothingSaved", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuardRecoveryTest, AnUnreadableLeaseIsKeptAsideAndADeadLoopbackProxySwitchedOff) {
    // One of the client's own ports that nobody listens on: the proxy is switched off and the
    // ProxyServer text stays.
    // It stays bound, not listening, while the guard runs, so no test beside this one can
    // start listening there meanwhile.
    const zorl::test::ClientPort own(false);
    const std::uint16_t port = own.port();
    ASSERT_NE(port, 0) << "every port of 17890 to 17899 is taken";
    const std::string dead = fmt::format("127.0.0.1:{}", port);
    write_settings({dword(1), text(dead), text("http://pac.example/proxy.pac")});
    ASSERT_TRUE(proxy::write_json_atomic(lease_file(), "{\"schema\": 1").has_value());

    const auto run =
        zorl::test::run_program(zorl::test::fixture_path(L"zorl-cli-proxy-guard.exe"), {}, 20s);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u);

    EXPECT_EQ(read_settings(),
              (Settings{dword(0), text(dead), text("http://pac.example/proxy.pac")}));
    EXPECT_FALSE(fs::exists(lease_file()));
    EXPECT_EQ(zorl::base::read_file(user_dir() / "proxy-lease.json.corrupt"),
              std::string("{\"schema\": 1"));
    const nlohmann::json r = report();
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["endpoint"], "");
    EXPECT_EQ(r["current"], nullptr);
    EXPECT_THAT(r["error"].get<std::string>(), StartsWith("代理租约无法解析："));
    const auto lines = lines_of(log_file());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(
        lines[0],
        StartsWith("[ERROR] 看门狗读到损坏的租约，已改名为 proxy-lease.json.corrupt 留存："));
    EXPECT_EQ(lines[1],
              fmt::format("[WARN] 系统代理 {} 指向的本机端口已无人监听，已关闭系统代理", dead));
    EXPECT_EQ(lines[2], "[INFO] 处理完成：Failed（当前 None）");
}

}  // namespace
}  // namespace zorl_cli
