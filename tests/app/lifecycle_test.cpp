// The tray, the connection hooks and the way out, against a recording shell and a real
// application state.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "src/app/lifecycle.hpp"
#include "src/app/setup.hpp"
#include "src/core/tun_identity.hpp"
#include "tests/app/rig.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tray_icons.hpp"

namespace {

using namespace zorl_cli;
using app_test::RecordingShell;
using Kind = ConnectionState::Kind;
using ::testing::ElementsAre;

// Couples a recording shell with a real application state in a temporary directory. Spawned tasks
// wait in the shell until a test runs them, so a test can look at the state before, between and
// after them. The default work captures this, so a Rig must stay where it was built.
struct Rig {
    RecordingShell shell;
    zorl::test::TempDir dir;
    std::shared_ptr<AppState> state;
    std::shared_ptr<app::Application> app;
    std::atomic<int> passes{0};
    std::atomic<int> disconnects{0};

    explicit Rig(app::Work work = {}, app::QuitTiming timing = {}) {
        tun_identity::install();
        auto built = AppState::create(dir.path() / L"data", "com.example.zorl",
                                      dir.path() / L"sing-box.exe");
        EXPECT_TRUE(built);
        state = *built;
        // A test that brings its own pass keeps it; otherwise each pass is just counted. The count
        // moves when the task runs, not when it is spawned.
        if (!work.pass_after_connect)
            work.pass_after_connect = [this](app::AppHandle) { ++passes; };
        app = std::make_shared<app::Application>(shell, work, timing);
        app->set_state(state);
    }
    ~Rig() { state->connection->shutdown(); }

    // Calls the connection hook directly with a snapshot that holds only the state. The connection
    // manager is not involved, so its own snapshot does not follow what is published here.
    void publish(const ConnectionState& s) {
        ConnectionSnapshot snap;
        snap.state = s;
        lifecycle::on_connection_changed(app, snap);
    }
    // Runs the queued tasks one after another on the calling thread, so their effects are complete
    // when it returns.
    void run_tasks() {
        for (auto& [name, task] : shell.take_tasks()) task();
    }
};

// The other values are fixed, so two connected states made here differ in the node name alone.
ConnectionState connected(std::optional<std::string> node = std::nullopt) {
    return ConnectionState::connected("p1", 42, "2025-01-01T00:00:00Z", std::move(node));
}
ConnectionState failed() { return ConnectionState::failed("KERNEL_EXITED", "内核退出", "", ""); }

// An item of the menu as the system holds it: its text and whether it is enabled.
std::pair<std::string, bool> read_item(HMENU menu, UINT command) {
    wchar_t text[128] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STRING | MIIM_STATE;
    info.dwTypeData = text;
    // One less than the buffer, which starts zeroed, so even the longest text read stays
    // terminated.
    info.cch = 127;
    // FALSE makes Windows look the item up by command id instead of position. An EXPECT is used
    // because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(::GetMenuItemInfoW(menu, command, FALSE, &info));
    return {zorl::base::narrow(text), (info.fState & MFS_DISABLED) == 0};
}

TEST(Tray, MenuFollowsEveryConnectionState) {
    struct Case {
        ConnectionState state;
        std::string status;
        bool connect;
        bool disconnect;
        int icon;
    };
    // Connect and disconnect are both off while a change is under way and both on after a failure,
    // where the user may retry or clear up. The picture is 1 when connected, 2 when failed and 0
    // otherwise.
    const std::vector<Case> cases = {
        {ConnectionState::idle(), "未连接", true, false, 0},
        {ConnectionState::connecting("p1"), "连接中…", false, false, 0},
        {connected(), "已连接", false, true, 1},
        {connected("香港 01"), "已连接 · 香港 01", false, true, 1},
        {ConnectionState::disconnecting(), "断开中…", false, false, 0},
        {failed(), "连接失败", true, true, 2},
    };
    Rig rig;
    // Must be set before build_tray, so that a system menu exists whose items read_item can query.
    rig.shell.real_menu = true;
    ASSERT_TRUE(lifecycle::build_tray(rig.app));
    auto* menu = rig.shell.menu();
    ASSERT_NE(menu, nullptr);
    // As built: every item but the status line enabled, in the menu's order.
    EXPECT_EQ(::GetMenuItemCount(menu->handle()), 5);
    EXPECT_EQ(read_item(menu->handle(), 1), std::make_pair(std::string("未连接"), false));
    EXPECT_EQ(read_item(menu->handle(), 2), std::make_pair(std::string("显示主界面"), true));
    EXPECT_EQ(read_item(menu->handle(), 5), std::make_pair(std::string("退出"), true));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(lifecycle::tray_view(c.state).icon, c.icon);
        rig.publish(c.state);
        // Read before the tasks run: texts and enabled flags must change within the hook itself,
        // while the picture is left to a task.
        EXPECT_EQ(read_item(menu->handle(), *menu->command_of("tray-status")),
                  std::make_pair(c.status, false));
        EXPECT_EQ(read_item(menu->handle(), *menu->command_of("tray-connect")).second, c.connect);
        EXPECT_EQ(read_item(menu->handle(), *menu->command_of("tray-disconnect")).second,
                  c.disconnect);
        EXPECT_EQ(read_item(menu->handle(), *menu->command_of("tray-show")),
                  std::make_pair(std::string("显示主界面"), true));
        rig.run_tasks();
        // Publishing records its spawns first, so after the tasks have run the last call is the
        // picture of this state.
        EXPECT_EQ(rig.shell.calls().back(), fmt::format("picture:{}", c.icon));
    }
}

