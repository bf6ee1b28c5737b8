/*
 * Exercises the life of a proxy lease against a private registry key and a temporary folder, so
 * the real system proxy stays out of it. Taking a lease saves the user's settings to a lease file,
 * holds a lock and points the proxy at a local port; releasing it writes the settings back. A
 * start-up cleanup does the same for a lease whose client ended early. The fixture shares one key,
 * one notification log and one scripted backend among the holders a test creates. Tests first put
 * settings in place, then act through a holder, then compare registry, files, lock and log
 * records.
 */
#include "src/proxy/lease.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <variant>

#include "base/file.hpp"
#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "tests/proxy/proxy_test_support.hpp"
#include "tests/support/log_capture.hpp"

namespace zorl_cli::proxy {
namespace {

namespace log = zorl::base::log;
using ::testing::Contains;
using zorl::test::dword_value;
using ::testing::ElementsAre;
using zorl::test::GuardPlace;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zorl::test::NotifyLog;
using zorl::test::RawValue;
using zorl::test::ScopedEnv;
using ::testing::StartsWith;
using zorl::test::sz_value;
using zorl::test::TempDir;
using zorl::test::TestKey;
using zorl::base::path_to_utf8;
using zorl::test::CapturedRecord;
using zorl::test::LogCapture;

// Log target of the records these tests compare. The exact matches on the log hold only because
// `logged()` filters by it.
constexpr std::string_view kTarget = "zorl_cli_lib::proxy";

// An id is 32 lowercase hex digits; uppercase is refused. The length test matters by itself, since
// `all_of` is true for an empty string.
bool is_lease_id(const std::string& id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The Windows backend with switches that make single operations misbehave.
class ScriptedBackend final : public SystemProxyBackend {
  public:
    // `where` carries the key and the notifier, so calls passed on to `real_` change the same
    // registry values that the fixture reads back.
    explicit ScriptedBackend(InternetSettings where) : real_(std::move(where)) {}

    std::expected<nlohmann::json, std::string> snapshot() const override {
        return real_.snapshot();
    }
    // With fail_set: the values are written, then the call reports a failure.
    std::expected<void, std::string> set(std::uint16_t port) const override {
        // The real write runs before the switch is looked at, and its own result is dropped when
        // `fail_set` is on. The registry has then already changed, which gives the caller
        // something to undo.
        auto r = real_.set(port);
        if (fail_set) return std::unexpected(std::string("写 ProxyServer 失败：测试"));
        return r;
    }
    // With ignore_restore: reports success and writes nothing.
    std::expected<void, std::string> restore_system_proxy(
        const nlohmann::json& payload) const override {
        // The proxy keeps pointing at the lease's endpoint although the caller hears success, so
        // only a read of the settings afterwards can tell.
        if (ignore_restore) return {};
        return real_.restore_system_proxy(payload);
    }
    std::expected<std::optional<std::string>, std::string> read_current_proxy() const override {
        return real_.read_current_proxy();
    }
    std::expected<std::uint32_t, std::string> clear_orphaned_proxy() const override {
        return real_.clear_orphaned_proxy();
    }

    // Both switches start off, which makes the backend a plain pass-through. A test flips them
    // through the fixture's `backend_` while a holder uses the same object.
    std::atomic<bool> fail_set = false;
    std::atomic<bool> ignore_restore = false;

  private:
    WindowsSystemProxy real_;
};

// The three registry values a lease saves and restores. An empty optional means the value does not
// exist, which differs from a ProxyEnable of 0 or an empty ProxyServer.
struct Settings {
    std::optional<std::uint32_t> enable;
    std::optional<std::string> server;
    std::optional<std::string> pac;
    bool operator==(const Settings&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Settings`. A missing value prints as "-": {0, nullopt, nullopt} becomes "{0, -, -}".
void PrintTo(const Settings& s, std::ostream* os) {
    *os << "{" << (s.enable ? std::to_string(*s.enable) : "-") << ", " << s.server.value_or("-")
        << ", " << s.pac.value_or("-") << "}";
}

class LeaseTest : public ::testing::Test {
  protected:
    // Runs after all members are built, so records logged during their setup are dropped as well.
    LeaseTest() { logs_.clear(); }

    // Replaces the whole state: the three values are removed first, so an empty optional leaves no
    // value behind from an earlier case. A failed ASSERT here returns from this helper only, and
    // the calling test goes on.
    void put_settings(const Settings& s) {
        key_.remove(L"ProxyEnable");
        key_.remove(L"ProxyServer");
        key_.remove(L"AutoConfigURL");
        if (s.enable) {
            ASSERT_TRUE(key_.put(L"ProxyEnable", dword_value(*s.enable)));
        }
        if (s.server) {
            ASSERT_TRUE(key_.put(L"ProxyServer", sz_value(*s.server)));
        }
        if (s.pac) {
            ASSERT_TRUE(key_.put(L"AutoConfigURL", sz_value(*s.pac)));
        }
        // Empties the notification log, so that a later `take()` shows only what came after this
        // setup.
        notes_.take();
    }
    Settings settings() const {
        Settings s;
        if (auto v = key_.get(L"ProxyEnable")) {
            EXPECT_EQ(v->type, static_cast<DWORD>(REG_DWORD));
            // The bytes are little-endian, the reverse of `dword_value`: 258 is stored as 02 01 00
            // 00 and read as 2 | 1 << 8.
            s.enable = v->data[0] | v->data[1] << 8 | v->data[2] << 16 | v->data[3] << 24;
        }
        auto text = [&](const wchar_t* name) -> std::optional<std::string> {
            auto v = key_.get(name);
            if (!v) return std::nullopt;
            // Two bytes make one UTF-16 unit, and the stored NUL counts as one. "ab" takes 6
            // bytes, gives 3 units, and is cut back to 2 below so that it compares equal to the
            // text that was put in.
            std::wstring w(v->data.size() / 2, L'\0');
            std::memcpy(w.data(), v->data.data(), w.size() * 2);
            while (!w.empty() && w.back() == L'\0') w.pop_back();
            return zorl::base::narrow(w);
        };
        s.server = text(L"ProxyServer");
        s.pac = text(L"AutoConfigURL");
        return s;
    }

    // Each call gives an independent client over the same folder, backend and guard setup. Two
    // holders in one test therefore compete for the same lease and lock file.
    std::unique_ptr<LeaseHolder> make_holder() {
        return std::make_unique<LeaseHolder>(user_dir_, user_dir_, backend_, place_.setup());
    }
    std::filesystem::path lease_file() const { return user_dir_ / L"proxy-lease.json"; }
    std::filesystem::path lock_file() const { return user_dir_ / L"proxy-lease.lock"; }
    // Whether another process could take the lease lock now.
    int other_process_try_lock() const {
        // 0 means the other process got the lock and 1 that it was refused. A helper that did not
        // run or finish gives -1, so it cannot pass for either answer.
        return zorl::test::run_fake_guard({L"try-lock", lock_file().wstring()});
    }
    std::vector<CapturedRecord> logged() const { return logs_.records_of(kTarget); }
    // Creates the folder first because the fixture only names `user_dir_`. Binary mode keeps the
    // bytes exactly as given.
    void write_text(const std::filesystem::path& path, std::string_view text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // A lease as a crashed client on port 17890 would have left it.
    void write_crashed_lease(std::string_view payload) {
        write_text(lease_file(),
                   std::string(R"({"schema":1,"lease_id":"00112233445566778899aabbccddeeff",)"
                               R"("platform":"windows","endpoint":"127.0.0.1:17890","payload":)") +
                       std::string(payload) +
                       R"(,"owner":{"pid":4242,"started_at":1,"exe":""},"created_at":1})");
    }
    // Plants a RunOnce entry with a dummy command. Tests look only at whether it survives, so the
    // text does not matter.
    void set_run_once() {
        ASSERT_TRUE(place_.run_once_key().put(guard::kRunOnceValue, sz_value("\"x\"")));
    }

    LogCapture logs_;
    // The order of the members counts: `user_dir_` and `place_` are built from `dir_`, and
    // `backend_` from `key_` and `notes_`.
    TempDir dir_;
    std::filesystem::path user_dir_ = dir_.path() / L"user" / L".zorl-cli";
    // `false` leaves the guard program out, so a lease is taken without one unless the test calls
    // `install_guard()`.
    GuardPlace place_{dir_.path(), false};
    TestKey key_{L"lease"};
    // The backend's notifier keeps a pointer to this object. Declared before `backend_`, it is
    // destroyed after it.
    NotifyLog notes_;
    std::shared_ptr<ScriptedBackend> backend_ =
        std::make_shared<ScriptedBackend>(zorl::test::settings_at(key_, notes_));
};

// Follows one full cycle, then a second one on the same holder to show that a released holder can
// be used again.
TEST_F(LeaseTest, TakeWritesTheLeaseAndPointsTheProxyAtTheKernelAndReleaseRestores) {
    // All three values are set, so the test can see the PAC address disappear on take and come
    // back on release.
    const Settings user{1, "http=10.0.0.1:3128;https=10.0.0.1:3129", "http://pac/x.pac"};
    put_settings(user);
    auto holder = make_holder();
    // The two clock readings bracket the call; `created_at` must lie between them, ends included.
    const std::int64_t before = zorl::base::unix_millis(zorl::base::system_now());
    ASSERT_TRUE(take_lease(*holder, 17890).has_value());
    const std::int64_t after = zorl::base::unix_millis(zorl::base::system_now());

    // The lease: every key, in order, indented by two blanks.
    auto lease = read_lease(lease_file());
    // There are two layers: the outer one fails on a read error, the inner one is empty when no
    // lease file exists. Both must hold before `**lease`.
    ASSERT_TRUE(lease.has_value() && lease->has_value());
    const ProxyLease& l = **lease;
    EXPECT_TRUE(is_lease_id(l.lease_id)) << l.lease_id;
    EXPECT_GE(l.created_at, before);
    EXPECT_LE(l.created_at, after);
    const std::string exe = path_to_utf8(*zorl::base::current_exe_path());
    // The whole file is compared as text, which pins key order, indentation and the missing final
    // newline. `started_at` must equal `created_at`, and the exe path goes through the JSON
    // quoting because Windows paths contain backslashes.
    const std::string expected =
        "{\n"
        "  \"schema\": 1,\n"
        "  \"lease_id\": \"" +
        l.lease_id +
        "\",\n"
        "  \"platform\": \"windows\",\n"
        "  \"endpoint\": \"127.0.0.1:17890\",\n"
        "  \"payload\": {\n"
        "    \"auto_config_url\": \"http://pac/x.pac\",\n"
        "    \"proxy_enable\": 1,\n"
        "    \"proxy_server\": \"http=10.0.0.1:3128;https=10.0.0.1:3129\"\n"
        "  },\n"
        "  \"owner\": {\n"
        "    \"pid\": " +
        std::to_string(::GetCurrentProcessId()) +
        ",\n"
        "    \"started_at\": " +
        std::to_string(l.created_at) +
        ",\n"
        "    \"exe\": " +
        zorl::base::json::quote(exe) +
        "\n"
        "  },\n"
        "  \"created_at\": " +
        std::to_string(l.created_at) +
        "\n"
        "}";
    EXPECT_EQ(*zorl::base::read_file(lease_file()), expected);

    // The proxy points at the kernel, the PAC script is gone, the lock is held.
    EXPECT_EQ(settings(), (Settings{1, "127.0.0.1:17890", std::nullopt}));
    EXPECT_TRUE(holder->holds_lock());
    EXPECT_EQ(other_process_try_lock(), 1);
    // No guard program beside this client: the lease is taken anyway, with two warnings.
    EXPECT_THAT(logged(),
                Contains(CapturedRecord{
                    log::Level::warn, std::string(kTarget),
                    "代理看门狗没起来（异常退出时只能等下次启动还原）：找不到随包的代理看门狗：" +
                        path_to_utf8(place_.guard_path())}));
    EXPECT_THAT(logged(),
                Contains(CapturedRecord{
                    log::Level::warn, std::string(kTarget),
                    "注册登录兜底失败（重启后只能等下次启动应用还原）：找不到随包的代理看门狗：" +
                        path_to_utf8(place_.guard_path())}));
    // Drops the notifications sent by the take, so the check after the release sees only those of
    // the restore.
    notes_.take();
    logs_.clear();

    ASSERT_TRUE(release(*holder).has_value());
    EXPECT_EQ(settings(), user);
    EXPECT_THAT(notes_.take(), ElementsAre(kOptionSettingsChanged, kOptionRefresh));
    EXPECT_FALSE(std::filesystem::exists(lease_file()));
    // Release frees the lock but leaves the lock file on disk, which is why the probe below can
    // open it and report 0.
    EXPECT_TRUE(std::filesystem::exists(lock_file()));
    EXPECT_FALSE(holder->holds_lock());
    EXPECT_EQ(other_process_try_lock(), 0);
    EXPECT_THAT(
        logged(),
        ElementsAre(CapturedRecord{
            log::Level::info, std::string(kTarget),
            "系统代理收尾：Restored（当前 Some(\"http=10.0.0.1:3128;https=10.0.0.1:3129\")）"}));

    // A new lease gets a new id.
    ASSERT_TRUE(take_lease(*holder, 17899).has_value());
    auto second = read_lease(lease_file());
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_NE((*second)->lease_id, l.lease_id);
    EXPECT_EQ((*second)->endpoint, "127.0.0.1:17899");
    ASSERT_TRUE(release(*holder).has_value());
    EXPECT_EQ(settings(), user);
}

TEST_F(LeaseTest, TakeStartsTheGuardAndRegistersItUntilRelease) {
    place_.install_guard();
    const auto record = dir_.path() / L"guard-runs.txt";
    // Set before the take, because the guard is started there and can only see variables that
    // exist by then.
    ScopedEnv record_env(L"ZORL_FAKE_GUARD_RECORD", record.wstring());
    ScopedEnv lock_env(L"ZORL_FAKE_GUARD_LOCK", (user_dir_ / L"proxy-guard.lock").wstring());
    put_settings({0, std::nullopt, std::nullopt});
    auto holder = make_holder();

    ASSERT_TRUE(take_lease(*holder, 17891).has_value());
    // The command is in quotes because the guard's path contains a blank ("client folder");
    // unquoted, it could be split there.
    EXPECT_EQ(place_.run_once(),
              zorl::test::wide_value(REG_SZ, L"\"" + place_.guard_path().wstring() + L"\""));
    // The guard is a separate process and writes its line in its own time, so the test polls the
    // file, for up to 20 s. The size check then protects `runs[0]`.
    const auto runs = zorl::test::wait_for_lines(record, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_THAT(runs[0], HasSubstr(" lock=locked "));
    // The program runs from the test's temporary folder, and Windows does not delete the file of a
    // running program. The process has to be gone before that folder is cleaned up.
    zorl::test::end_process(zorl::test::pid_of(runs[0]), place_.guard_path());
    // With the guard in place, neither of the two warnings of a take without a guard may appear.
    EXPECT_THAT(logged(),
                Not(Contains(::testing::Field(&CapturedRecord::level, log::Level::warn))));

    ASSERT_TRUE(release(*holder).has_value());
    EXPECT_EQ(place_.run_once(), std::nullopt);
    EXPECT_EQ(settings(), (Settings{0, std::nullopt, std::nullopt}));
}

TEST_F(LeaseTest, OnlyOneLeaseAtATime) {
    put_settings({});
    auto holder = make_holder();
    ASSERT_TRUE(take_lease(*holder, 17890).has_value());
    // A second take on the same holder is refused with its own message, different from the one
    // another client gets below.
    EXPECT_EQ(take_lease(*holder, 17891).error(), "系统代理已经在这次连接里打开过");

    // A second client (its own handle on the lock file) finds the first one's lease.
    auto other = make_holder();
    EXPECT_EQ(take_lease(*other, 17892).error(), "代理租约正被另一个实例持有");
    logs_.clear();
    // Cleanup must not mistake a live lease for a left one. It logs the refusal and leaves the
    // settings alone, as the check on 17890 confirms.
    cleanup_previous(*other);
    EXPECT_THAT(logged(),
                ElementsAre(CapturedRecord{log::Level::warn, std::string(kTarget),
                                           "清理上次的系统代理失败：代理租约正被另一个实例持有"}));
    EXPECT_EQ(settings(), (Settings{1, "127.0.0.1:17890", std::nullopt}));
    ASSERT_TRUE(release(*holder).has_value());
    EXPECT_EQ(settings(), Settings{});
}

// Here the lock is held but there is no lease file, and the error differs from the one given when
// another client's lease is there.
TEST_F(LeaseTest, TakeFailsWhileAnotherProcessHoldsTheLockWithoutALease) {
    put_settings({1, "10.0.0.1:3128", std::nullopt});
    zorl::test::LockHolderProcess other(lock_file(), dir_.path() / L"ready");
    // The helper reports ready only once its marker file exists. Taking the lease before that
    // would race with its locking.
    ASSERT_TRUE(other.ready());
    auto holder = make_holder();
    EXPECT_EQ(take_lease(*holder, 17890).error(), "另一个实例正持有代理租约");
    EXPECT_FALSE(std::filesystem::exists(lease_file()));
    EXPECT_EQ(settings(), (Settings{1, "10.0.0.1:3128", std::nullopt}));
    EXPECT_FALSE(holder->holds_lock());
}

TEST_F(LeaseTest, AFailedSetIsUndone) {
    place_.install_guard();
    const auto record = dir_.path() / L"guard-runs.txt";
    ScopedEnv record_env(L"ZORL_FAKE_GUARD_RECORD", record.wstring());
    const Settings user{1, "10.0.0.1:3128", "http://pac"};
    put_settings(user);
    backend_->fail_set = true;
    auto holder = make_holder();
    EXPECT_EQ(take_lease(*holder, 17890).error(), "写 ProxyServer 失败：测试");
    // The guard already started is left to end by itself.
    const auto runs = zorl::test::wait_for_lines(record, 1);
    ASSERT_EQ(runs.size(), 1u);
    zorl::test::end_process(zorl::test::pid_of(runs[0]), place_.guard_path());
    EXPECT_EQ(settings(), user);
    EXPECT_FALSE(std::filesystem::exists(lease_file()));
    EXPECT_EQ(place_.run_once(), std::nullopt);
    EXPECT_FALSE(holder->holds_lock());
    EXPECT_EQ(other_process_try_lock(), 0);
}

// While the restore has not taken effect, the lease file is the only copy of the user's settings.
// It must therefore stay, together with the lock, until a retry works.
TEST_F(LeaseTest, AFailedReleaseKeepsTheLeaseHeldUntilARetrySucceeds) {
    put_settings({0, "10.0.0.1:3128", std::nullopt});
    auto holder = make_holder();
    ASSERT_TRUE(take_lease(*holder, 17890).has_value());

    backend_->ignore_restore = true;
    // The backend claimed success, so this error can only come from reading the proxy again after
    // the restore and finding the lease's own endpoint there.
    EXPECT_EQ(release(*holder).error(), "还原后 127.0.0.1:17890 仍被系统代理使用");
    EXPECT_TRUE(holder->holds_lock());
    EXPECT_TRUE(std::filesystem::exists(lease_file()));
    logs_.clear();
    // Even the holder that owns the lease is refused here: cleanup deals with leases that nobody
    // holds.
    cleanup_previous(*holder);
    EXPECT_THAT(logged(),
                ElementsAre(CapturedRecord{log::Level::warn, std::string(kTarget),
                                           "清理上次的系统代理失败：代理租约正被另一个实例持有"}));
    EXPECT_EQ(take_lease(*holder, 17890).error(), "系统代理已经在这次连接里打开过");

    backend_->ignore_restore = false;
    // The retry restores from the kept lease file. A switched-off proxy gets its server text back
    // too, not only the 0.
    ASSERT_TRUE(release(*holder).has_value());
    EXPECT_FALSE(holder->holds_lock());
    EXPECT_EQ(settings(), (Settings{0, "10.0.0.1:3128", std::nullopt}));
}

TEST_F(LeaseTest, ReleaseWithTheLeaseGoneTurnsOffTheClientsOwnProxy) {
    put_settings({1, "10.0.0.1:3128", std::nullopt});
    auto holder = make_holder();
    ASSERT_TRUE(take_lease(*holder, 17894).has_value());
    // Only the file goes; the holder still has the lock and still counts as having a lease.
    std::filesystem::remove(lease_file());
    logs_.clear();
    ASSERT_TRUE(release(*holder).has_value());
    // The earlier settings are lost with the lease, but the proxy no longer points at a
    // port that closes with the kernel.
    EXPECT_EQ(settings(), (Settings{0, std::nullopt, std::nullopt}));
    EXPECT_FALSE(holder->holds_lock());
    EXPECT_THAT(logged(), ElementsAre(CapturedRecord{
                              log::Level::warn, std::string(kTarget),
                              "清掉 1 项指向本机代理端口的残留设置（没有对应的租约）"}));

    // Someone else's proxy is left as it is.
    ASSERT_TRUE(take_lease(*holder, 17894).has_value());
    std::filesystem::remove(lease_file());
    // Another program takes over the proxy while the lease file is gone. Release must still
    // succeed and free the holder without writing anything.
    put_settings({1, "10.0.0.1:3128", std::nullopt});
    ASSERT_TRUE(release(*holder).has_value());
    EXPECT_EQ(settings(), (Settings{1, "10.0.0.1:3128", std::nullopt}));
}

TEST_F(LeaseTest, ALeaseLeftByACrashedClientIsRestoredAtTheNextStart) {
    // No guard is installed, so the take cannot register one. The entry is planted by hand, and
    // again after the crash, so that its absence at the end proves that cleanup removed it.
    set_run_once();
    put_settings({0, std::nullopt, std::nullopt});
    {
        auto crashed = make_holder();
        ASSERT_TRUE(take_lease(*crashed, 17890).has_value());
        // Without this the holder would still own the lock. The lease file and the proxy setting
        // stay behind, as the two checks below confirm.
        crashed->lock.reset();  // the process ends without releasing: its lock frees itself
    }
    ASSERT_TRUE(std::filesystem::exists(lease_file()));
    ASSERT_EQ(settings(), (Settings{1, "127.0.0.1:17890", std::nullopt}));
    set_run_once();
    logs_.clear();
    notes_.take();

    auto next = make_holder();
    cleanup_previous(*next);
    EXPECT_EQ(settings(), (Settings{0, std::nullopt, std::nullopt}));
    EXPECT_THAT(notes_.take(), ElementsAre(kOptionSettingsChanged, kOptionRefresh));
    EXPECT_FALSE(std::filesystem::exists(lease_file()));
    EXPECT_EQ(place_.run_once(), std::nullopt);
    EXPECT_THAT(logged(), ElementsAre(CapturedRecord{log::Level::info, std::string(kTarget),
                                                     "系统代理收尾：Restored（当前 None）"}));
}

// The outcome follows from the proxy in force. If it equals the lease's endpoint, the payload is
// written back (Restored). If it equals what the payload would put in force, nothing is left to do
// (AlreadyRestored). Otherwise the settings belong to someone else (LeftAlone).
TEST_F(LeaseTest, ALeftLeaseIsRestoredOnlyWhileTheProxyStillPointsAtTheClient) {
    struct Case {
        const char* what;
        Settings now;
        // The saved settings as JSON, either an object or an array in the order enable, server,
        // PAC address.
        std::string payload;
        std::string status;
        // Whether the warning about another program's change is expected; it goes with LeftAlone.
        bool warned;
        // Whether cleanup should write the registry; only Restored does.
        bool written;
    };
    const Case cases[] = {
        {"still the client's endpoint",
         {1, "127.0.0.1:17890", std::nullopt},
         R"({"proxy_enable":1,"proxy_server":"10.0.0.1:3128","auto_config_url":"http://pac"})",
         "Restored",
         false,
         true},
        {"the user has set another proxy meanwhile",
         {1, "10.0.0.1:9999", std::nullopt},
         R"({"proxy_enable":0,"proxy_server":null,"auto_config_url":null})",
         "LeftAlone",
         true,
         false},
        {"no proxy, and the payload had none",
         {0, "127.0.0.1:17890", std::nullopt},
         R"({"proxy_enable":0,"proxy_server":"10.0.0.1:3128","auto_config_url":null})",
         "AlreadyRestored",
         false,
         false},
        {"no proxy, but the payload had one",
         {std::nullopt, std::nullopt, std::nullopt},
         R"({"proxy_enable":1,"proxy_server":"10.0.0.1:3128","auto_config_url":null})",
         "LeftAlone",
         true,
         false},
        {"the payload's own proxy is in force again",
         {1, "10.0.0.1:3128", std::nullopt},
         R"([1,"10.0.0.1:3128",null])",
         "AlreadyRestored",
         false,
         false},
        {"the endpoint in another form does not count",
         {1, "127.0.0.1:+17890", std::nullopt},
         R"({"proxy_enable":0})",
         "LeftAlone",
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_settings(c.now);
        write_crashed_lease(c.payload);
        set_run_once();
        logs_.clear();
        auto holder = make_holder();
        cleanup_previous(*holder);

        // Only the first case writes, so its payload can stand here as the expected result; in the
        // others the settings must not move.
        const Settings expected = c.written ? Settings{1, "10.0.0.1:3128", "http://pac"} : c.now;
        EXPECT_EQ(settings(), expected);
        // A write sends two notifications, settings changed and refresh. Zero shows that the
        // settings were not even rewritten with the same values.
        EXPECT_EQ(notes_.take().size(), c.written ? 2u : 0u);
        // The lease is used up whatever the outcome, and so is the RunOnce entry. A kept lease
        // would be judged again at the next start.
        EXPECT_FALSE(std::filesystem::exists(lease_file()));
        EXPECT_EQ(place_.run_once(), std::nullopt);
        std::vector<CapturedRecord> expected_logs;
        // The warning comes before the closing record, and the comparison below checks that order.
        if (c.warned)
            expected_logs.push_back(
                {log::Level::warn, std::string(kTarget), "系统代理已被其他程序改过，保留现状"});
        auto now = backend_->read_current_proxy();
        // `*now` asks whether a proxy is in force and `**now` is its text. A disabled proxy reads
        // as "None" even when a server is stored.
        const std::string current = *now ? "Some(\"" + **now + "\")" : "None";
        expected_logs.push_back({log::Level::info, std::string(kTarget),
                                 "系统代理收尾：" + c.status + "（当前 " + current + "）"});
        EXPECT_EQ(logged(), expected_logs);
    }
}

TEST_F(LeaseTest, WithoutALeaseOnlyAnOrphanedProxyOfTheClientIsCleared) {
    // Only an enabled proxy on the client's own ports counts as orphaned. 17893 lies in
    // 17890-17899 and is switched off, its server removed and the PAC address kept. 17900 is one
    // past the range, 7890 belongs to other programs, and the last one is already off.
    const struct {
        Settings now;
        Settings after;
        bool cleared;
    } cases[] = {
        {{1, "127.0.0.1:17893", "http://pac"}, {0, std::nullopt, "http://pac"}, true},
        {{1, "127.0.0.1:17900", std::nullopt}, {1, "127.0.0.1:17900", std::nullopt}, false},
        {{1, "127.0.0.1:7890", std::nullopt}, {1, "127.0.0.1:7890", std::nullopt}, false},
        {{0, "127.0.0.1:17893", std::nullopt}, {0, "127.0.0.1:17893", std::nullopt}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now.server.value_or(""));
        put_settings(c.now);
        set_run_once();
        logs_.clear();
        auto holder = make_holder();
        cleanup_previous(*holder);
        EXPECT_EQ(settings(), c.after);
        // The entry goes even when no setting had to be cleared, because without a lease there is
        // nothing to restore at login.
        EXPECT_EQ(place_.run_once(), std::nullopt);
        if (c.cleared)
            EXPECT_THAT(logged(), ElementsAre(CapturedRecord{
                                      log::Level::warn, std::string(kTarget),
                                      "清掉 1 项指向本机代理端口的残留设置（没有对应的租约）"}));
        else
            EXPECT_THAT(logged(), IsEmpty());
    }
}

// A lease that cannot be read might still describe settings worth restoring, so it blocks cleanup
// and new leases alike instead of being overwritten.
TEST_F(LeaseTest, AnUnreadableLeaseStaysUntilItIsGone) {
    put_settings({1, "127.0.0.1:17890", std::nullopt});
    write_text(
        lease_file(),
        R"({"schema":1,"lease_id":"x","platform":"windows","endpoint":"127.0.0.1:17890","payload":{}})");
    set_run_once();
    auto holder = make_holder();
    cleanup_previous(*holder);
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].level, log::Level::warn);
    EXPECT_THAT(logged()[0].message,
                StartsWith("清理上次的系统代理失败：读代理租约失败：missing field `owner`"));
    EXPECT_TRUE(std::filesystem::exists(lease_file()));
    // Unlike the other cleanups, this one keeps the RunOnce entry, along with the lease it belongs
    // to.
    EXPECT_TRUE(place_.run_once().has_value());
    EXPECT_EQ(settings(), (Settings{1, "127.0.0.1:17890", std::nullopt}));
    EXPECT_THAT(take_lease(*holder, 17890).error(),
                StartsWith("读代理租约失败：missing field `owner`"));
    // The endpoint matches the text in the file, but an unreadable lease does not prove ownership,
    // so the address is reported as a conflict.
    EXPECT_EQ(find_conflict(*holder), "127.0.0.1:17890");

    std::filesystem::remove(lease_file());
    ASSERT_TRUE(take_lease(*holder, 17890).has_value());
    ASSERT_TRUE(release(*holder).has_value());
}

TEST_F(LeaseTest, FindConflictNamesAnotherLocalProxyOnly) {
    auto holder = make_holder();
    const struct {
        Settings now;
        std::optional<std::string> conflict;
    } cases[] = {
        {{1, "127.0.0.1:7890", std::nullopt}, "127.0.0.1:7890"},
        {{1, "localhost:17899", std::nullopt}, "localhost:17899"},
        {{1, "127.0.0.1:+7895", std::nullopt}, "127.0.0.1:+7895"},
        {{1, "127.0.0.1:17890", std::nullopt}, "127.0.0.1:17890"},
        {{1, "127.0.0.1:8080", std::nullopt}, std::nullopt},
        {{1, "127.0.0.1:7900", std::nullopt}, std::nullopt},
        {{1, "127.0.0.2:7890", std::nullopt}, std::nullopt},
        {{1, "LOCALHOST:7890", std::nullopt}, std::nullopt},
        {{1, "http=127.0.0.1:7890;https=127.0.0.1:7890", std::nullopt}, std::nullopt},
        {{1, "127.0.0.1:", std::nullopt}, std::nullopt},
        {{1, "127.0.0.1:65536", std::nullopt}, std::nullopt},
        {{1, "127.0.0.1:7890 ", std::nullopt}, std::nullopt},
        {{0, "127.0.0.1:7890", std::nullopt}, std::nullopt},
        {{1, std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now.server.value_or("(none)"));
        put_settings(c.now);
        EXPECT_EQ(find_conflict(*holder), c.conflict);
    }

    // The setting of this client's own lease is no conflict.
    write_crashed_lease(R"({"proxy_enable":0})");
    put_settings({1, "127.0.0.1:17890", std::nullopt});
    EXPECT_EQ(lease_endpoint(*holder), "127.0.0.1:17890");
    EXPECT_EQ(find_conflict(*holder), std::nullopt);
}

TEST_F(LeaseTest, FindConflictHoldsBothPortRangesToTheirEnds) {
    // Another program's proxy on 7890-7899 or on this client's own 17890-17899 is a
    // conflict; the ports just outside either range are not.
    auto holder = make_holder();
    // Both ends of each range belong to it: 7890 and 7899 conflict while 7889 and 7900 do not, and
    // 17890-17899 behaves alike.
    const struct {
        std::uint16_t port;
        bool conflict;
    } cases[] = {
        {7889, false}, {7890, true},   {7891, true},  {7898, true},  {7899, true},
        {7900, false}, {17889, false}, {17890, true}, {17899, true}, {17900, false},
    };
    for (const char* host : {"127.0.0.1", "localhost"}) {
        for (const auto& c : cases) {
            const std::string server = fmt::format("{}:{}", host, c.port);
            SCOPED_TRACE(server);
            put_settings({1, server, std::nullopt});
            EXPECT_EQ(find_conflict(*holder),
                      c.conflict ? std::optional<std::string>(server) : std::nullopt);
        }
    }
}

TEST_F(LeaseTest, AtomicJsonWrites) {
    // A drive root has no parent folder to write in, so the call is refused as bad input, with 0
    // as the system error code.
    auto root = write_json_atomic(L"C:\\", "{}");
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error(), (FileError{FileError::Kind::invalid_input, 0, "path has no parent"}));

    const auto target = dir_.path() / L"new" / L"folder" / L"proxy-lease.json";
    // Neither "new" nor "folder" exists yet, so the first write has to create them. The second one
    // must replace the existing file.
    ASSERT_TRUE(write_json_atomic(target, "{\"a\":1}").has_value());
    ASSERT_TRUE(write_json_atomic(target, "{}").has_value());
    EXPECT_EQ(*zorl::base::read_file(target), "{}");
    std::vector<std::filesystem::path> names;
    // Listing the folder shows that no temporary file is left beside the target after two writes.
    for (const auto& e : std::filesystem::directory_iterator(target.parent_path()))
        names.push_back(e.path().filename());
    EXPECT_THAT(names, ElementsAre(std::filesystem::path(L"proxy-lease.json")));

    // A target that cannot be replaced (a folder stands there): the temporary file goes.
    const auto blocked = dir_.path() / L"blocked";
    std::filesystem::create_directories(blocked / L"proxy-lease.json");
    auto failed = write_json_atomic(blocked / L"proxy-lease.json", "{}");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, FileError::Kind::os);
    names.clear();
    for (const auto& e : std::filesystem::directory_iterator(blocked))
        names.push_back(e.path().filename());
    EXPECT_THAT(names, ElementsAre(std::filesystem::path(L"proxy-lease.json")));
}

TEST_F(LeaseTest, LeaseFilesReadStrictly) {
    auto none = read_lease(lease_file());
    // A missing file is not an error: reading gives an empty result and removing succeeds, so
    // callers need not check first.
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_TRUE(remove_lease(lease_file()).has_value());

    // The fields are filled by position: schema, id, platform, endpoint, payload, owner (pid,
    // start time, exe), creation time.
    ProxyLease lease{
        1,
        new_lease_id(),
        "windows",
        "127.0.0.1:17890",
        nlohmann::json::parse(R"({"auto_config_url":null,"proxy_enable":0,"proxy_server":""})"),
        LeaseOwner{7, 99, "C:\\app\\zorl-cli.exe"},
        99};
    ASSERT_TRUE(write_lease(lease_file(), lease).has_value());
    auto back = read_lease(lease_file());
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, lease);

    // Keys in any order, unknown keys skipped, records as arrays.
    write_text(lease_file(),
               R"({"extra":true,"created_at":5,"owner":[1,5,""],"payload":null,"endpoint":"e",)"
               R"("platform":"p","lease_id":"i","schema":2})");
    auto loose = read_lease(lease_file());
    ASSERT_TRUE(loose.has_value() && loose->has_value()) << loose.error().text;
    EXPECT_EQ((*loose)->owner, (LeaseOwner{1, 5, ""}));
    EXPECT_EQ((*loose)->schema, 2u);

    // A repeated key is an error rather than a case of the last one winning. The array form needs
    // all seven fields; this one has six, as `created_at` is missing.
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {R"({"schema":1,"schema":1})", "duplicate field `schema`"},
        {"not json", "invalid literal"},
        {R"([1,"i","p","e",{},{"pid":1,"started_at":1,"exe":""}])", "invalid length"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        write_text(lease_file(), b.text);
        auto r = read_lease(lease_file());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, FileError::Kind::invalid_data);
        EXPECT_THAT(r.error().text, HasSubstr(b.error));
    }
    // Removal does not parse the file, so the last malformed lease can still be deleted.
    EXPECT_TRUE(remove_lease(lease_file()).has_value());
    EXPECT_FALSE(std::filesystem::exists(lease_file()));

    const auto id = new_lease_id();
    EXPECT_TRUE(is_lease_id(id)) << id;
    EXPECT_NE(id, new_lease_id());
}

}  // namespace
}  // namespace zorl_cli::proxy
