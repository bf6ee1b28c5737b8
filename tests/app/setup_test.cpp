// Set-up against a recording shell: the order of its steps, the login-item start, and the
// failures that end the start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/app/lifecycle.hpp"
#include "src/app/setup.hpp"
#include "src/core/tun_identity.hpp"
#include "tests/app/rig.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "zorl_build_config.hpp"

namespace {

using namespace zorl_cli;
using app_test::RecordingShell;
using ::testing::ElementsAre;

// Members are destroyed in reverse order, so app lets go of the application while the shell it
// refers to and the temporary folder still exist. Keep app last.
struct Rig {
    RecordingShell shell;
    zorl::test::TempDir dir;
    std::vector<std::string> steps_run;  // the process-wide steps, by name
    bool login_item = false;
    std::optional<std::filesystem::path> log_path;
    // When empty, create_state builds a real AppState; when set, its result is returned instead.
    std::function<std::expected<std::shared_ptr<AppState>, AppError>()> state_failure;
    std::shared_ptr<app::Application> app;

    Rig() {
        shell.data_dir = dir.path() / L"data";
        app::Work work;
        // The tasks do nothing, because these tests check which names are spawned and when, not
        // what the tasks do.
        auto task = [](app::AppHandle) {};
        work.startup_recheck = task;
        work.startup_connect = task;
        work.autosync_run = task;
        work.wake_watch = task;
        work.health_watch = task;
        app = std::make_shared<app::Application>(shell, work);
    }