TEST(Tray, TheIconOfTheLatestStateWinsWhateverOrderTheJobsRun) {
    Rig rig;
    rig.publish(ConnectionState::connecting("p1"));
    rig.publish(connected());
    auto tasks = rig.shell.take_tasks();
    std::vector<std::function<void()>> icon_jobs;
    // A connected state also queues the pass after connect, so the icon jobs are picked out by
    // name.
    for (auto& [name, task] : tasks)
        if (name == "refresh_tray_icon") icon_jobs.push_back(task);
    ASSERT_EQ(icon_jobs.size(), 2u);
    icon_jobs[1]();  // the connected icon first
    icon_jobs[0]();  // the stale connecting icon last: dropped
    std::vector<std::string> pictures;
    for (const auto& c : rig.shell.calls())
        if (c.starts_with("picture:")) pictures.push_back(c);
    // Exactly one picture is expected: the stale job must not even draw the newer icon a second
    // time.
    EXPECT_THAT(pictures, ElementsAre("picture:1"));
}

// What draws an icon without its alpha (a lower colour depth, an image list without 32-bit
// colour) shows the colour where the mask is clear and keeps the screen where it is set, only
// changed by the colour there: the mask must be set exactly where the picture has no pixel,
// and the colour of those pixels must be black.
TEST(Tray, EachPictureIsAnIconWhoseMaskLeavesOutExactlyItsTransparentPixels) {
    for (int i : {0, 1, 2}) {
        SCOPED_TRACE(i);
        HICON icon = shell::make_tray_picture(i);
        ASSERT_NE(icon, nullptr);
        ICONINFO info{};
        // GetIconInfo hands out new bitmaps that belong to the caller, so both are deleted along
        // with the icon once their pixels are copied.
        ASSERT_TRUE(::GetIconInfo(icon, &info));
        const auto colour = zorl::test::picture_pixels(info.hbmColor);
        const auto mask =
            zorl::test::picture_pixels(info.hbmMask);  // white where the screen is kept
        ::DeleteObject(info.hbmColor);
        ::DeleteObject(info.hbmMask);
        ::DestroyIcon(icon);
        ASSERT_EQ(colour.size(), 32u * 32u);
        ASSERT_EQ(mask.size(), 32u * 32u);

        int transparent = 0, drawn = 0, wrong = 0;
        std::string first_wrong;
        for (std::size_t p = 0; p < colour.size(); ++p) {
            // The top byte of a colour pixel is its alpha, so a faintly visible pixel counts as
            // drawn too.
            const bool has_pixel = (colour[p] >> 24) != 0;
            const std::uint32_t m = mask[p] & 0xFFFFFF;
            // A drawn pixel needs a black mask. A transparent one needs a white mask and a colour
            // value of zero; a leftover colour with alpha 0 would fail here.
            const bool ok = has_pixel ? m == 0 : (m == 0xFFFFFF && colour[p] == 0);
            ++(has_pixel ? drawn : transparent);
            // Only the first bad pixel is noted, as column and row: index 70 gives (6, 2), since
            // 70 = 2 * 32 + 6.
            if (!ok && wrong++ == 0)
                first_wrong = "(" + std::to_string(p % 32) + ", " + std::to_string(p / 32) + ")";
        }
        // Without these two counts, a wholly empty or wholly filled picture with a fitting mask
        // would pass.
        EXPECT_GT(transparent, 0);
        EXPECT_GT(drawn, 0);
        EXPECT_EQ(wrong, 0) << "the first at " << first_wrong;
    }
    // The pictures are 0, 1 and 2; an index past them gives no icon.
    EXPECT_EQ(shell::make_tray_picture(3), nullptr);
}

