#include "src/commands/startup.hpp"

#include <gtest/gtest.h>


#include "src/profiles/store.hpp"
#include "tests/commands/command_rig.hpp"
#include "tests/connection/rig.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/tun/scripted_backend.hpp"

namespace zorl_cli::startup {
namespace {

using Json = nlohmann::ordered_json;
using Outcome = kernel_check::CheckOutcome;

// Fixture for the recheck: `add` prepares the store, `recorder` stands in for the kernel, and
// `check_of` and `events` show what the task changed. The task has done its work when the call
// returns, so results are read straight after it.
class Recheck : public ::testing::Test {
  protected:
    zorl::test::CommandRig rig;
    zorl::test::LogCapture logs;
    std::vector<std::string> checked;  // profile ids, in the order checked

    // A profile with the given check state and node count; with a runtime.json unless told.
    void add(const std::string& id, KernelCheck check, std::uint64_t nodes, bool runtime = true) {
        Profile p;
        p.id = id;
        p.name = id;
        p.source = SubscriptionSource{"sub.example.com"};
        p.kernel_check = check;
        p.node_count = nodes;
        if (runtime) {
            // An ASSERT here returns from `add` alone: a failed write skips the `put` below, while
            // the calling test carries on with its failure recorded.
            ASSERT_TRUE(store::write_runtime(rig.store(), id, Json{{"outbounds", Json::array()}}));
        }
        ASSERT_TRUE(store::put(rig.store(), p));
    }
    KernelCheck check_of(const std::string& id) {
        // The outer value is the result of reading the store, the inner one the profile, which may
        // be absent. Use this for profiles that exist; the removal test stops at the first
        // `value()` for that reason.
        return store::get(rig.store(), id).value().value().kernel_check;
    }
    // A check that records the profile of the file and answers per id; it also sees that
    // op_lock is held while it runs.
    RunCheck recorder(std::map<std::string, Outcome> answers = {}) {
        // `answers` is captured by copy because the parameter is gone once `recorder` returns;
        // `this` ties the callback to the life of the fixture.
        return [this, answers](const std::filesystem::path& file) {
            // The profile id is the name of the folder holding the file, so `.../u1/runtime.json`
            // gives "u1".
            const std::string id = file.parent_path().filename().string();
            checked.push_back(id);
            // The probe is expected to fail. If it did succeed, it would keep the permit, since
            // nothing here releases it.
            EXPECT_FALSE(rig.state->op_lock.try_acquire()) << "op_lock is free during the check";
            EXPECT_EQ(file.filename(), L"runtime.json");
            const auto it = answers.find(id);
            // An id without a scripted answer passes, so a plain `recorder()` approves every
            // profile it is given.
            return it == answers.end() ? Outcome::passed() : it->second;
        };
    }
    std::vector<std::pair<std::string, Json>> events() const { return rig.sink.events(); }
};

// Five profiles go in and two qualify. Both end as passed, yet a single event follows, so the page
// is told per run and not per profile.
TEST_F(Recheck, PicksProfilesThatCouldNotBeCheckedAndTellsThePageOnce) {
    add("u1", KernelCheck::unavailable, 2);
    add("ok", KernelCheck::passed, 2);
    add("u0", KernelCheck::unavailable, 0);               // no nodes: never checked
    add("u-nofile", KernelCheck::unavailable, 3, false);  // no runtime.json: passed over
    add("u2", KernelCheck::unavailable, 1);
    startup_recheck(rig.sink, *rig.state, recorder());

    // The order is that of adding: "ok", "u0" and "u-nofile" drop out between "u1" and "u2".
    EXPECT_EQ(checked, (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(check_of("u1"), KernelCheck::passed);
    EXPECT_EQ(check_of("u2"), KernelCheck::passed);
    EXPECT_EQ(check_of("u0"), KernelCheck::unavailable);
    EXPECT_EQ(check_of("u-nofile"), KernelCheck::unavailable);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].first, "profiles-changed");
    EXPECT_EQ(events()[0].second, Json(nullptr));
    // The permit is free again.
    EXPECT_TRUE(rig.state->op_lock.try_acquire());
    // Passing over "u-nofile" is an ordinary case and leaves no log line.
    EXPECT_TRUE(logs.records_of("zorl_cli_lib::commands").empty());
}

// A failed outcome is treated like an unavailable one: it is not stored as a verdict on the
// profile. Nothing changed in the store, so no event is sent.
TEST_F(Recheck, ProfilesTheKernelStillCannotJudgeStayUnavailable) {
    add("fails", KernelCheck::unavailable, 2);
    add("nokernel", KernelCheck::unavailable, 2);
    startup_recheck(
        rig.sink, *rig.state,
        recorder({{"fails", Outcome::failed("bad")}, {"nokernel", Outcome::unavailable()}}));
    EXPECT_EQ(checked.size(), 2u);
    EXPECT_EQ(check_of("fails"), KernelCheck::unavailable);
    EXPECT_EQ(check_of("nokernel"), KernelCheck::unavailable);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(logs.records_of("zorl_cli_lib::commands").empty());
}

TEST_F(Recheck, ReadsEachProfileAfreshUnderTheLock) {
    add("u1", KernelCheck::unavailable, 2);
    add("u2", KernelCheck::unavailable, 2);
    // While the first is being checked, the second is checked by someone else and the first
    // is removed: neither is written, and no event is sent.
    auto check = [&](const std::filesystem::path& file) {
        // Runs for "u1" while the task is in the middle of its round, so both store changes below
        // land after the candidates could have been listed.
        checked.push_back(file.parent_path().filename().string());
        EXPECT_TRUE(store::mark_kernel_passed(rig.store(), "u2"));
        EXPECT_TRUE(store::remove(rig.store(), "u1"));
        return Outcome::passed();
    };
    startup_recheck(rig.sink, *rig.state, check);
    // "u2" is absent because its state is read again before its turn and is passed by then. A list
    // trusted from the start of the run would have checked it too.
    EXPECT_EQ(checked, std::vector<std::string>{"u1"});
    // The passed outcome for "u1" must not bring the removed profile back.
    EXPECT_FALSE(store::get(rig.store(), "u1").value());
    EXPECT_TRUE(events().empty());
}

TEST_F(Recheck, StoreFailuresAreLogged) {
    add("u1", KernelCheck::unavailable, 2);
    {
        // The write-back fails: a warning, the profile stays unavailable.
        HANDLE h = ::CreateFileW(rig.store().index_path().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // The handle shares reading but neither writing nor deleting. The task can therefore still
        // load the index and run the check, while its write to the index fails until the handle is
        // closed.
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        startup_recheck(rig.sink, *rig.state, recorder());
        ::CloseHandle(h);
    }
    EXPECT_EQ(check_of("u1"), KernelCheck::unavailable);
    auto lines = logs.records_of("zorl_cli_lib::commands");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, zorl::base::log::Level::warn);
    EXPECT_EQ(lines[0].message, "补检内核后写回失败 id=u1 code=INTERNAL");

    // An unreadable index ends the task with a warning.
    logs.clear();
    // The first run left "u1" in this list; without the reset the emptiness check below would fail
    // for the wrong reason.
    checked.clear();
    // A lone brace is incomplete JSON, so the index file exists but cannot be parsed, and the run
    // ends before a profile is checked.
    ASSERT_TRUE(store::write_atomic(rig.store().index_path(), "{"));
    startup_recheck(rig.sink, *rig.state, recorder());
    EXPECT_TRUE(checked.empty());
    lines = logs.records_of("zorl_cli_lib::commands");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "补检内核时读配置列表失败 code=INTERNAL");
    EXPECT_TRUE(events().empty());
}

// No check is passed to the task here, so its default one runs and starts the executable that the
// environment variable names.
TEST_F(Recheck, RunsTheKernelsOwnCheck) {
    zorl::test::ScopedEnv kernel(L"ZORL_CLI_SING_BOX", zorl::test::fake_kernel_exe().wstring());
    zorl::test::ScopedEnv script(L"FAKE_KERNEL_SCRIPT", std::nullopt);
    add("u1", KernelCheck::unavailable, 2);
    startup_recheck(rig.sink, *rig.state);
    EXPECT_EQ(check_of("u1"), KernelCheck::passed);
    EXPECT_EQ(events().size(), 1u);

    // A kernel that refuses leaves the profile as it was.
    zorl::test::ScopedEnv refuse(L"FAKE_KERNEL_SCRIPT", LR"({"check_error":"no"})");
    // "u1" has passed already, which leaves "u2" as the one candidate of the second run. The inner
    // variable is undone before the outer one, as locals are destroyed in reverse order.
    add("u2", KernelCheck::unavailable, 2);
    startup_recheck(rig.sink, *rig.state);
    EXPECT_EQ(check_of("u2"), KernelCheck::unavailable);
    // The sink keeps events across both runs, so a count still at 1 means that the second run sent
    // none.
    EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace zorl_cli::startup

// ---------------------------------------------------------------- start-up connect

namespace zorl_cli::startup {
namespace {

using namespace std::chrono_literals;
using zorl::test::ScriptedBackend;

// Start time the scripted tunnel reports; the tests expect it unchanged in the connected state.
constexpr std::string_view kSince = "2025-01-31T08:05:09Z";

using Snapshots = zorl::test::Recorder;  // every snapshot the state hook received

// Outbounds with a selector "proxy" over "a" and "b" (starting on "b").
nlohmann::json selector_outbounds() {
    // The default is "b", not the first member, so a test that sees "b" knows the node came from
    // the controller and was not just the head of the list.
    return Json::parse(R"([
        {"type": "selector", "tag": "proxy", "outbounds": ["a", "b"], "default": "b"},
        {"type": "shadowsocks", "tag": "a", "server": "1.2.3.4", "server_port": 1, "method": "aes-128-gcm", "password": "x"},
        {"type": "shadowsocks", "tag": "b", "server": "1.2.3.5", "server_port": 2, "method": "aes-128-gcm", "password": "y"},
        {"type": "direct", "tag": "direct"}
    ])");
}

class StartupConnect : public ::testing::Test {
  protected:
    zorl::test::CommandRig rig;
    zorl::test::LogCapture logs;
    // Shared with the tunnel session, so a test can still swap `on_status` after the manager has
    // been built.
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    Snapshots snapshots;
    int cleanups = 0;
    std::vector<std::string> connects;
    // When set, the recorded connect returns this error instead of a snapshot.
    std::optional<AppError> connect_error;
    std::uint16_t port = zorl::test::free_tcp_port();
    std::string secret = "tunnel-secret";
    // Empty until `run_tunnel` succeeds, so `kernel->pid()` may be used only after that.
    std::unique_ptr<zorl::test::KernelRun> kernel;

    void SetUp() override {
        (void)zorl::test::use_test_identity();
        auto tun = std::make_shared<zorl_tun::TunSession>(backend, "scripted");
        // Takes the place of the rig's own manager. This must come before the hook below is
        // registered, as the hook belongs to one manager.
        rig.state->connection = std::make_shared<ConnectionManager>(
            tun, rig.state->http, nullptr, nullptr, nullptr, ConnectionOptions{});
        ConnectionManager::new_shared(rig.state->connection);
        rig.state->connection->on_state_change(snapshots.hook());
    }
    ConnectionManager& m() { return *rig.state->connection; }

    ConnectSteps steps() {
        ConnectSteps s;
        s.cleanup = [this](AppState&) { ++cleanups; };
        s.connect_active = [this](AppState&) -> std::expected<ConnectionSnapshot, AppError> {
            // The call is noted before the error is considered, so failed attempts count as well.
            // Success returns the present snapshot without changing the state, which leaves the
            // manager idle for the next case of a table.
            connects.push_back("connect");
            if (connect_error) return std::unexpected(*connect_error);
            return m().snapshot();
        };
        return s;
    }

    // The tunnel's sing-box: the stand-in kernel with these outbounds and its controller.
    void run_tunnel(const nlohmann::json& outbounds, Json script = Json::object()) {
        // Starts the process first, waits until its controller port accepts connections, and only
        // then lets the backend report a running tunnel. In the reverse order the take-over could
        // ask a controller that is not listening yet.
        nlohmann::json config;
        config["log"] = {{"level", "warn"}};
        config["outbounds"] = outbounds;
        config["experimental"]["clash_api"] = {
            {"external_controller", "127.0.0.1:" + std::to_string(port)}, {"secret", secret}};
        config["fake_kernel"] = script;
        const auto file = rig.dir.write("tunnel.json", config.dump());
        kernel = std::make_unique<zorl::test::KernelRun>(
            std::vector<std::wstring>{L"run", L"-c", file.wstring()});
        // Listening is enough: a controller scripted to hang never answers /version.
        ASSERT_TRUE(zorl::test::eventually([&] { return zorl::test::loopback_connects(port); },
                                           std::chrono::seconds(10),
                                           std::chrono::milliseconds(50)));
        const auto pid = kernel->pid();
        const zorl_tun::ClashApi api{"127.0.0.1:" + std::to_string(port), secret};
        // `pid` and `api` are copied, as the callback runs long after this function has returned.
        backend->on_status = [pid, api] {
            return zorl_tun::TunResult<zorl_tun::TunSnapshot>(
                ScriptedBackend::running(pid, std::string(kSince), api));
        };
    }
    // An active profile with this configuration (and `nodes` nodes).
    std::string add_active(const nlohmann::json& outbounds, std::uint64_t nodes = 2) {
        Profile p;
        p.id = "active-1";
        p.name = "我的";
        p.source = SubscriptionSource{"sub.example.com"};
        p.node_count = nodes;
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void and this one
        // returns the id.
        EXPECT_TRUE(store::write_config(rig.store(), p.id, Json{{"outbounds", outbounds}}.dump()));
        // Nothing here calls `set_active`: putting the first profile into the empty store is
        // enough to make it the active one, and the tests below rely on that.
        EXPECT_TRUE(store::put(rig.store(), p));
        return p.id;
    }
    void auto_connect(bool on) {
        ASSERT_TRUE(app_settings::set_auto_connect(rig.state->settings, on));
    }
    std::vector<std::string> lines(std::string_view target = "zorl_cli_lib") const {
        std::vector<std::string> out;
        for (const auto& r : logs.records_of(target)) out.push_back(r.message);
        return out;
    }
};

TEST_F(StartupConnect, TakesOverTheTunnelOfTheActiveProfileWithItsSelector) {
    const auto id = add_active(selector_outbounds());
    run_tunnel(selector_outbounds());
    // With the setting on, the empty `connects` below proves that a successful take-over stands in
    // for the automatic connect.
    auto_connect(true);
    startup_connect(rig.sink, *rig.state, steps());

    EXPECT_EQ(cleanups, 1);
    // Connected to the tunnel's kernel, and no second connection was made.
    const auto snap = m().snapshot();
    EXPECT_EQ(snap.state, ConnectionState::connected(id, kernel->pid(), std::string(kSince), "b"));
    EXPECT_EQ(snap.selected_node, "b");
    EXPECT_TRUE(connects.empty());
    m().with_record([&](ConnectionRecord& r) {
        EXPECT_EQ(r.mode, ConnectMode::tun);
        EXPECT_EQ(r.selector_tag, "proxy");
    });
    // Published once with the take-over, once with the node.
    const auto seen = snapshots.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].state,
              ConnectionState::connected(id, kernel->pid(), std::string(kSince), std::nullopt));
    EXPECT_EQ(seen[1].state.node, "b");
    EXPECT_TRUE(lines().empty());
}

TEST_F(StartupConnect, WithoutAnActiveProfileTheGroupComesFromTheListing) {
    // No selector of the profile to ask for: the first selector group by name, before any
    // URL-test group (and never the synthetic GLOBAL).
    run_tunnel(Json::parse(R"([
        {"type": "urltest", "tag": "auto", "outbounds": ["n1", "n2"]},
        {"type": "selector", "tag": "zz-group", "outbounds": ["n2", "n1"]},
        {"type": "selector", "tag": "b-group", "outbounds": ["n1", "n2"], "default": "n2"},
        {"type": "shadowsocks", "tag": "n1", "server": "1.2.3.4", "server_port": 1, "method": "aes-128-gcm", "password": "x"},
        {"type": "shadowsocks", "tag": "n2", "server": "1.2.3.5", "server_port": 2, "method": "aes-128-gcm", "password": "y"}
    ])"));
    // No profile was added, so the expected profile id is the empty string. "b-group" is listed
    // after "zz-group" in the configuration, which shows that the choice goes by name and not by
    // position.
    EXPECT_TRUE(take_over_tunnel(*rig.state, steps()));
    const auto snap = m().snapshot();
    EXPECT_EQ(snap.state, ConnectionState::connected("", kernel->pid(), std::string(kSince), "n2"));
    m().with_record([&](ConnectionRecord& r) {
        EXPECT_EQ(r.selector_tag, "b-group");
        EXPECT_EQ(r.scope_switch, std::nullopt);
    });
}

TEST_F(StartupConnect, OnlyAUrlTestGroupIsTakenWhenThereIsNoSelector) {
    run_tunnel(Json::parse(R"([
        {"type": "urltest", "tag": "auto", "outbounds": ["n1"]},
        {"type": "shadowsocks", "tag": "n1", "server": "1.2.3.4", "server_port": 1, "method": "aes-128-gcm", "password": "x"}
    ])"));
    // The URL-test group is the fallback: with no selector in the listing, "auto" is recorded as
    // the group.
    EXPECT_TRUE(take_over_tunnel(*rig.state, steps()));
    m().with_record([&](ConnectionRecord& r) { EXPECT_EQ(r.selector_tag, "auto"); });
}

TEST_F(StartupConnect, AControllerThatDoesNotAnswerLeavesTheNodeUnknown) {
    run_tunnel(selector_outbounds(), {{"controller_failure", "hang"}});
    const auto start = std::chrono::steady_clock::now();
    // The take-over still succeeds, since the tunnel's status comes from the backend; only the
    // node is missing. The time limit makes sure that a silent controller cannot hold up the
    // start.
    EXPECT_TRUE(take_over_tunnel(*rig.state, steps()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const auto snap = m().snapshot();
    EXPECT_TRUE(snap.state.is(ConnectionState::Kind::connected));
    EXPECT_EQ(snap.state.node, std::nullopt);
    // One snapshot, for the take-over itself; the second one, which would carry the node, is not
    // published.
    EXPECT_EQ(snapshots.seen().size(), 1u);
}

TEST_F(StartupConnect, AStateChangeDuringTheTakeOverWins) {
    run_tunnel(selector_outbounds());
    // The user connects while the helper is being asked.
    auto running = backend->on_status;
    backend->on_status = [this, running] {
        m().with_record([](ConnectionRecord& r) { r.state = ConnectionState::connecting("mine"); });
        return running();
    };
    // The state was idle when the take-over began and is connecting when the status arrives. The
    // take-over has to look at the state again before it writes, or it would overwrite the user's
    // connection.
    EXPECT_FALSE(take_over_tunnel(*rig.state, steps()));
    EXPECT_EQ(m().snapshot().state, ConnectionState::connecting("mine"));
    EXPECT_TRUE(snapshots.seen().empty());

    // Not idle to begin with: the helper is not even asked.
    backend->forget_calls();
    // The state is still connecting from the first half of the test, so the call returns before it
    // reaches the backend.
    EXPECT_FALSE(take_over_tunnel(*rig.state, steps()));
    EXPECT_EQ(backend->count("status"), 0u);
}

TEST_F(StartupConnect, AutoConnectOnlyWhenEverythingSaysSo) {
    // No tunnel runs (the backend's default).
    const auto id = add_active(selector_outbounds());
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool connects;
    };
    // The cases run in order on the same state, and each one undoes the block of the one before
    // it, so a single reason remains. For example, "no active profile" clears `quitting` while the
    // setting stays on from earlier. Moving or removing a case changes what the later ones test.
    const std::vector<Case> cases = {
        {"setting off", [&] { auto_connect(false); }, false},
        {"setting on", [&] { auto_connect(true); }, true},
        {"quitting",
         [&] {
             auto_connect(true);
             rig.state->quitting = true;
         },
         false},
        {"no active profile",
         [&] {
             rig.state->quitting = false;
             auto index = store::load_index(rig.store()).value();
             index.active_id.reset();
             ASSERT_TRUE(store::save_index(rig.store(), index));
         },
         false},
        {"active profile without nodes",
         [&] {
             // Restores the active profile that the previous case took away, so that the missing
             // nodes are the sole obstacle.
             ASSERT_TRUE(store::set_active(rig.store(), id));
             ASSERT_TRUE(store::update(rig.store(), id, [](Profile& p) {
                 p.node_count = 0;
                 return true;
             }));
         },
         false},
        {"not idle",
         [&] {
             // Gives the profile its two nodes back, which leaves the connecting state as the
             // reason not to connect.
             ASSERT_TRUE(store::update(rig.store(), id, [](Profile& p) {
                 p.node_count = 2;
                 return true;
             }));
             m().with_record(
                 [](ConnectionRecord& r) { r.state = ConnectionState::connecting("x"); });
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, as the expected counts and lines are those of one run.
        connects.clear();
        logs.clear();
        c.arrange();
        startup_connect(rig.sink, *rig.state, steps());
        EXPECT_EQ(connects.size(), c.connects ? 1u : 0u);
        if (c.connects) {
            EXPECT_EQ(lines(), std::vector<std::string>{"启动时自动连接 profile=" + id});
        } else {
            EXPECT_TRUE(lines().empty());
        }
    }

    // A connect that fails is logged.
    m().with_record([](ConnectionRecord& r) { r.state = ConnectionState::idle(); });
    // The last case left the manager connecting, so it was put back to idle; the profile, its
    // nodes and the setting already allow a connect.
    logs.clear();
    connect_error = AppError::make("HELPER_MISSING", "没有服务");
    startup_connect(rig.sink, *rig.state, steps());
    // The first line is written before the attempt, so a failed connect leaves two lines: the
    // announcement and then the error code.
    EXPECT_EQ(lines(), (std::vector<std::string>{"启动时自动连接 profile=" + id,
                                                 "启动自动连接失败 code=HELPER_MISSING"}));
}

}  // namespace
}  // namespace zorl_cli::startup

namespace zorl_cli::startup {
namespace {

// The product's own connect: without the helper service a TUN profile ends `failed` in the
// manager, which is not an error of the task.
TEST(StartupConnectProduct, AutoConnectGoesThroughTheConnectCommand) {
    zorl::test::CommandRig rig;
    zorl::test::LogCapture logs;
    (void)zorl::test::use_test_identity();
    Profile p;
    p.id = "active-1";
    p.name = "我的";
    p.source = SubscriptionSource{"sub.example.com"};
    p.node_count = 2;
    ASSERT_TRUE(
        store::write_config(rig.store(), p.id, Json{{"outbounds", selector_outbounds()}}.dump()));
    ASSERT_TRUE(store::put(rig.store(), p));
    ASSERT_TRUE(app_settings::set_auto_connect(rig.state->settings, true));
    ConnectSteps steps;
    // Only the cleanup is replaced, by one that does nothing. `connect_active` keeps its default,
    // which is the product's own connect and the subject of this test.
    steps.cleanup = [](AppState&) {};
    startup_connect(rig.sink, *rig.state, steps);
    std::vector<std::string> lines;
    for (const auto& r : logs.records_of("zorl_cli_lib")) lines.push_back(r.message);
    // Must stop the test when empty, because `lines[0]` and `lines.back()` below need at least one
    // element.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "启动时自动连接 profile=active-1");
    const auto state = rig.state->connection->snapshot().state;
    EXPECT_TRUE(state.is(ConnectionState::Kind::failed)) << state_name(state.kind);
    // Failed inside the manager: not an error of the task, so no warning.
    EXPECT_EQ(lines.size(), 1u) << lines.back();
}

}  // namespace
}  // namespace zorl_cli::startup
