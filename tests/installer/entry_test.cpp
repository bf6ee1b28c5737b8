// The installer's command line, its elevation and its install lock, with the elevation and the
// work behind seams (wine cannot show an elevation prompt or run a second token).
#include "src/installer/entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <aclapi.h>
#include <sddl.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "src/service/acl.hpp"
#include "src/service/admin_mutex.hpp"
#include "tests/installer/as_created.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::install {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// In Install the first flag is `start`, which --no-start turns off, and the second is
// `already_elevated`. So --install --no-start --elevated gives Install{false, true}, in either
// order of the two options.
TEST(ParseArgs, AcceptsAndRefusesAsSpecified) {
    struct Case {
        std::vector<std::string> args;
        // Empty when the arguments must be refused; `error` is compared only then.
        std::optional<InstallCommand> command;
        std::string error;
    };
    // The subcommand must come first, so --no-start --install fails on --no-start. With several
    // unknown arguments the first is named, -x and not -y. A doubled option has its own text for
    // --install, while --uninstall answers it with "参数过多".
    const Case cases[] = {
        {{"--install"}, Install{true, false}, ""},
        {{"--install", "--no-start", "--elevated"}, Install{false, true}, ""},
        {{"--install", "--elevated", "--no-start"}, Install{false, true}, ""},
        {{"--install", "--elevated"}, Install{true, true}, ""},
        {{"--install", "--no-start", "--no-start"}, std::nullopt, "--install 参数重复"},
        // The repeat is found before the unknown argument.
        {{"--install", "--bogus", "--elevated", "--elevated"}, std::nullopt, "--install 参数重复"},
        {{"--install", "--force"}, std::nullopt, "--install 不支持参数 --force"},
        {{"--install", "--no-start", "-x", "-y"}, std::nullopt, "--install 不支持参数 -x"},
        {{"--uninstall"}, Uninstall{false}, ""},
        {{"--uninstall", "--elevated"}, Uninstall{true}, ""},
        {{"--uninstall", "--no-start"}, std::nullopt, "--uninstall 不支持参数 --no-start"},
        {{"--uninstall", "--elevated", "--elevated"}, std::nullopt, "--uninstall 参数过多"},
        {{}, std::nullopt, "缺少子命令"},
        {{"--service"}, std::nullopt, "未知子命令：--service"},
        {{"--no-start", "--install"}, std::nullopt, "未知子命令：--no-start"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_args(c.args);
        if (c.command) {
            // The text after << is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a command.
            ASSERT_TRUE(parsed) << ::testing::PrintToString(c.args) << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.command) << ::testing::PrintToString(c.args);
        } else {
            // This has to be fatal: the next line calls error(), which is undefined on a result
            // that holds a value.
            ASSERT_FALSE(parsed) << ::testing::PrintToString(c.args);
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

TEST(ParseArgs, TextForm) {
    // The same text goes into the "env" line of the install log, which a test below compares.
    EXPECT_EQ(to_text(Install{true, false}), "Install { start: true, already_elevated: false }");
    EXPECT_EQ(to_text(Uninstall{true}), "Uninstall { already_elevated: true }");
}

// A main environment whose every seam is recorded.
struct FakeMain {
    zorl::test::TempDir dir;
    bool elevated = false;
    std::string out, err;
    std::vector<std::string> calls;
    // By default the prompt counts as refused, so a test that sets nothing and runs without
    // elevation ends with 1 at the relaunch.
    std::function<std::expected<zorl::base::Handle, DWORD>()> launch = [] {
        return std::unexpected(DWORD{ERROR_CANCELLED});
    };
    std::wstring launched_parameters;
    std::filesystem::path launched_exe;
    // Sampled inside install and uninstall, since the lock is gone again by the time main returns.
    bool lock_held_during_work = false;
    int holds = 0;                 // of the own image
    bool held_before_log = false;  // when the log was opened
    std::filesystem::path installed_from;
    MainEnv env;

    // The seams capture `this`, so a FakeMain must stay where it was built: in a copy or a moved
    // object they would still write to the first one.
    FakeMain() {
        // No file is opened. The fixed path lets the tests check that the relaunch and the install
        // both receive the path found here.
        env.hold_own_image = [this]() -> std::expected<OwnImage, std::string> {
            ++holds;
            return OwnImage{std::filesystem::path(L"C:\\pkg\\zorl-cli-service.exe"), {}};
        };
        env.is_elevated = [this] { return elevated; };
        // A test replaces `launch` and not this seam, so the call, the program and its parameters
        // are recorded whatever the launch returns.
        env.run_elevated = [this](const std::filesystem::path& exe, const std::wstring& params) {
            calls.push_back("elevate");
            launched_exe = exe;
            launched_parameters = params;
            return launch();
        };
        // 600000 ms are the 10 minutes that the timeout message names.
        env.elevated_wait = std::chrono::milliseconds(600000);
        // Where the log goes depends on the elevation: without it, zorl-cli-install.log in the
        // temp folder; with it, zorl-cli\logs\install.log under ProgramData. Since the call is
        // recorded too, an empty `calls` proves that no log was opened.
        env.log_places = [this](bool is_elevated) {
            InstallLogPlaces places;
            places.elevated = is_elevated;
            places.program_data = dir.path() / L"ProgramData";
            std::filesystem::create_directories(*places.program_data);
            places.temp_dir = dir.path();
            // The folders are real but their descriptors are supplied, so the installer's folder
            // check can pass under Wine.
            places.folder_security = testing::stored_as_created;
            // True only if the image was held exactly once by this moment; holding it after the
            // log, or twice before it, leaves the flag false.
            held_before_log = holds == 1;
            calls.push_back(is_elevated ? "log-elevated" : "log");
            return places;
        };
        env.install = [this](bool start, const OwnImage& self, InstallLog& log) {
            calls.push_back(start ? "install" : "install-no-start");
            installed_from = self.path;
            lock_held_during_work = lock_exists();
            log.line("work", "install");
            return 0;
        };
        // It returns 4 where install returns 0, so a test can see that main passes on the exit
        // code of the work.
        env.uninstall = [this](InstallLog&) {
            calls.push_back("uninstall");
            lock_held_during_work = lock_exists();
            return 4;
        };
        env.clear_loopback_proxy = [this]() -> std::expected<sysproxy::ProxyCleanup, std::string> {
            calls.push_back("proxy");
            return sysproxy::ProxyCleanup::Cleared;
        };
        env.lock_name = lock;
        env.console = Console{[this](std::string_view t) { out += t; },
                              [this](std::string_view t) { err += t; }};
    }
    // Test programs run side by side in one session: each uses a lock name of its own.
    static inline const std::wstring lock =
        L"Local\\ZorlCliServiceInstall-test-" + std::to_wstring(::GetCurrentProcessId());
    // It tests whether the object exists, not whether a thread owns it: a mutex's name lasts as
    // long as a handle to it is open. A mutex that this process may not open also gives false.
    static bool lock_exists() {
        zorl::base::Handle h(::OpenMutexW(SYNCHRONIZE, FALSE, lock.c_str()));
        return h.valid();
    }
    int run(std::vector<std::string> args) { return install::main(args, env); }
    // A missing log reads as empty text, so a HasSubstr check fails with a message instead of the
    // test stopping on an error.
    std::string log_text(const std::filesystem::path& p) const {
        auto text = zorl::base::read_file(p);
        return text ? *text : "";
    }
};

TEST(InstallMain, WrongArgumentsPrintUsageAndOpenNoLog) {
    FakeMain m;
    EXPECT_EQ(m.run({"--install", "--no-start", "--no-start"}), 2);
    EXPECT_EQ(m.err,
              "--install 参数重复\n用法：zorl-cli-service --install [--no-start] | --uninstall\n");
    EXPECT_TRUE(m.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(m.dir.path() / L"zorl-cli-install.log"));
}

// The program's own file is held before anything is done, in every kind of run; a file that
// is not the running program, or that cannot be held, ends the run with 3 before the log is
// opened, the program is relaunched or anything is installed or removed.
TEST(InstallMain, TheOwnImageIsHeldFirstAndARefusalEndsTheRunBeforeAnything) {
    const std::string refused =
        "C:\\pkg\\zorl-cli-service.exe 已不是正在运行的程序本身（启动后被改名或替换），已中止";
    // All four combinations are run, because the elevated and the plain run take different paths
    // after the image is held.
    for (const bool elevated : {false, true}) {
        for (const std::string command : {"--install", "--uninstall"}) {
            const std::string what = command + (elevated ? " elevated" : "");
            FakeMain held;
            held.elevated = elevated;
            // The exit code does not matter here: the run without elevation ends at the refused
            // prompt, after the point that is checked.
            held.run({command});
            EXPECT_EQ(held.holds, 1) << what;
            EXPECT_TRUE(held.held_before_log) << what;

            FakeMain m;
            m.elevated = elevated;
            // This replaces the seam that did the counting, so it has to raise `holds` itself for
            // the check below.
            m.env.hold_own_image = [&]() -> std::expected<OwnImage, std::string> {
                ++m.holds;
                return std::unexpected(refused);
            };
            EXPECT_EQ(m.run({command}), 3) << what;
            EXPECT_EQ(m.holds, 1) << what;
            EXPECT_EQ(m.err, refused + "\n") << what;
            // Opening the log, clearing the proxy, relaunching and the work each add an entry, so
            // an empty list rules out all four.
            EXPECT_TRUE(m.calls.empty()) << what;
        }
    }
    // The arguments are checked first: nothing is held for a wrong command line.
    FakeMain wrong;
    EXPECT_EQ(wrong.run({"--uninstall", "--no-start"}), 2);
    EXPECT_EQ(wrong.holds, 0);
}

TEST(InstallMain, NotElevatedRelaunchesWithElevatedAndPassesTheChildsExitCode) {
    FakeMain m;
    // The elevated copy is a real process that ends with 7.
    auto child = zorl::base::process::start(zorl::test::fixture_path(L"svc_child.exe").wstring(),
                                            L"svc_child exit 7", 0, {});
    ASSERT_TRUE(child);
    // Main receives a Handle of its own and closes it, so it gets a duplicate; `child` keeps its
    // handle.
    m.launch = [&]() -> std::expected<zorl::base::Handle, DWORD> {
        HANDLE dup = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), child->handle(), ::GetCurrentProcess(), &dup, 0,
                          FALSE, DUPLICATE_SAME_ACCESS);
        return zorl::base::Handle(dup);
    };
    // 7 is the real exit code of the child process. It shows that main waited for the process and
    // did not return a code of its own.
    EXPECT_EQ(m.run({"--install", "--no-start"}), 7);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"log", "elevate"}));
    // The user's options are passed on and --elevated is added at the end, which tells the new
    // copy that it has already been relaunched.
    EXPECT_EQ(m.launched_parameters, L"--install --no-start --elevated");
    EXPECT_EQ(m.launched_exe, std::filesystem::path(L"C:\\pkg\\zorl-cli-service.exe"));
    const std::string log = m.log_text(m.dir.path() / L"zorl-cli-install.log");
    EXPECT_THAT(log, HasSubstr(" start args=[\"--install\", \"--no-start\"]\n"));
    EXPECT_THAT(log, HasSubstr(" env elevated=false command=Install { start: false, "
                               "already_elevated: false } log="));
    EXPECT_THAT(log, HasSubstr(" elevate relaunch=C:\\pkg\\zorl-cli-service.exe "
                               "params=--install --no-start --elevated\n"));
    EXPECT_THAT(log, HasSubstr(" elevate child_exit=7\n"));
}