    // The steps capture this Rig by pointer, so they may be used only while it lives and stays
    // where it is.
    app::SetupSteps steps() {
        app::SetupSteps s;
        s.install_identity = [this] {
            tun_identity::install();
            steps_run.push_back("identity");
        };
        s.init_logging = [this](const std::filesystem::path&) {
            steps_run.push_back("logging");
            // Empty unless a test sets it, which is why the start line checked below reads
            // "log=（未启用）".
            return log_path;
        };
        s.sync_autostart = [this] { steps_run.push_back("autostart"); };
        s.launched_by_login_item = [this] { return login_item; };
        s.create_state = [this](const std::filesystem::path& data, std::string_view id,
                                const std::filesystem::path& kernel)
            -> std::expected<std::shared_ptr<AppState>, AppError> {
            // Noted before the failure is considered, so "state" is listed even when creating the
            // state fails.
            steps_run.push_back("state");
            if (state_failure) return state_failure();
            return AppState::create(data, id, kernel);
        };
        s.start_presence = [this](std::shared_ptr<zorl_tun::PresenceState>) {
            // Goes to the shell's list and not to steps_run, so that its place among the shell's
            // calls can be checked: after "manage_state" and before the first spawn.
            shell.record("presence");
        };
        s.create_updates = [](const app::AppHandle& a) {
            // The cast shares ownership with the application handle; the manager gets the
            // application itself as its event sink.
            return std::make_shared<update::UpdateManager>(std::static_pointer_cast<EventSink>(a));
        };
        s.background_check = [](std::shared_ptr<update::UpdateManager>) {};
        return s;
    }
};

// The calls of set-up from the managed state on, with the tray's changes left out.
std::vector<std::string> without_tray_changes(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    // The colon matters: "text:tray-status=未连接" is dropped, while the entry "tray" for building
    // the tray stays.
    for (const auto& c : calls)
        if (!c.starts_with("text:") && !c.starts_with("enabled:")) out.push_back(c);
    return out;
}

TEST(Setup, RunsItsStepsInOrderAndSpawnsTheTasksLast) {
    // A login-item start differs in two places: the window call is "hide" in place of "show", and
    // one more log line is written.
    for (bool login_item : {false, true}) {
        SCOPED_TRACE(login_item ? "login item" : "normal start");
        zorl::test::LogCapture log;
        Rig rig;
        rig.login_item = login_item;
        ASSERT_TRUE(app::setup(rig.app, rig.steps(), "com.example.zorl"));

        // steps_run and the shell's calls are separate lists, so the order between a step here and
        // a shell call is not checked by this test.
        EXPECT_THAT(rig.steps_run, ElementsAre("identity", "logging", "autostart", "state"));
        EXPECT_THAT(
            without_tray_changes(rig.shell.calls()),
            ElementsAre("data_dir", "resource_dir", "manage_state", "presence",
                        "spawn:startup_recheck", "tray", login_item ? "hide" : "show",
                        "spawn:startup_connect", "spawn:autosync::run", "spawn:wake::watch",
                        "spawn:health::watch", "manage_updates", "spawn:update::background_check"));
        // The tray shows the idle state before the window is decided.
        const auto calls = rig.shell.calls();
        const auto tray = std::find(calls.begin(), calls.end(), "tray");
        ASSERT_NE(tray, calls.end());
        // Takes the three entries right after "tray", so another tray change slipped in between
        // would fail the test.
        EXPECT_THAT(std::vector<std::string>(tray + 1, tray + 4),
                    ElementsAre("text:tray-status=未连接", "enabled:tray-connect=1",
                                "enabled:tray-disconnect=0"));

        ASSERT_TRUE(rig.shell.managed);
        // The kernel path is built from the resource folder: C:\zorl becomes
        // C:\zorl\runtime\sing-box.exe.
        EXPECT_EQ(rig.shell.managed->kernel_path,
                  std::filesystem::path("C:\\zorl") / "runtime" / "sing-box.exe");

        std::vector<std::string> lines;
        for (const auto& r : log.records_of("zorl_cli_lib")) lines.push_back(r.message);
        std::vector<std::string> expected = {
            fmt::format("zorl-cli 启动 version={} log=（未启用）", zorl::build::version)};
        if (login_item) expected.push_back("本次由登录项拉起：窗口保持隐藏");
        // Compares the whole list, so an extra line under "zorl_cli_lib" fails too: one line for a
        // normal start, two for a login item.
        EXPECT_EQ(lines, expected);
        // The state and its connection are real here, so the connection is shut down before the
        // Rig goes away.
        rig.shell.managed->connection->shutdown();
    }
}

TEST(Setup, HooksAreInPlaceBeforeTheStateIsReachable) {
    Rig rig;
    // The moment the state becomes reachable, a published state already reaches the page
    // and the tray.
    rig.shell.on_manage_state = [](AppState& state) {
        state.connection->set_state(ConnectionState::connecting("p1"));
    };
    ASSERT_TRUE(app::setup(rig.app, rig.steps(), "com.example.zorl"));
    const auto events = rig.shell.sink.taken();
    ASSERT_FALSE(events.empty());
    // Looks at the first event, so nothing may reach the page ahead of this change.
    EXPECT_EQ(events.front().first, "connection-changed");
    EXPECT_EQ(events.front().second["state"], "connecting");
    const auto calls = rig.shell.calls();
    const auto managed = std::find(calls.begin(), calls.end(), "manage_state");
    // Searches from "manage_state" onwards, so a text set before the state was handed over would
    // not count.
    EXPECT_NE(std::find(managed, calls.end(), "text:tray-status=连接中…"), calls.end());
    rig.shell.managed->connection->shutdown();
}

TEST(Setup, FailuresEndTheStartWithTheirTexts) {
    // steps_run is the exact list expected, so it proves both that the earlier steps ran and that
    // the later ones did not. state_managed tells whether the failure came after the state was
    // handed to the shell.
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::string error;
        std::vector<std::string> steps_run;
        bool state_managed;
    };
    const std::vector<Case> cases = {
        {"data folder",
         [](Rig& r) { r.shell.data_dir_error = "没有此文件夹"; },
         "无法定位应用数据目录：没有此文件夹",
         {"identity"},
         false},
        {"resource folder",
         [](Rig& r) { r.shell.resource = std::unexpected(std::string("找不到程序")); },
         "无法定位资源目录：找不到程序",
         {"identity", "logging", "autostart"},
         false},
        {"state",
         [](Rig& r) {
             // Unlike the two folder errors, which gain a prefix from set-up, the message of this
             // AppError comes through unchanged.
             r.state_failure = [] {
                 return std::unexpected(
                     AppError::make(codes::internal, "读写本地文件失败：拒绝访问"));
             };
         },
         "读写本地文件失败：拒绝访问",
         {"identity", "logging", "autostart", "state"},
         false},
        {"tray",
         [](Rig& r) { r.shell.tray_error = "无法创建托盘图标：拒绝"; },
         "无法创建托盘图标：拒绝",
         {"identity", "logging", "autostart", "state"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Has to run before setup, which reads the fields it changes.
        c.arrange(rig);
        auto done = app::setup(rig.app, rig.steps(), "com.example.zorl");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(rig.steps_run, c.steps_run);
        EXPECT_EQ(rig.shell.managed != nullptr, c.state_managed);
        // No window and none of the later tasks.
        EXPECT_EQ(rig.shell.count("show") + rig.shell.count("hide"), 0u);
        EXPECT_EQ(rig.shell.count("spawn:startup_connect"), 0u);
        if (c.state_managed) {
            // The recheck is spawned before the tray is built, so a tray failure comes too late to
            // prevent it. The state is managed by then as well, and its connection needs shutting
            // down.
            EXPECT_EQ(rig.shell.count("spawn:startup_recheck"), 1u);
            rig.shell.managed->connection->shutdown();
        }
    }
}

}  // namespace

TEST(Setup, TheUpdatersHandOverCleansTheShellUpBeforeTheProcessEnds) {
    Rig rig;
    const auto settings = app::updater_settings(rig.app);
    // An assertion that stops the test, because calling an empty std::function would throw.
    ASSERT_TRUE(settings.before_exit);
    EXPECT_EQ(settings.endpoint, update::build_settings().endpoint);
    settings.before_exit();
    // Set-up never ran in this test, so the one "clean_up" can come only from the hook.
    EXPECT_EQ(rig.shell.count("clean_up"), 1u);
    // An application already gone leaves nothing to clean up.
    rig.app.reset();
    settings.before_exit();
    EXPECT_EQ(rig.shell.count("clean_up"), 1u);
}