TEST(Events, ConnectedMarkSpawnsOnePassPerNewConnection) {
    struct Case {
        const char* name;
        std::vector<ConnectionState> states;
        int passes;
    };
    // A pass belongs to the step from not connected to connected. A second connected state in a
    // row adds none, while leaving connected, by a disconnect or a failure, makes the next one
    // count again.
    const std::vector<Case> cases = {
        {"connect, disconnect, connect again",
         {ConnectionState::connecting("p1"), connected(), ConnectionState::disconnecting(),
          ConnectionState::idle(), ConnectionState::connecting("p1"), connected()},
         2},
        {"connected twice (a node switch)", {connected(), connected("香港 01")}, 1},
        {"failed between two connected", {connected(), failed(), connected()}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh Rig, so the connected mark, the pass count and the recorded
        // events of one case cannot leak into the next.
        Rig rig;
        for (const auto& s : c.states) rig.publish(s);
        rig.run_tasks();
        EXPECT_EQ(rig.passes.load(), c.passes);
        // Every state reached the page, in order.
        const auto events = rig.shell.sink.taken();
        // An ASSERT, because the loop below uses the event index on the list of states.
        ASSERT_EQ(events.size(), c.states.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].first, "connection-changed");
            EXPECT_EQ(events[i].second["state"], state_name(c.states[i].kind));
        }
    }
}

TEST(Events, TwoPublishersRacingOnConnectedSpawnOnePass) {
    Rig rig;
    for (int round = 1; round <= 20; ++round) {
        rig.publish(ConnectionState::idle());  // a new connection each round
        // Holds both threads until they have a common start, which makes their calls to the hook
        // more likely to overlap.
        zorl::test::Gate gate;
        std::thread a([&] {
            gate.wait();
            rig.publish(connected());
        });
        std::thread b([&] {
            gate.wait();
            rig.publish(connected("n"));
        });
        gate.open();
        a.join();
        b.join();
        rig.run_tasks();
        // The count adds up over the rounds: after round 3 it must be 3. A double pass would read
        // 4 and a lost one 2, and either would spoil the later rounds, so the test stops there.
        ASSERT_EQ(rig.passes.load(), round);
    }
}

TEST(Events, TrafficGoesToThePageOnly) {
    Rig rig;
    lifecycle::emit_traffic(*rig.app, Traffic{1, 2, 3, 4});
    const auto events = rig.shell.sink.taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "traffic-changed");
    // Comparing the dumped text pins the key names and their order as well as the values.
    EXPECT_EQ(events[0].second.dump(), R"({"up":1,"down":2,"up_total":3,"down_total":4})");
    // Traffic must neither touch the tray nor spawn a task.
    EXPECT_TRUE(rig.shell.calls().empty());
}

TEST(Menu, ClicksRunTheirActionsAsTasks) {
    app::Work work;
    work.connect_active = [](AppState&) -> std::expected<ConnectionSnapshot, AppError> {
        return std::unexpected(
            AppError::not_found("还没有选中配置").with_hint("打开主界面，选一套配置再连接。"));
    };
    Rig rig(work);
    lifecycle::on_menu_event(rig.app, "tray-status");
    lifecycle::on_menu_event(rig.app, "tray-show");
    lifecycle::on_menu_event(rig.app, "tray-connect");
    // The click on the status line leaves no trace, showing the window happens at once, and the
    // connect is only queued: no error has reached the page yet.
    EXPECT_THAT(rig.shell.calls(), ElementsAre("show", "spawn:tray_connect"));
    // The failed tray connect brings the window up and shows the error on the page.
    rig.run_tasks();
    EXPECT_THAT(rig.shell.calls(), ElementsAre("show", "spawn:tray_connect", "show"));
    const auto events = rig.shell.sink.taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "action-error");
    EXPECT_EQ(
        events[0].second.dump(),
        R"({"code":"NOT_FOUND","message":"还没有选中配置","reason":"","hint":"打开主界面，选一套配置再连接。"})");
}

TEST(Menu, TrayConnectWithAFailedSnapshotSendsItOnceMoreWithoutAnErrorNote) {
    app::Work work;
    // The call itself succeeds and returns a snapshot whose state is failed. That differs from the
    // test above, where the connect returns an error.
    work.connect_active = [](AppState&) -> std::expected<ConnectionSnapshot, AppError> {
        ConnectionSnapshot snap;
        snap.state = failed();
        return snap;
    };
    Rig rig(work);
    lifecycle::tray_connect(rig.app);
    const auto events = rig.shell.sink.taken();
    // The stubbed connect publishes nothing, so this one event comes from tray_connect itself. An
    // action-error beside it would tell the page of the same failure twice.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "connection-changed");
    EXPECT_EQ(events[0].second["state"], "failed");
    EXPECT_EQ(rig.shell.count("show"), 0u);
}