TEST(InstallMain, ElevationOutcomes) {
    struct Case {
        std::vector<std::string> args;
        std::function<std::expected<zorl::base::Handle, DWORD>()> launch;
        int code;
        std::string err;
        std::string log;
    };
    // Three ways for the relaunch to fail. A refused prompt has a text for each subcommand and
    // ends with 1. Another Win32 error also ends with 1 and shows its number, 2 for
    // ERROR_FILE_NOT_FOUND. A launch that succeeds but gives an empty handle ends with 3, since
    // there is nothing to wait for.
    const Case cases[] = {
        {{"--uninstall"},
         [] { return std::unexpected(DWORD{ERROR_CANCELLED}); },
         1,
         "已取消管理员授权，后台服务未卸载\n",
         " elevate uac_cancelled\n"},
        {{"--install"},
         [] { return std::unexpected(DWORD{ERROR_CANCELLED}); },
         1,
         "已取消管理员授权，后台服务未安装\n",
         " elevate uac_cancelled\n"},
        {{"--install"},
         [] { return std::unexpected(DWORD{ERROR_FILE_NOT_FOUND}); },
         1,
         "无法请求管理员权限（Win32 2）\n",
         " elevate shell_execute_failed win32=2\n"},
        {{"--install"},
         [] { return zorl::base::Handle(); },
         3,
         "提权进程没有返回句柄\n",
         " elevate no_process_handle\n"},
    };
    for (const auto& c : cases) {
        FakeMain m;
        m.launch = c.launch;
        EXPECT_EQ(m.run(c.args), c.code) << c.err;
        EXPECT_EQ(m.err, c.err);
        EXPECT_THAT(m.log_text(m.dir.path() / L"zorl-cli-install.log"), HasSubstr(c.log));
        // A failed relaunch must not fall back to installing in the process that has no elevation.
        EXPECT_THAT(m.calls, Not(::testing::Contains("install")));
    }
}

