// One pass of the guard over a lease in a real folder, with the proxy settings in memory:
// the decision table, the second reading of the lease, the report and when the lease goes.
#include "src/proxy/guard/guard.hpp"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <variant>

#include "base/file.hpp"
#include "base/file_lock.hpp"
#include "src/proxy/lease.hpp"
#include "base/socket.hpp"
#include "tests/proxy/proxy_test_support.hpp"
#include "tests/support/client_port.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli_proxy_guard {
namespace {

namespace fs = std::filesystem;
namespace proxy = zorl_cli::proxy;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zorl::test::CapturedRecord;
using zorl::test::ClientPort;
using zorl::test::LogCapture;
using Level = zorl::base::log::Level;

// The records that guard_tick logs are looked up under this target. The line that watch logs at
// its end carries the target zorl_cli_proxy_guard::run_windows, so a search for kTarget does not
// find it.
constexpr std::string_view kTarget = "zorl_cli_proxy_guard::guard";
constexpr std::string_view kEndpoint = "127.0.0.1:17890";
// The default id of a test lease. A test that needs a different lease with the same payload passes
// another id to write_lease.
constexpr std::string_view kLeaseId = "0123456789abcdef0123456789abcdef";

// The proxy settings in memory. A restore puts in force what the payload had in force.
class MemoryBackend final : public GuardBackend {
  public:
    // An empty value means that no proxy is in force. Restore and switch_off write it, and both
    // readings below take their answer from it.
    std::optional<std::string> current;
    std::optional<std::string> read_error;     // every read_current fails with it
    std::optional<std::string> restore_error;  // restore fails with it
    std::optional<std::string> verify_error;   // endpoint_in_use fails with it
    bool endpoint_comes_back = false;          // something sets the endpoint again at once
    // It runs before read_current forms its answer, so a test can change the lease file after the
    // pass has read it once and before it reads it again.
    std::function<void()> on_read;             // runs at every read_current

    // The overridden methods are const, so the counters have to be mutable to be raised in them.
    mutable int restores = 0;
    mutable int switch_offs = 0;

    // The hook goes first and an error wins over `current`, so a pass can meet both a changed
    // lease and a failing read.
    std::expected<std::optional<std::string>, std::string> read_current() const override {
        if (on_read) on_read();
        if (read_error) return std::unexpected(*read_error);
        return current;
    }
    // With nothing in force the answer is false, not an error. Only verify_error makes the check
    // itself fail.
    std::expected<bool, std::string> endpoint_in_use(std::string_view endpoint) const override {
        if (verify_error) return std::unexpected(*verify_error);
        return current && *current == endpoint;
    }
    // The call is counted before it can fail, which is why the RestoreFails case expects 1. With
    // endpoint_comes_back it reports success but leaves `current` alone, so only the
    // endpoint_in_use check afterwards can tell that the restore had no effect.
    std::expected<void, std::string> restore(const nlohmann::json& payload) const override {
        ++restores;
        if (restore_error) return std::unexpected(*restore_error);
        if (!endpoint_comes_back) self().current = backup_server(payload);
        return {};
    }
    std::optional<std::string> backup_server(const nlohmann::json& payload) const override {
        return WindowsGuardBackend().backup_server(payload);  // touches no registry
    }
    std::expected<void, std::string> switch_off() const override {
        ++switch_offs;
        self().current.reset();
        return {};
    }

  private:
    // Casting const away is defined only while the object itself is not const. The fixture's
    // backend_ is a plain member, so this holds; a MemoryBackend declared const would make the
    // writes to `current` undefined behaviour.
    MemoryBackend& self() const { return const_cast<MemoryBackend&>(*this); }
};

proxy::WinPayload proxy_off() { return {0u, std::nullopt, std::nullopt}; }
proxy::WinPayload proxy_on(std::string server) { return {1u, std::move(server), std::nullopt}; }

class GuardTickTest : public ::testing::Test {
  protected:
    fs::path lease_file() const { return dir_.path() / "proxy-lease.json"; }
    fs::path report_file() const { return dir_.path() / "proxy-recovery-report.json"; }
    fs::path lock_file() const { return dir_.path() / "proxy-lease.lock"; }

    // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this function:
    // the calling test goes on without a lease on disk.
    void write_lease(const proxy::WinPayload& payload, std::string_view id = kLeaseId) const {
        proxy::ProxyLease lease;
        lease.lease_id = std::string(id);
        lease.platform = "windows";
        lease.endpoint = std::string(kEndpoint);
        lease.payload = proxy::payload_to_json(payload);
        lease.owner = {4242, 1700000000000, "C:\\zorl\\zorl-cli.exe"};
        lease.created_at = 1700000000000;
        ASSERT_TRUE(proxy::write_lease(lease_file(), lease).has_value());
    }

    // The clock is fixed so that whole reports can be compared with ==. The time 1700000001234 is
    // the `at` value that the expected reports below carry.
    TickOutcome tick() const {
        TickOptions options;
        options.clock = [] {
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000001234));
        };
        options.probe = {300ms, 20ms};
        return guard_tick(dir_.path(), backend_, options);
    }

    // An outcome other than Done is recorded as a failure and replaced by an empty report. The
    // caller's further checks then still run, where std::get alone would throw
    // std::bad_variant_access.
    static RecoveryReport report_of(const TickOutcome& outcome) {
        EXPECT_TRUE(std::holds_alternative<Done>(outcome));
        return std::holds_alternative<Done>(outcome) ? std::get<Done>(outcome).report
                                                     : RecoveryReport{};
    }

    // A missing file and an unparsable one both give nullopt, but only the unparsable one fails
    // the test. Comparing the result with an expected report therefore also proves that the file
    // exists.
    std::optional<RecoveryReport> written_report() const {
        auto bytes = zorl::base::read_file(report_file());
        if (!bytes) return std::nullopt;
        auto report = zorl::base::json::from_text<RecoveryReport>(*bytes);
        EXPECT_TRUE(report.has_value()) << *bytes;
        return report ? std::optional(*report) : std::nullopt;
    }

    std::vector<std::string> file_names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            names.push_back(zorl::base::path_to_utf8(e.path().filename()));
        // A directory iterator has no specified order, so the names are sorted to let ElementsAre
        // compare them with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // GoogleTest builds a new fixture for each test and each parameter, so the folder, the
    // settings with their counters and the captured log do not carry over.
    zorl::test::TempDir dir_;
    MemoryBackend backend_;
    LogCapture capture_;
};

// ---------------------------------------------------------------- the decision table

struct DecisionCase {
    const char* name;
    std::optional<std::string> current;  // in force when the pass starts
    proxy::WinPayload saved;             // the lease's payload
    RecoveryStatus status;
    std::optional<std::string> reported;  // the report's `current`
    // Expected number of restore calls: 1 in the rows where the endpoint itself is in force, 0 in
    // the others.
    int restores;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter;
// without it, a failure would show the struct as raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class DecisionTest : public GuardTickTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, ActsOnlyWhileTheSettingsCarryTheEndpointAndDeletesTheLease) {
    const DecisionCase& c = GetParam();
    write_lease(c.saved);
    backend_.current = c.current;