TEST(WayOut, QuitRunsOnceWhicheverRequestComesFirstAndStopsLongCommandsAtOnce) {
    {
        Rig rig;
        // Taken before the quit, as a long command would hold it.
        const auto token = rig.state->quit_stop.get_token();
        lifecycle::on_menu_event(rig.app, "tray-quit");
        // Long commands are told before the quit task has even run.
        EXPECT_TRUE(token.stop_requested());
        lifecycle::on_menu_event(rig.app, "tray-quit");
        EXPECT_TRUE(lifecycle::on_exit_requested(rig.app));  // a quit has begun: let it through
        // Two clicks and an exit request lead to one quit task. It stays queued, so the flags
        // checked here were raised by the request and not by the task.
        EXPECT_EQ(rig.shell.count("spawn:quit"), 1u);
        EXPECT_TRUE(rig.state->quitting.load());
    }
    {
        Rig rig;
        const auto token = rig.state->quit_stop.get_token();
        // False refuses the exit so that the quit can do its work first; the next request finds
        // the quit begun and is let through.
        EXPECT_FALSE(lifecycle::on_exit_requested(rig.app));  // first: refused, quit starts
        EXPECT_TRUE(token.stop_requested());
        EXPECT_TRUE(lifecycle::on_exit_requested(rig.app));
        lifecycle::on_menu_event(rig.app, "tray-quit");
        EXPECT_EQ(rig.shell.count("spawn:quit"), 1u);
    }
    {
        // An exit without a quit (the session ends at once) still stops them.
        Rig rig;
        const auto token = rig.state->quit_stop.get_token();
        lifecycle::on_final_exit(*rig.app);
        EXPECT_TRUE(token.stop_requested());
    }
}

TEST(WayOut, QuitRaisesTheFlagsWaitsForAConnectAndExitsWhateverTheDisconnectDoes) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool connect_running;  // a connect holds the counter for the whole quit
        bool disconnect_hangs;
        std::chrono::milliseconds min, max;
    };
    // The first value bounds the wait for a running connect and the last one the wait for the
    // disconnect. The two waits follow each other, so the case with both takes at least 400 + 700
    // = 1100 ms.
    const app::QuitTiming timing{400ms, 50ms, 700ms};
    const std::vector<Case> cases = {
        {"idle", false, false, 0ms, 300ms},
        {"a connect that does not finish", true, false, 400ms, 1000ms},
        {"a disconnect that hangs", false, true, 700ms, 1400ms},
        {"both", true, true, 1100ms, 2000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zorl::test::Gate release;
        app::Work work;
        std::atomic<int> disconnects{0};
        work.disconnect = [&](AppState& s) -> std::expected<ConnectionSnapshot, AppError> {
            ++disconnects;
            // Blocks until the gate opens after quit has returned, so quit can only come back by
            // giving up on the disconnect.
            if (c.disconnect_hangs) release.wait();
            return s.connection->snapshot();
        };
        Rig rig(work, timing);
        // Stands in for a connect that is still running. The count is not lowered until quit has
        // returned, so the whole grace must pass.
        if (c.connect_running) rig.state->connection->running_ops().fetch_add(1);
        const auto start = std::chrono::steady_clock::now();
        lifecycle::quit(rig.app);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.min);
        EXPECT_LE(took, c.max);
        EXPECT_TRUE(rig.state->connection->quitting_flag().load());
        EXPECT_TRUE(rig.state->connection->cancel_flag().load());
        // The disconnect is tried once in each case, even when the connect before it never
        // finished.
        EXPECT_EQ(disconnects.load(), 1);
        EXPECT_THAT(rig.shell.calls(), ElementsAre("exit"));
        // Lets a hung disconnect go on; the gate belongs to this round and must not be left with a
        // waiter.
        release.open();
        if (c.connect_running) rig.state->connection->running_ops().fetch_sub(1);
    }
}