TEST(InstallMain, UninstallClearsTheCallersProxyBeforeThePromptEvenWhenItIsCancelled) {
    FakeMain m;
    EXPECT_EQ(m.run({"--uninstall"}), 1);
    // The order is the point: "proxy" stands before "elevate", so the settings are already cleared
    // when the prompt is refused.
    EXPECT_EQ(m.calls, (std::vector<std::string>{"log", "proxy", "elevate"}));
    EXPECT_THAT(m.log_text(m.dir.path() / L"zorl-cli-install.log"),
                HasSubstr(" proxy parent=Cleared\n"));

    FakeMain failing;
    failing.env.clear_loopback_proxy = []() -> std::expected<sysproxy::ProxyCleanup, std::string> {
        return std::unexpected(std::string("open Internet Settings: denied"));
    };
    // The 1 comes from the refused prompt. A failure to clear the proxy is only logged and does
    // not stop the uninstall from going on to the relaunch.
    EXPECT_EQ(failing.run({"--uninstall"}), 1);
    EXPECT_THAT(failing.log_text(failing.dir.path() / L"zorl-cli-install.log"),
                HasSubstr(" proxy parent=failed: open Internet Settings: denied\n"));
    // The install does not touch the proxy.
    FakeMain install;
    EXPECT_EQ(install.run({"--install"}), 1);
    EXPECT_EQ(install.calls, (std::vector<std::string>{"log", "elevate"}));
}