    // The nullopt between the reported server and the time is the error: none of these outcomes
    // counts as a failure, not even left_alone.
    const RecoveryReport expected{c.status,     std::string(kEndpoint), c.reported,
                                  std::nullopt, 1700000001234,          RecoverySource::watchdog};
    EXPECT_EQ(tick(), TickOutcome(Done{expected}));
    EXPECT_EQ(written_report(), expected);
    EXPECT_EQ(backend_.restores, c.restores);
    EXPECT_EQ(backend_.switch_offs, 0);
    // The exact list shows two things at once: the lease is gone after each of the decisions, and
    // the lock file stays behind in the folder.
    EXPECT_THAT(file_names(), ElementsAre("proxy-lease.lock", "proxy-recovery-report.json"));
    EXPECT_THAT(capture_.records_of(kTarget), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecisionTest,
    ::testing::Values(
        DecisionCase{"RestoredSavedProxyOff", std::string(kEndpoint), proxy_off(),
                     RecoveryStatus::restored, std::nullopt, 1},
        DecisionCase{"RestoredSavedServer", std::string(kEndpoint), proxy_on("10.0.0.1:3128"),
                     RecoveryStatus::restored, "10.0.0.1:3128", 1},
        DecisionCase{"UserSwitchedTheProxyOff", std::nullopt, proxy_on("10.0.0.1:3128"),
                     RecoveryStatus::left_alone, std::nullopt, 0},
        DecisionCase{"AnotherProgramsServer", "10.9.9.9:8080", proxy_off(),
                     RecoveryStatus::left_alone, "10.9.9.9:8080", 0},
        DecisionCase{"EndpointOnlyInAPerProtocolList", "http=127.0.0.1:17890", proxy_off(),
                     RecoveryStatus::left_alone, "http=127.0.0.1:17890", 0},
        DecisionCase{"RestoredByHand", "10.0.0.1:3128", proxy_on("10.0.0.1:3128"),
                     RecoveryStatus::already_restored, "10.0.0.1:3128", 0},
        DecisionCase{"NothingInForceNorSaved", std::nullopt, proxy_off(),
                     RecoveryStatus::already_restored, std::nullopt, 0},
        DecisionCase{"SavedServerWasSwitchedOff", std::nullopt,
                     proxy::WinPayload{0u, "10.0.0.1:3128", std::nullopt},
                     RecoveryStatus::already_restored, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- failures keep the lease

struct FailureCase {
    const char* name;
    // It runs after the lease is written and the endpoint is in force, so each case starts from a
    // state that would be restored and breaks just one step.
    std::function<void(MemoryBackend&)> arrange;
    // The full text of the report: a prefix that names the failed step, then the backend's own
    // message.
    std::string error;
    // What the report gives as `current` after the failure. It is empty when the settings could
    // not be read, and the new server when the restore had already taken effect.
    std::optional<std::string> reported;
    int restores;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public GuardTickTest, public ::testing::WithParamInterface<FailureCase> {};

// A failed pass still writes its report, but unlike the decisions above it leaves the lease in
// place, so the saved settings are not lost.
TEST_P(FailureTest, ReportsFailedAndKeepsTheLease) {
    const FailureCase& c = GetParam();
    write_lease(proxy_on("10.0.0.1:3128"));
    backend_.current = std::string(kEndpoint);
    c.arrange(backend_);

    const RecoveryReport expected{
        RecoveryStatus::failed, std::string(kEndpoint),  c.reported, c.error,
        1700000001234,          RecoverySource::watchdog};
    EXPECT_EQ(tick(), TickOutcome(Done{expected}));
    EXPECT_EQ(written_report(), expected);
    EXPECT_EQ(backend_.restores, c.restores);
    EXPECT_TRUE(fs::exists(lease_file()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(
        FailureCase{"SettingsUnreadable",
                    [](MemoryBackend& b) { b.read_error = "打开 Internet Settings 失败：x"; },
                    "读取系统代理失败：打开 Internet Settings 失败：x", std::nullopt, 0},
        FailureCase{"RestoreFails",
                    [](MemoryBackend& b) { b.restore_error = "还原 ProxyServer 失败：x"; },
                    "还原系统代理失败：还原 ProxyServer 失败：x", std::string(kEndpoint), 1},
        FailureCase{"CheckAfterRestoreFails",
                    [](MemoryBackend& b) { b.verify_error = "打开 Internet Settings 失败：y"; },
                    "校验系统代理失败：打开 Internet Settings 失败：y", "10.0.0.1:3128", 1},
        FailureCase{"EndpointSetBackAtOnce", [](MemoryBackend& b) { b.endpoint_comes_back = true; },
                    "还原后 127.0.0.1:17890 仍被网络服务使用", std::string(kEndpoint), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- lease and lock

TEST_F(GuardTickTest, NoLeaseFileIsNoLeaseAndTouchesNothing) {
    backend_.current = std::string(kEndpoint);
    EXPECT_EQ(tick(), TickOutcome(NoLease{}));
    // The empty folder shows that such a pass writes no report and does not create the lock file
    // either.
    EXPECT_THAT(file_names(), IsEmpty());
}

TEST_F(GuardTickTest, WaitsWhileTheLeaseLockIsHeldOrCannotBeTested) {
    write_lease(proxy_off());
    backend_.current = std::string(kEndpoint);
    {
        // The lock is taken in the same process as the pass, so the test relies on a second
        // attempt from this process being refused as well. The block ends the hold before the lock
        // file is removed below.
        auto held = zorl::base::file_lock::try_lock_file(lock_file());
        // Both checks are needed: the call can succeed and still hold WouldBlock instead of
        // Locked.
        ASSERT_TRUE(held && std::holds_alternative<zorl::base::file_lock::Locked>(*held));
        EXPECT_EQ(tick(), TickOutcome(Waiting{}));
        // A lock held by a running client is the normal state, so waiting for it leaves no record.
        // Only the lock that cannot be tested, below, is worth a warning.
        EXPECT_THAT(capture_.records_of(kTarget), IsEmpty());
    }
    // A folder where the lock file should be: the lock cannot be tested.
    fs::remove(lock_file());
    fs::create_directory(lock_file());
    EXPECT_EQ(tick(), TickOutcome(Waiting{}));
    const auto records = capture_.records_of(kTarget);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::warn);
    EXPECT_THAT(records[0].message, StartsWith("看门狗读取租约锁失败："));

    // These checks cover both passes: neither a held lock nor an untestable one may lead to a
    // restore, a report or a deleted lease.
    EXPECT_EQ(backend_.restores, 0);
    EXPECT_FALSE(fs::exists(report_file()));
    EXPECT_TRUE(fs::exists(lease_file()));
}

TEST_F(GuardTickTest, ALeaseReplacedDuringThePassIsLeftForTheNextPass) {
    write_lease(proxy_off());
    backend_.current = std::string(kEndpoint);
    // Another client takes a new lease between the two readings.
    backend_.on_read = [this] { write_lease(proxy_off(), "ffffffffffffffffffffffffffffffff"); };
    // The new lease has the same payload, endpoint and owner as the first and differs only in its
    // id, so the id alone must tell them apart. The outcome is Waiting and not NoLease because a
    // lease is still there, and it belongs to someone else.
    EXPECT_EQ(tick(), TickOutcome(Waiting{}));
    EXPECT_EQ(backend_.restores, 0);
    EXPECT_FALSE(fs::exists(report_file()));
    EXPECT_TRUE(fs::exists(lease_file()));
}

TEST_F(GuardTickTest, ALeaseGoneDuringThePassIsNoLease) {
    write_lease(proxy_off());
    backend_.current = std::string(kEndpoint);
    // The file goes after the first reading, so the pass finds out only at the second one. It must
    // then drop the decision to restore, although the endpoint is still in force.
    backend_.on_read = [this] { fs::remove(lease_file()); };
    EXPECT_EQ(tick(), TickOutcome(NoLease{}));
    EXPECT_EQ(backend_.restores, 0);
    EXPECT_FALSE(fs::exists(report_file()));
}

// This pins the order of the last steps: restore, then report, then deletion of the lease. Because
// the report fails, the deletion is not reached and the lease remains for a later recovery.
TEST_F(GuardTickTest, AReportThatCannotBeWrittenKeepsTheLease) {
    write_lease(proxy_off());
    backend_.current = std::string(kEndpoint);
    fs::create_directory(report_file());  // the report cannot replace a folder

    const TickOutcome outcome = tick();
    // The caller still receives the true result of the restore; the failed write shows only in the
    // log and in the lease that stays.
    EXPECT_EQ(report_of(outcome).status, RecoveryStatus::restored);
    EXPECT_EQ(backend_.restores, 1);  // the settings were put back all the same
    EXPECT_EQ(backend_.current, std::nullopt);
    EXPECT_TRUE(fs::exists(lease_file()));
    EXPECT_TRUE(fs::is_directory(report_file()));
    // The report's name is in the list because the folder has that name. The exact list also rules
    // out a temporary file left over from the failed write.
    EXPECT_THAT(file_names(),
                ElementsAre("proxy-lease.json", "proxy-lease.lock", "proxy-recovery-report.json"));
    const auto records = capture_.records_of(kTarget);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::error);
    EXPECT_THAT(records[0].message, StartsWith("看门狗写恢复报告失败（交由下次启动恢复）："));
}

TEST_F(GuardTickTest, TheReportFileHasItsKeysInOrderAndNoFinalLineBreak) {
    write_lease(proxy_on("10.0.0.1:3128"));
    // This text is not the endpoint and not the saved server, so the pass reports left_alone and
    // copies it into the report. Its quote and backslash must come out escaped, as a\"b\\c.
    backend_.current = "a\"b\\c";
    tick();
    auto text = zorl::base::read_file(report_file());
    ASSERT_TRUE(text.has_value());
    // The raw text is compared because parsing would hide the order of the keys, the indentation
    // and the missing line break. An absent error is written as null, not left out.
    EXPECT_EQ(*text,
              "{\n"
              "  \"status\": \"left_alone\",\n"
              "  \"endpoint\": \"127.0.0.1:17890\",\n"
              "  \"current\": \"a\\\"b\\\\c\",\n"
              "  \"error\": null,\n"
              "  \"at\": 1700000001234,\n"
              "  \"source\": \"watchdog\"\n"
              "}");
}

// ---------------------------------------------------------------- an unreadable lease

struct CorruptCase {
    const char* name;
    // Which server is in force when the pass meets the unreadable lease. The own port is found at
    // run time, so the case names a kind and the test builds the text.
    enum { own_dead, own_live, user_dead, other_server } proxy;
    bool switched_off;
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class CorruptLeaseTest : public GuardTickTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptLeaseTest, KeepsTheFileAsideAndSwitchesOffOnlyTheClientsOwnDeadPort) {
    const CorruptCase& c = GetParam();
    // Declared outside the switch so that the port stays reserved, or keeps listening, until the
    // pass and the checks are over.
    std::optional<ClientPort> own;
    std::string server;
    switch (c.proxy) {
        case CorruptCase::own_dead:
        case CorruptCase::own_live:
            own.emplace(c.proxy == CorruptCase::own_live);
            ASSERT_NE(own->port(), 0) << "no port of 17890 to 17899 is free";
            server = fmt::format("127.0.0.1:{}", own->port());
            break;
        case CorruptCase::user_dead:
            // A local tool of the user's that is not running at the moment.
            if (zorl::test::loopback_connects(8080)) GTEST_SKIP() << "something listens on 8080";
            // Nobody listens here, as with own_dead, but 8080 lies outside 17890 to 17899. A dead
            // port alone must not be enough to switch the proxy off.
            server = "127.0.0.1:8080";
            break;
        case CorruptCase::other_server:
            server = "10.0.0.1:3128";
            break;
    }
    backend_.current = server;
    // A file of an earlier corrupt lease is already in the way, so the renaming has to replace it.
    // The check of the content further down would find "an older one" if it did not.
    dir_.write("proxy-lease.json.corrupt", "an older one");
    dir_.write("proxy-lease.json", "{\"schema\": 1,");

    const RecoveryReport report = report_of(tick());
    EXPECT_EQ(report.status, RecoveryStatus::failed);
    EXPECT_EQ(report.endpoint, "");
    EXPECT_THAT(report.error.value_or(""), StartsWith("代理租约无法解析："));
    // After switching off nothing is in force, so the report shows no server; in the other cases
    // it shows the one that was left alone.
    EXPECT_EQ(report.current, c.switched_off ? std::nullopt : std::optional(server));
    EXPECT_EQ(written_report(), report);
    EXPECT_EQ(backend_.switch_offs, c.switched_off ? 1 : 0);
    EXPECT_EQ(backend_.restores, 0);

    EXPECT_FALSE(fs::exists(lease_file()));
    EXPECT_EQ(zorl::base::read_file(dir_.path() / "proxy-lease.json.corrupt"),
              std::string("{\"schema\": 1,"));
    const auto records = capture_.records_of(kTarget);
    // A fatal check, because records[0] is read next and does not exist in an empty list.
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::error);
    EXPECT_THAT(records[0].message,
                StartsWith("看门狗读到损坏的租约，已改名为 proxy-lease.json.corrupt 留存："));
    // Setting the file aside gives one record, and switching the proxy off adds a second.
    EXPECT_EQ(records.size(), c.switched_off ? 2u : 1u);
}

// Switching off needs two conditions, and the rows break them separately: OwnPortStillListening
// has the right port but a live listener, UsersLocalToolNotRunning has no listener but a foreign
// port. Only the row that meets both expects the change.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptLeaseTest,
    ::testing::Values(CorruptCase{"OwnPortNobodyListensOn", CorruptCase::own_dead, true},
                      CorruptCase{"OwnPortStillListening", CorruptCase::own_live, false},
                      CorruptCase{"UsersLocalToolNotRunning", CorruptCase::user_dead, false},
                      CorruptCase{"OtherServer", CorruptCase::other_server, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same in the user's Internet Settings: a user's local proxy is left exactly as it was, and
// switching off the client's dead port keeps the user's ProxyServer text.
TEST_F(GuardTickTest, ACorruptLeaseChangesOnlyProxyEnableAndOnlyForTheClientsDeadPort) {
    using zorl::test::dword_value;
    using zorl::test::sz_value;
    const ClientPort own(false);
    ASSERT_NE(own.port(), 0) << "no port of 17890 to 17899 is free";
    const std::string own_server = fmt::format("127.0.0.1:{}", own.port());
    const struct {
        std::string server;
        bool switched_off;
    } cases[] = {{"127.0.0.1:8080", false}, {own_server, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        // GTEST_SKIP would end the whole test, so a busy 8080 only passes over its own case and
        // the client's port is still tried.
        if (c.server == "127.0.0.1:8080" && zorl::test::loopback_connects(8080)) continue;
        zorl::test::TestKey key(L"guard-corrupt");
        // A new log for each case, so notifications of one case cannot be counted in the next.
        zorl::test::NotifyLog notified;
        const WindowsGuardBackend backend(zorl::test::settings_at(key, notified));
        key.put(L"ProxyEnable", dword_value(1));
        key.put(L"ProxyServer", sz_value(c.server));
        key.put(L"ProxyOverride", sz_value("<local>"));
        key.put(L"AutoConfigURL", sz_value("http://pac.example/p.pac"));
        // Written anew in each round, because the pass before it has renamed its lease file away.
        dir_.write("proxy-lease.json", "not json");

        TickOptions options;
        options.probe = {300ms, 20ms};
        ASSERT_TRUE(std::holds_alternative<Done>(guard_tick(dir_.path(), backend, options)));
        // Of the four values only this one may differ afterwards: it goes from 1 to 0 for the
        // client's dead port and stays 1 for the user's proxy.
        EXPECT_EQ(key.get(L"ProxyEnable"), dword_value(c.switched_off ? 0 : 1));
        EXPECT_EQ(key.get(L"ProxyServer"), sz_value(c.server));
        EXPECT_EQ(key.get(L"ProxyOverride"), sz_value("<local>"));
        EXPECT_EQ(key.get(L"AutoConfigURL"), sz_value("http://pac.example/p.pac"));
        // One switch-off gives two notifications. A pass that changes nothing must not notify at
        // all.
        EXPECT_EQ(notified.take().size(), c.switched_off ? 2u : 0u);
    }
}

// ---------------------------------------------------------------- the watch

TEST_F(GuardTickTest, WatchWaitsForTheClientThenReportsOnce) {
    write_lease(proxy_off());
    backend_.current = std::string(kEndpoint);
    auto held = zorl::base::file_lock::try_lock_file(lock_file());
    ASSERT_TRUE(held && std::holds_alternative<zorl::base::file_lock::Locked>(*held));

    WatchOptions options;
    // At 5 ms a pass, the 300 ms wait below leaves room for dozens of passes under the held lock.
    options.interval = 5ms;
    // The future of std::async blocks in its destructor until watch returns. Until the lock is
    // given up below, use no ASSERT here: leaving the test early would destroy the future while
    // `held` is still locked, and the test would hang. Being declared last, the future also goes
    // before the `options` that the lambda refers to.
    auto watching =
        std::async(std::launch::async, [&] { return watch(dir_.path(), backend_, options); });
    // Many passes go by while the client holds the lock; none of them acts.
    EXPECT_EQ(watching.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(backend_.restores, 0);

    held->emplace<zorl::base::file_lock::WouldBlock>();  // the client's process ends: its lock is
                                                         // released
    ASSERT_EQ(watching.wait_for(10s), std::future_status::ready);
    // The result being ready means the other thread has finished with backend_ and capture_, so
    // the checks below can read them without a race.
    const auto report = watching.get();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->status, RecoveryStatus::restored);
    EXPECT_EQ(backend_.restores, 1);
    EXPECT_FALSE(fs::exists(lease_file()));
    // The saved state was "proxy off", so after the restore nothing is in force and the line shows
    // None.
    EXPECT_THAT(capture_.records_of("zorl_cli_proxy_guard::run_windows"),
                ElementsAre(CapturedRecord{Level::info, "zorl_cli_proxy_guard::run_windows",
                                           "处理完成：Restored（当前 None）"}));
}

TEST_F(GuardTickTest, WatchEndsAfterThreePassesWithoutALease) {
    WatchOptions options;
    options.interval = 100ms;
    const auto start = std::chrono::steady_clock::now();
    // An empty result means that watch ended without anything to report, in contrast to a report
    // with a status.
    EXPECT_EQ(watch(dir_.path(), backend_, options), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms);  // two sleeps between the three passes
    // A wide limit for slow machines: it catches a watch that keeps going, not one extra sleep of
    // 100 ms.
    EXPECT_LT(took, 2s);
    // This looks at the records of all targets, so neither the passes nor the end of an idle watch
    // may log anything.
    EXPECT_THAT(capture_.records(), IsEmpty());
}

// ---------------------------------------------------------------- log forms

TEST(DebugForms, StatusAndOptionalTextAsTheLogShowsThem) {
    // These names go into the line that watch logs at its end, as in "处理完成：Restored（当前 None）", so
    // changing one changes the log.
    EXPECT_EQ(debug_name(RecoveryStatus::restored), "Restored");
    EXPECT_EQ(debug_name(RecoveryStatus::already_restored), "AlreadyRestored");
    EXPECT_EQ(debug_name(RecoveryStatus::left_alone), "LeftAlone");
    EXPECT_EQ(debug_name(RecoveryStatus::failed), "Failed");

    EXPECT_EQ(proxy::optional_text(std::nullopt), "None");
    EXPECT_EQ(proxy::optional_text("10.0.0.1:3128"), "Some(\"10.0.0.1:3128\")");
    EXPECT_EQ(proxy::optional_text("a\"b\\c"), "Some(\"a\\\"b\\\\c\")");
    EXPECT_EQ(proxy::optional_text("x\ny\tz\r"), "Some(\"x\\ny\\tz\\r\")");
    EXPECT_EQ(proxy::optional_text(std::string("\x01\x7f", 2)), "Some(\"\\u{1}\\u{7f}\")");
    // Single quotes and printable non-ASCII characters pass unchanged; only the double quote and
    // the backslash are escaped among the printable characters tried here.
    EXPECT_EQ(proxy::optional_text("代理 'q'"), "Some(\"代理 'q'\")");
}

}  // namespace
}  // namespace zorl_cli_proxy_guard