TEST(WayOut, AConnectThatEndsWithinTheGraceIsWaitedFor) {
    using namespace std::chrono_literals;
    std::atomic<bool> connect_done{false};
    app::Work work;
    work.disconnect = [&](AppState& s) -> std::expected<ConnectionSnapshot, AppError> {
        EXPECT_TRUE(connect_done.load());  // the disconnect runs after the connect ended
        return s.connection->snapshot();
    };
    Rig rig(work, app::QuitTiming{3000ms, 50ms, 1000ms});
    // Counted before the thread starts, otherwise quit could find no running connect and go
    // straight to the disconnect.
    rig.state->connection->running_ops().fetch_add(1);
    std::thread connect([&] {
        std::this_thread::sleep_for(200ms);
        // Set before the counter drops, so a disconnect that starts on seeing zero finds the flag
        // already true.
        connect_done = true;
        rig.state->connection->running_ops().fetch_sub(1);
    });
    const auto start = std::chrono::steady_clock::now();
    lifecycle::quit(rig.app);
    // The connect ends after about 200 ms, so a quit that sat out the full 3000 ms grace would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    connect.join();
}

// An updater whose install runs `install`: the hand-over as far as the test takes it.
class HandOverUpdater final : public update::Updater {
  public:
    explicit HandOverUpdater(std::function<std::expected<void, std::string>()> install)
        : install_(std::move(install)) {}
    std::expected<std::optional<update::Release>, std::string> check() override {
        // check and download only complete the interface: the test puts a finished package into
        // the manager itself and uses install alone.
        return std::optional<update::Release>();
    }
    std::expected<std::vector<std::uint8_t>, std::string> download(
        const update::Release&, const update::ChunkCallback&) override {
        return std::unexpected(std::string("unused"));
    }
    std::expected<void, std::string> install(const update::Release&,
                                             std::span<const std::uint8_t>) override {
        return install_();
    }

  private:
    std::function<std::expected<void, std::string>()> install_;
};

TEST(WayOut, AnInstallerThatDoesNotStartAfterTheCleanUpBringsTheShellBackAndTellsThePage) {
    const std::string failure = "ShellExecuteW failed: the installer file was not found (code 2)";
    struct Case {
        const char* name;
        bool cleaned_up;  // the hand-over got as far as the clean-up
        bool quitting;
        bool restored;
    };
    // The shell is brought back only if the clean-up has run and no quit is under way. Without the
    // clean-up there is nothing to restore, and during a quit a reopened window would get in its
    // way.
    const Case cases[] = {
        {"the installer did not start", true, false, true},
        {"a failure before the clean-up: the page that asked has the answer", false, false, false},
        {"a quit under way ends the process anyway", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto manager = std::make_shared<update::UpdateManager>(
            std::static_pointer_cast<EventSink>(rig.app), app::update_options(rig.app));
        auto updater = std::make_shared<HandOverUpdater>([&]() -> std::expected<void, std::string> {
            // Plays the steps of a real hand-over in order: first the clean-up, then a quit that
            // arrives meanwhile, then the failure to start the installer.
            if (c.cleaned_up) rig.app->shell().clean_up_before_exit();
            if (c.quitting) rig.state->quitting = true;
            return std::unexpected(failure);
        });
        {
            // The state is filled in under the manager's mutex, and the block ends the lock before
            // install is called on the same manager.
            std::lock_guard lock(manager->mutex);
            manager->state.status = update::AppUpdateStatus::ready;
            manager->state.version = "1.2.0";
            update::Release release;
            release.version = "1.2.0";
            // Sets up what a completed download leaves behind: ready status, a release with its
            // updater, and the package. Two bytes will do, since the stub's install ignores them.
            manager->state.pending_update = update::PendingUpdate{release, updater};
            manager->state.installer_bytes = std::vector<std::uint8_t>{'M', 'Z'};
        }
        // The caller gets the updater's own text unchanged in each case, whether or not the shell
        // is restored.
        EXPECT_EQ(update::install(*manager).error(), failure);
        std::vector<std::string> restores;
        // Other shell calls may be recorded too, so only the restores are compared.
        for (const auto& call : rig.shell.calls())
            if (call.starts_with("restore:")) restores.push_back(call);
        if (!c.restored) {
            EXPECT_TRUE(restores.empty());
            continue;
        }
        // The reopened page reads the install's failure; the package waits for another try.
        EXPECT_THAT(
            restores,
            ElementsAre(
                "restore:action-error="
                R"({"code":"UPDATE_INSTALL_FAILED","message":"更新没有装上：安装程序没能启动",)"
                R"("reason":")" +
                failure + R"(","hint":"安装包还在：打开「设置」，再点一次「安装」。"})"));
        EXPECT_EQ(update::snapshot(*manager).status, update::AppUpdateStatus::ready);
    }
}

}  // namespace