TEST(InstallMain, ElevatedFlagWithoutElevationStops) {
    FakeMain m;
    // The flag says that a relaunch has already happened. Relaunching again on it could repeat
    // without end, so main stops, and `calls` shows no "elevate".
    EXPECT_EQ(m.run({"--install", "--elevated"}), 1);
    EXPECT_EQ(m.err, "提权重启后仍没有管理员权限，已中止\n");
    EXPECT_EQ(m.calls, (std::vector<std::string>{"log"}));
    EXPECT_THAT(m.log_text(m.dir.path() / L"zorl-cli-install.log"),
                HasSubstr(" abort elevated_flag_but_not_elevated\n"));
}

TEST(InstallMain, AnElevatedCopyThatTakesTooLongIsLeftRunning) {
    FakeMain m;
    // The child sleeps for 20 s, far longer than the 300 ms wait set below, so the wait is sure to
    // run out first.
    auto child = zorl::base::process::start(zorl::test::fixture_path(L"svc_child.exe").wstring(),
                                            L"svc_child sleep 20000", 0, {});
    ASSERT_TRUE(child);
    m.env.elevated_wait = std::chrono::milliseconds(300);
    m.launch = [&]() -> std::expected<zorl::base::Handle, DWORD> {
        HANDLE dup = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), child->handle(), ::GetCurrentProcess(), &dup, 0,
                          FALSE, DUPLICATE_SAME_ACCESS);
        return zorl::base::Handle(dup);
    };
    EXPECT_EQ(m.run({"--install"}), 3);
    // The text is fixed: it names 10 minutes although this test waited 300 ms. Whoever changes the
    // default wait has to change the message as well.
    EXPECT_EQ(m.err, "等待提权进程超时（10 分钟）\n");
    // The timeout ends only the waiting. The copy may be in the middle of its work, so main must
    // not end it; the test does that itself on the next line.
    EXPECT_TRUE(child->running());
    child->end();
}

TEST(InstallMain, ElevatedRunsTheWorkUnderTheInstallLock) {
    FakeMain m;
    m.elevated = true;
    EXPECT_EQ(m.run({"--install", "--no-start", "--elevated"}), 0);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"log-elevated", "install-no-start"}));
    EXPECT_EQ(m.installed_from, std::filesystem::path(L"C:\\pkg\\zorl-cli-service.exe"));
    // Together with the next check this gives the lifetime of the lock: there while the work runs,
    // gone once main has returned.
    EXPECT_TRUE(m.lock_held_during_work);
    EXPECT_FALSE(FakeMain::lock_exists());
    const std::string log =
        m.log_text(m.dir.path() / L"ProgramData" / L"zorl-cli" / L"logs" / L"install.log");
    EXPECT_THAT(log,
                HasSubstr(" mutex acquired " + zorl::base::path_to_utf8(FakeMain::lock) + "\n"));
    EXPECT_THAT(log, HasSubstr(" work install\n"));

    FakeMain u;
    u.elevated = true;
    // An elevated run needs no --elevated flag to start the work at once. Its list of calls also
    // lacks "proxy", which belongs to the run that relaunches.
    EXPECT_EQ(u.run({"--uninstall"}), 4);
    EXPECT_EQ(u.calls, (std::vector<std::string>{"log-elevated", "uninstall"}));
}

TEST(InstallMain, ASecondElevatedInstallInTheSessionGivesUp) {
    // The first install's lock, made as the installer makes it.
    const auto other = zorl_service::admin_mutex::create(FakeMain::lock);
    ASSERT_TRUE(other.handle);
    FakeMain m;
    m.elevated = true;
    // 5 stands for "busy" and differs from the other exit codes here. The work is not started, and
    // the message ends with the path of the log.
    EXPECT_EQ(m.run({"--install"}), 5);
    const auto log_path = m.dir.path() / L"ProgramData" / L"zorl-cli" / L"logs" / L"install.log";
    EXPECT_EQ(m.err, "另一个 zorl-cli 后台服务安装/卸载正在进行，请稍后再试\n日志：" +
                         zorl::base::path_to_utf8(log_path) + "\n");
    EXPECT_THAT(m.log_text(log_path),
                HasSubstr(" busy " + zorl::base::path_to_utf8(FakeMain::lock) + " 已被占用\n"));
    EXPECT_EQ(m.calls, (std::vector<std::string>{"log-elevated"}));
}

// An object of the install lock's name, made first by another process with the descriptor
// `sddl` (a mutex, or an event when `event`), as any process of the session may.
zorl::base::Handle taken_first(const std::wstring& sddl, bool event = false) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    // A faulty descriptor text gives an empty handle, which the callers' ASSERT_TRUE reports
    // before any run begins.
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw,
                                                                nullptr))
        return {};
    const zorl_service::acl::Descriptor descriptor(raw);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    // Events and mutexes share one namespace, so an event can occupy the name of the lock. The
    // mutex is created without an owner (FALSE), because only its existence counts here.
    return zorl::base::Handle(event
                                  ? ::CreateEventW(&attributes, TRUE, FALSE, FakeMain::lock.c_str())
                                  : ::CreateMutexW(&attributes, FALSE, FakeMain::lock.c_str()));
}

TEST(InstallMain, TheInstallLockIsOpenOnlyToSystemAndTheAdministrators) {
    FakeMain m;
    m.elevated = true;
    std::vector<std::wstring> grantees;
    BOOL protected_list = FALSE;
    // The descriptor has to be read from inside the work, the only time when the lock exists. Any
    // failure returns 3, which the check for 0 after the run catches.
    m.env.install = [&](bool, const OwnImage&, InstallLog&) {
        // READ_CONTROL is the right needed to read the DACL; the mutex is neither waited on nor
        // taken.
        zorl::base::Handle held(::OpenMutexW(READ_CONTROL, FALSE, FakeMain::lock.c_str()));
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR raw = nullptr;
        if (!held || ::GetSecurityInfo(held.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, &dacl, nullptr, &raw) != ERROR_SUCCESS)
            return 3;
        // `dacl` points into this block of memory, so the descriptor has to outlive the loop
        // below.
        const zorl_service::acl::Descriptor descriptor(raw);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ::GetSecurityDescriptorControl(raw, &control, &revision);
        // A protected DACL takes no entries from a parent, so the list read below is the whole of
        // it.
        protected_list = (control & SE_DACL_PROTECTED) != 0;
        // A null DACL would let everyone in. It leaves `grantees` empty, and the comparison at the
        // end then fails as it should.
        for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace)) continue;
            wchar_t* sid = nullptr;
            ::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid);
            // A SID that cannot be converted is kept as "?", so an unexpected entry still spoils
            // the comparison instead of vanishing.
            grantees.push_back(sid ? sid : L"?");
            ::LocalFree(sid);
        }
        return 0;
    };
    EXPECT_EQ(m.run({"--install", "--elevated"}), 0);
    EXPECT_TRUE(protected_list);
    // S-1-5-18 is Local System and S-1-5-32-544 the Administrators group. The order counts, and a
    // third entry would fail the test.
    EXPECT_EQ(grantees, (std::vector<std::wstring>{L"S-1-5-18", L"S-1-5-32-544"}));
}

TEST(InstallMain, ALockNameThatAnOrdinaryProcessTookFirstIsLeftAlone) {
    struct Case {
        const char* what;
        std::wstring sddl;
        bool event = false;
        std::string why;  // before "，不理会它，本次不串行化"
    };
    const std::string name = zorl::base::narrow(FakeMain::lock);
    // The first two can be opened by everyone, so their owner decides. In the third, "D:P" is an
    // empty DACL that grants nothing, and opening it gives 5, access denied. In the fourth the
    // name belongs to an event, so opening it as a mutex gives 6, invalid handle.
    const Case cases[] = {
        {"a mutex of another user's", L"O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)", false,
         "安装互斥 " + name + " 的属主 S-1-5-21-1-2-3-1001 不是 SYSTEM 或 Administrators"},
        {"a mutex owned by Everyone", L"O:WDD:(A;;GA;;;WD)", false,
         "安装互斥 " + name + " 的属主 S-1-1-0 不是 SYSTEM 或 Administrators"},
        {"a mutex this process may not open", L"O:S-1-5-21-1-2-3-1001D:P", false,
         "安装互斥 " + name + " 已被本进程打不开的对象占用（Win32 5）"},
        {"an event of the same name", L"O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)", true,
         "安装互斥 " + name + " 已被本进程打不开的对象占用（Win32 6）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // It stays open during the whole run and is released at the end of each round, which frees
        // the name for the next case.
        const auto squatter = taken_first(c.sddl, c.event);
        ASSERT_TRUE(squatter);
        FakeMain m;
        m.elevated = true;
        // The run succeeds and does its work without the lock. An object that does not count as an
        // install's lock can therefore not block the installation; it only costs the serialising,
        // which the message says.
        EXPECT_EQ(m.run({"--install", "--elevated"}), 0);
        EXPECT_EQ(m.calls, (std::vector<std::string>{"log-elevated", "install"}));
        EXPECT_EQ(m.err, c.why + "，不理会它，本次不串行化\n");
        const auto log_path =
            m.dir.path() / L"ProgramData" / L"zorl-cli" / L"logs" / L"install.log";
        EXPECT_THAT(m.log_text(log_path), HasSubstr(" mutex ignored: " + c.why + "\n"));
    }
    // One that the Administrators made is another install's, as one of this user's.
    const auto admins = taken_first(L"O:BAD:(A;;GA;;;WD)");
    ASSERT_TRUE(admins);
    FakeMain m;
    m.elevated = true;
    // This mutex has the same access list as the first two cases and differs only in its owner,
    // O:BA. That alone turns "ignored" into "busy": the run ends with 5 and the uninstall is not
    // called.
    EXPECT_EQ(m.run({"--uninstall", "--elevated"}), 5);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"log-elevated"}));
}

}  // namespace
}  // namespace zorl_cli::install
