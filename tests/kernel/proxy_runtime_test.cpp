// The system-proxy kernel runtime: starting the stand-in kernel under the client's job,
// its files and record, stop, and the clean-up of what an earlier run left behind.
#include "src/kernel/proxy_runtime.hpp"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "src/proxy/port.hpp"
#include "src/core/store_file.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/child_process.hpp"

namespace zorl_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zorl::base::Win32Error;
using zorl::test::CapturedRecord;
using zorl::test::LogCapture;
using zorl::test::TempDir;
using zorl::test::Child;
using zorl::test::Opened;
using Level = zorl::base::log::Level;

// Used both to filter the captured log and as the second field of each expected record, so lines
// logged under other targets do not disturb the exact-list checks.
constexpr std::string_view kTarget = "zorl_cli_lib::proxy_runtime";
// The same value goes into the kernel's configuration and into start, so a bearer token built from
// it matches what the running kernel was told to accept.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// Takes the error_code overload so that a failing query does not throw in the middle of a test; a
// path whose status cannot be read counts as absent.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A failed read gives an empty string, so an absent file and an empty one look alike here. Where
// the difference matters, the tests call file_exists as well.
std::string read_text(const fs::path& p) {
    auto bytes = zorl::base::read_file(p);
    return bytes ? *bytes : std::string();
}

// A kernel configuration with a mixed inbound and a controller, as the connect flow
// assembles it (log level as given; the stand-in prints its start lines at info).
nlohmann::json kernel_config(std::uint16_t mixed, std::uint16_t clash,
                             std::string_view level = "warn", nlohmann::json script = nullptr) {
    // The brace depth matters: nlohmann::json turns a list of pairs that begin with a string into
    // an object, and the extra pair of braces around the inbound and the outbound makes each of
    // them an array holding one object.
    nlohmann::json config = {
        {"log", {{"level", level}}},
        {"inbounds",
         {{{"type", "mixed"},
           {"tag", "mixed-in"},
           {"listen", "127.0.0.1"},
           {"listen_port", mixed}}}},
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"experimental",
         {{"clash_api",
           {{"external_controller", "127.0.0.1:" + std::to_string(clash)},
            {"secret", std::string(kSecret)}}}}},
    };
    // The script steers the fake kernel, for example {"exit_after_ms": 50} to make it end by
    // itself. A null script adds no key at all, so the plain configuration stays as built above.
    if (!script.is_null()) config["fake_kernel"] = std::move(script);
    return config;
}

// The null job handle asks whether the process is in any job, not in one particular job. A failed
// call counts as not being in a job.
bool in_job(HANDLE process) {
    BOOL in = FALSE;
    return ::IsProcessInJob(process, nullptr, &in) && in;
}

// Gives each test its own temporary data folder, since GoogleTest builds a new fixture object per
// test. The path helpers spell out the layout the runtime is expected to use below that folder, so
// a changed file name in the runtime shows up here.
class ProxyRuntimeTest : public ::testing::Test {
  protected:
    fs::path runtime_file() const { return dir_.path() / L"proxy-runtime.json"; }
    // Joins the id and the extension as UTF-8 before converting to a path: "profile-1" becomes
    // proxy\profile-1.json below the data folder.
    fs::path config_file(std::string_view id) const {
        return dir_.path() / L"proxy" / zorl::base::path_from_utf8(std::string(id) + ".json");
    }
    fs::path kernel_log() const { return dir_.path() / L"logs" / L"sing-box-proxy.log"; }

    // Declared in the base fixture, so it exists before the runtime_ member of LeftoverTest takes
    // its path, and is destroyed after it.
    TempDir dir_;
    fs::path kernel_ = zorl::test::fake_kernel_exe();
};

// ---------------------------------------------------------------- start and stop

TEST_F(ProxyRuntimeTest, StartsTheKernelOnFreePortsUnderTheJobAndStopEndsIt) {
    // Ports reserved for this test program (the product's range is shared with the
    // end-to-end tests that connect for real).
    const std::optional<std::uint16_t> mixed = zorl::test::free_tcp_port();
    const std::optional<std::uint16_t> clash = zorl::test::free_tcp_port();
    // The kernel log of an earlier run is kept and appended to.
    fs::create_directories(dir_.path() / L"logs");
    dir_.write("logs/sing-box-proxy.log", "earlier run\n");

    WindowsProxyRuntime runtime(kernel_, dir_.path());
    // Level info is needed for the check at the end that the log contains "sing-box started"; with
    // the default of warn that line would not be printed.
    const nlohmann::json config = kernel_config(*mixed, *clash, "info");
    auto started = runtime.start("profile-1", config, *clash, kSecret, *mixed);
    ASSERT_TRUE(started.has_value()) << started.error();
    // Holds a handle of the test's own, taken while the kernel runs. Windows does not reuse a
    // process id while a handle to the process is open, so the later check that it ended cannot
    // hit a different process.
    Opened kernel(started->pid, "fake_kernel.exe");
    ASSERT_TRUE(kernel.valid());

    const std::string addr = "127.0.0.1:" + std::to_string(*clash);
    // The pid cannot be known beforehand, so it is compared with itself; the comparison really
    // pins the controller address, the secret and the mixed port.
    EXPECT_EQ(*started, (ProxyStartResult{{addr, std::string(kSecret)}, started->pid, *mixed}));
    EXPECT_EQ(runtime.endpoint(), (zorl_tun::ClashApi{addr, std::string(kSecret)}));
    // Read try_wait as "is the kernel still running": it gives true here, and false after a stop,
    // after the kernel ended by itself, and when nothing was started.
    EXPECT_TRUE(runtime.try_wait());
    EXPECT_TRUE(in_job(kernel.get()));

    // The kernel answers on both ports.
    ASSERT_TRUE(zorl::test::wait_for_controller(*clash));
    const auto version = zorl::test::loopback_http(
        "GET", *clash, "/version", {{"Authorization", "Bearer " + std::string(kSecret)}});
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->status, 200);
    EXPECT_TRUE(zorl::test::loopback_connects(*mixed));

    // The configuration of the run, and the record of the kernel without the secret.
    EXPECT_EQ(nlohmann::json::parse(read_text(config_file("profile-1"))), config);
    // Searches the raw text, which would find the secret under any key. Only the configuration
    // file, deleted by stop, may hold it.
    const std::string record = read_text(runtime_file());
    EXPECT_EQ(record.find(kSecret), std::string::npos);
    // The result has two layers: the outer one fails for a record that cannot be read or is
    // invalid, the inner one is empty when there is no file. That is why both are checked before
    // the double dereference.
    auto meta = store::read_runtime_meta(runtime_file());
    ASSERT_TRUE(meta.has_value()) << meta.error().text;
    ASSERT_TRUE(meta->has_value());
    const RuntimeMeta& m = **meta;
    EXPECT_EQ(m.pid, started->pid);
    EXPECT_EQ(m.clash_port, *clash);
    EXPECT_EQ(m.mixed_port, *mixed);
    EXPECT_EQ(m.config_id, "profile-1");
    EXPECT_EQ(m.config_path, zorl::base::path_to_utf8(config_file("profile-1")));
    EXPECT_EQ(m.exe, zorl::base::path_to_utf8(kernel_));
    // The creation time is what tells this kernel from a later process that was given the same
    // pid; the clean-up relies on it before it ends anything.
    EXPECT_EQ(m.creation, zorl::base::process::open(started->pid));
    EXPECT_TRUE(m.creation.has_value());
    EXPECT_TRUE(zorl::base::process::is_alive({m.pid, *m.creation, m.exe}));

    EXPECT_TRUE(runtime.stop().has_value());
    // A wait of zero passes only if the process has already ended, so stop itself must wait for
    // the end and not merely ask for it.
    EXPECT_TRUE(kernel.ends_within(0));
    EXPECT_FALSE(runtime.try_wait());
    EXPECT_EQ(runtime.endpoint(), std::nullopt);
    EXPECT_FALSE(file_exists(runtime_file()));
    EXPECT_FALSE(file_exists(config_file("profile-1")));
    const std::string log = read_text(kernel_log());
    EXPECT_THAT(log, StartsWith("earlier run\n"));
    EXPECT_THAT(log, HasSubstr("sing-box started"));

    // Stopping again, with nothing running, still removes a record.
    dir_.write("proxy-runtime.json", "{}");
    EXPECT_TRUE(runtime.stop().has_value());
    EXPECT_FALSE(file_exists(runtime_file()));
}

TEST_F(ProxyRuntimeTest, ASecondStartWhileTheKernelRunsIsRefusedAndChangesNothing) {
    const auto mixed = zorl::test::free_tcp_port();
    const auto clash = zorl::test::free_tcp_port();
    WindowsProxyRuntime runtime(kernel_, dir_.path());
    auto first = runtime.start("first", kernel_config(mixed, clash), clash, kSecret, mixed);
    ASSERT_TRUE(first.has_value()) << first.error();
    Opened kernel(first->pid, "fake_kernel.exe");
    // The text of the record is kept so that the comparison after the refused start catches a
    // change to any of its fields.
    const std::string record = read_text(runtime_file());

    // The id, both ports and the secret all differ from the first start, so anything of this call
    // that leaked into the runtime's state or files would be visible below.
    auto second = runtime.start("second", kernel_config(mixed + 1, clash + 1), clash + 1,
                                "ffffffffffffffffffffffffffffffff", mixed + 1);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "代理运行时已经在跑");
    EXPECT_FALSE(file_exists(config_file("second")));
    EXPECT_EQ(read_text(runtime_file()), record);
    EXPECT_EQ(runtime.endpoint()->secret, kSecret);
    EXPECT_TRUE(kernel.running());

    runtime.stop();
    EXPECT_TRUE(kernel.ends_within(0));
}

TEST_F(ProxyRuntimeTest, AKernelThatEndedByItselfIsForgottenAndANewOneStarts) {
    const auto mixed = zorl::test::free_tcp_port();
    const auto clash = zorl::test::free_tcp_port();
    WindowsProxyRuntime runtime(kernel_, dir_.path());
    // The script lets the kernel end about 50 ms after it starts. The ten seconds below are only
    // an upper limit for a slow machine.
    auto first =
        runtime.start("short", kernel_config(mixed, clash, "warn", {{"exit_after_ms", 50}}), clash,
                      kSecret, mixed);
    ASSERT_TRUE(first.has_value()) << first.error();
    Opened old_kernel(first->pid, "fake_kernel.exe");
    ASSERT_TRUE(old_kernel.ends_within(10000));

    // Until stop, the controller of the last kernel is still handed out.
    EXPECT_FALSE(runtime.try_wait());
    EXPECT_EQ(runtime.endpoint(), first->clash_api);
    // Noticing through try_wait that the kernel has ended does not tidy up; the record stays until
    // a stop or until the next start replaces it.
    EXPECT_TRUE(file_exists(runtime_file()));

    // No stop comes in between: start must see for itself that the old kernel is gone, where a
    // running one would make it refuse. The ports can be used again because their former owner has
    // ended.
    auto second = runtime.start("long", kernel_config(mixed, clash), clash, kSecret, mixed);
    ASSERT_TRUE(second.has_value()) << second.error();
    Opened new_kernel(second->pid, "fake_kernel.exe");
    EXPECT_TRUE(runtime.try_wait());
    auto meta = store::read_runtime_meta(runtime_file());
    ASSERT_TRUE(meta && *meta);
    // The id "long" shows that the record now describes the second kernel and not the one that
    // ended.
    EXPECT_EQ((*meta)->config_id, "long");

    runtime.stop();
    EXPECT_TRUE(new_kernel.ends_within(0));
    EXPECT_FALSE(file_exists(config_file("long")));
    EXPECT_FALSE(file_exists(runtime_file()));
}

TEST_F(ProxyRuntimeTest, AMissingKernelFailsAndLeavesOnlyTheLog) {
    // The parent folder does not exist either, so launching the program is bound to fail. The
    // exact system error is left open below; only the fixed text around it is checked.
    const fs::path missing = dir_.path() / L"no such" / L"sing-box.exe";
    WindowsProxyRuntime runtime(missing, dir_.path());
    auto started = runtime.start("p", kernel_config(17890, 15000), 15000, kSecret, 17890);
    ASSERT_FALSE(started.has_value());
    EXPECT_THAT(started.error(),
                StartsWith("启动随包内核失败（" + zorl::base::path_to_utf8(missing) + "）："));
    EXPECT_THAT(started.error(), HasSubstr("(os error "));
    EXPECT_FALSE(file_exists(config_file("p")));
    // The log has to be open before the launch, so it remains after a failed one, while the
    // configuration written for the run is removed again.
    EXPECT_TRUE(file_exists(kernel_log()));
    EXPECT_FALSE(file_exists(runtime_file()));
    EXPECT_FALSE(runtime.try_wait());
    EXPECT_EQ(runtime.endpoint(), std::nullopt);
}

TEST_F(ProxyRuntimeTest, AConfigurationIdThatIsNoPlainNameIsRefusedBeforeAnyFile) {
    WindowsProxyRuntime runtime(kernel_, dir_.path());
    // The id becomes a file name below the proxy folder, so separators, "..", a drive colon, dots,
    // spaces, non-ASCII text and an empty name are refused. The last entry has 65 characters, one
    // more than the longest accepted id.
    for (const std::string& id :
         std::vector<std::string>{"", "..", "../escape", "a\\b", "a/b", "C:x", "a.b", "a b", "配置",
                                  std::string(65, 'a')}) {
        auto started = runtime.start(id, kernel_config(17890, 15000), 15000, kSecret, 17890);
        ASSERT_FALSE(started.has_value()) << id;
        EXPECT_EQ(started.error(), "配置标识不合法") << id;
    }
    // Neither folder exists, which proves that the id is checked before the first step that
    // touches the disk.
    EXPECT_FALSE(file_exists(dir_.path() / L"proxy"));
    EXPECT_FALSE(file_exists(dir_.path() / L"logs"));
    // The accepted side of the rule: 64 characters is still within the limit, and letters of both
    // cases, digits and hyphens are allowed.
    EXPECT_TRUE(proxy_runtime::is_valid_config_id(std::string(64, 'a')));
    EXPECT_TRUE(proxy_runtime::is_valid_config_id("0f3c-AB-9"));
}

TEST_F(ProxyRuntimeTest, FileFailuresGiveTheirTextsAndLeaveNoConfiguration) {
    // Each case makes one file step fail: either a blocker file takes the name of a needed folder,
    // or the configuration itself cannot be written. A null blocker means that no such file is
    // created.
    struct Case {
        const char* name;
        const char* blocker;  // a file where the runtime needs a folder
        nlohmann::json config;
        std::string error;
    };
    // These two bytes are not valid UTF-8, so the JSON holding them cannot be serialised; the
    // runtime reports that as ERROR_INVALID_DATA.
    const std::string bad_text = std::string("\xff\xfe", 2);
    // Errors are matched by their beginning. The first two cases include the system's description,
    // the logs case only the fixed prefix, so its system error is left open.
    const Case cases[] = {
        {"proxy folder", "proxy", kernel_config(1, 2),
         "创建代理配置目录失败：" + Win32Error{ERROR_ALREADY_EXISTS}.describe()},
        {"unwritable config", nullptr, nlohmann::json{{"text", bad_text}},
         "写代理配置失败：" + Win32Error{ERROR_INVALID_DATA}.describe()},
        {"logs folder", "logs", kernel_config(1, 2), "打开代理日志失败："},
    };
    for (const Case& c : cases) {
        // A new data folder per case keeps the blocker of one case from causing the failure of the
        // next.
        TempDir data;
        if (c.blocker) data.write(c.blocker, "not a folder");
        WindowsProxyRuntime runtime(kernel_, data.path());
        auto started = runtime.start("p", c.config, 2, kSecret, 1);
        ASSERT_FALSE(started.has_value()) << c.name;
        EXPECT_THAT(started.error(), StartsWith(c.error)) << c.name;
        EXPECT_FALSE(file_exists(data.path() / L"proxy" / L"p.json")) << c.name;
        EXPECT_FALSE(file_exists(data.path() / L"proxy-runtime.json")) << c.name;
    }
}

// ---------------------------------------------------------------- the job

TEST_F(ProxyRuntimeTest, AKernelThatCannotBeTiedToTheJobIsStoppedAndReported) {
    const auto mixed = zorl::test::free_tcp_port();
    const auto clash = zorl::test::free_tcp_port();
    std::unique_ptr<Opened> kernel;
    ProxyRuntimeOptions options;
    // This hook replaces the job assignment and receives the pid of the kernel just launched. It
    // is the only place to open the process, because a failed start returns no pid and has already
    // ended the kernel by the time it returns.
    options.assign_to_job = [&](std::uint32_t pid) -> std::expected<void, Win32Error> {
        kernel = std::make_unique<Opened>(pid, "fake_kernel.exe");
        return std::unexpected(Win32Error{ERROR_ACCESS_DENIED});
    };
    WindowsProxyRuntime runtime(kernel_, dir_.path(), options);
    auto started = runtime.start("p", kernel_config(mixed, clash), clash, kSecret, mixed);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "无法保证代理内核随应用退出（已停止内核 " +
                                   zorl::base::path_to_utf8(kernel_) + "）：" +
                                   Win32Error{ERROR_ACCESS_DENIED}.describe());
    ASSERT_TRUE(kernel && kernel->valid());
    // As after a stop, the zero wait demands that start returned only once the kernel had ended.
    EXPECT_TRUE(kernel->ends_within(0));
    EXPECT_FALSE(file_exists(config_file("p")));
    EXPECT_FALSE(file_exists(runtime_file()));
    EXPECT_FALSE(runtime.try_wait());
    EXPECT_EQ(runtime.endpoint(), std::nullopt);
}

// A kernel that does not end when told after a failed job assignment: start waits only up to
// its limit, logs it and fails with nothing recorded.
TEST_F(ProxyRuntimeTest, AKernelThatDoesNotEndIsWaitedForOnlyUpToTheLimit) {
    LogCapture logs;
    const auto mixed = zorl::test::free_tcp_port();
    const auto clash = zorl::test::free_tcp_port();
    std::unique_ptr<Opened> kernel;
    ProxyRuntimeOptions options;
    // The two limits are kept short and different so that the log tells which of them applied.
    // After a failed assignment only end_wait counts, hence the 200 ms in the expected message; a
    // normal stop adds both, 100 + 200 = 300 ms.
    options.stop_grace = 100ms;
    options.end_wait = 200ms;
    options.terminate = [](HANDLE) {};  // the kernel ignores termination
    options.assign_to_job = [&](std::uint32_t pid) -> std::expected<void, Win32Error> {
        kernel = std::make_unique<Opened>(pid, "fake_kernel.exe");
        return std::unexpected(Win32Error{ERROR_ACCESS_DENIED});
    };
    WindowsProxyRuntime runtime(kernel_, dir_.path(), options);
    const auto before = std::chrono::steady_clock::now();
    auto started = runtime.start("p", kernel_config(mixed, clash), clash, kSecret, mixed);
    ASSERT_FALSE(started.has_value());
    EXPECT_THAT(started.error(), StartsWith("无法保证代理内核随应用退出"));
    ASSERT_TRUE(kernel && kernel->valid());
    // start failed and gave no pid, so the one expected in the log message is read from the handle
    // opened in the hook.
    const std::uint32_t pid = ::GetProcessId(kernel->get());
    // Far above the 200 ms limit to allow for a slow machine, yet low enough to notice a start
    // that keeps waiting for the kernel.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);
    EXPECT_TRUE(kernel->running());
    EXPECT_FALSE(file_exists(config_file("p")));
    EXPECT_FALSE(file_exists(runtime_file()));
    EXPECT_FALSE(runtime.try_wait());
    EXPECT_EQ(runtime.endpoint(), std::nullopt);
    EXPECT_THAT(logs.records_of(kTarget),
                ElementsAre(CapturedRecord{
                    Level::error, std::string(kTarget),
                    "代理内核 pid=" + std::to_string(pid) + " 在 200 毫秒内没有结束，不再等它"}));
}

// A kernel that survives its termination: stop waits only up to its limits and says so, and
// the kernel stays the running one, with its record, controller and files, so that the caller
// sees it still runs and a later stop ends it.
TEST_F(ProxyRuntimeTest, AKernelThatSurvivesStopIsReportedAndKeptForTheNextStop) {
    LogCapture logs;
    const auto mixed = zorl::test::free_tcp_port();
    const auto clash = zorl::test::free_tcp_port();
    // Shared between the test and the hook: the lambda holds its own pointer to the same flag, so
    // setting the flag to false later also reaches the copy of the hook that the runtime uses.
    auto ignore = std::make_shared<std::atomic<bool>>(true);
    ProxyRuntimeOptions options;
    options.stop_grace = 100ms;
    options.end_wait = 200ms;
    options.terminate = [ignore](HANDLE process) {
        if (!*ignore) ::TerminateProcess(process, 1);
    };
    WindowsProxyRuntime runtime(kernel_, dir_.path(), options);
    auto started = runtime.start("p", kernel_config(mixed, clash), clash, kSecret, mixed);
    ASSERT_TRUE(started.has_value()) << started.error();
    Opened kernel(started->pid, "fake_kernel.exe");
    ASSERT_TRUE(kernel.valid());
    const std::string record = read_text(runtime_file());

    const auto before = std::chrono::steady_clock::now();
    const auto stopped = runtime.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);
    ASSERT_FALSE(stopped.has_value());
    // 300 ms is the sum of stop_grace (100) and end_wait (200). The same figure appears in the log
    // record below.
    EXPECT_EQ(stopped.error(),
              "进程 pid=" + std::to_string(started->pid) + " 在 300 毫秒内没有结束");
    EXPECT_TRUE(kernel.running());
    // The failed stop must not forget the kernel: if it did, the next stop would have nothing to
    // end and the process would run on.
    EXPECT_TRUE(runtime.try_wait());
    EXPECT_EQ(runtime.endpoint(), started->clash_api);
    EXPECT_EQ(read_text(runtime_file()), record);
    EXPECT_TRUE(file_exists(config_file("p")));
    EXPECT_THAT(logs.records_of(kTarget),
                ElementsAre(CapturedRecord{Level::error, std::string(kTarget),
                                           "代理内核 pid=" + std::to_string(started->pid) +
                                               " 在 300 毫秒内没有结束，不再等它"}));

    *ignore = false;
    EXPECT_TRUE(runtime.stop().has_value());
    EXPECT_TRUE(kernel.ends_within(0));
    EXPECT_FALSE(runtime.try_wait());
    EXPECT_EQ(runtime.endpoint(), std::nullopt);
    EXPECT_FALSE(file_exists(runtime_file()));
    EXPECT_FALSE(file_exists(config_file("p")));
}

TEST_F(ProxyRuntimeTest, AKernelThatEndedBeforeTheJobCouldTakeItStillStarts) {
    ProxyRuntimeOptions options;
    // Waits inside the hook until the kernel is gone and only then reports the failure. The
    // runtime therefore finds a process that has already ended, with nothing left to tie to the
    // job, and treats the start as successful instead of reporting the failed assignment.
    options.assign_to_job = [](std::uint32_t pid) -> std::expected<void, Win32Error> {
        Opened process(pid, "fake_kernel.exe");
        process.ends_within(10000);  // the kernel refuses its configuration and ends
        return std::unexpected(Win32Error{ERROR_ACCESS_DENIED});
    };
    WindowsProxyRuntime runtime(kernel_, dir_.path(), options);
    // check_error makes the kernel refuse its configuration and exit, so the ports 1 and 2 are
    // mere placeholders.
    auto started = runtime.start(
        "p", kernel_config(1, 2, "warn", {{"check_error", "bad outbound"}}), 2, kSecret, 1);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_NE(started->pid, 0u);
    EXPECT_FALSE(runtime.try_wait());
    // The reason for the early end reaches the maintainer only through the kernel log, since start
    // itself reported success.
    EXPECT_THAT(read_text(kernel_log()), HasSubstr("create service: bad outbound"));
    // Even with the kernel already gone, stop is what removes the configuration of the run.
    runtime.stop();
    EXPECT_FALSE(file_exists(config_file("p")));
}

TEST_F(ProxyRuntimeTest, TheKernelEndsWithTheProgramThatStartedItAndItsRecordIsCleanedLater) {
    LogCapture capture;
    const auto mixed = zorl::test::free_tcp_port();
    const auto clash = zorl::test::free_tcp_port();
    // A program that starts the kernel through the runtime and is then ended by the test.
    Child owner(zorl::test::fixture_path(L"runtime_owner.exe"),
                {dir_.path().wstring(), kernel_.wstring(), std::to_wstring(mixed),
                 std::to_wstring(clash), zorl::base::widen(kSecret)},
                true);
    const std::string line = owner.read_line();
    ASSERT_THAT(line, StartsWith("pid "));
    // The number follows the four characters of "pid ", so "pid 1234" gives 1234. The handle must
    // be opened before the owner is killed, or the kernel could be gone already.
    Opened kernel(static_cast<std::uint32_t>(std::stoul(line.substr(4))), "fake_kernel.exe");
    ASSERT_TRUE(kernel.valid());
    ASSERT_TRUE(zorl::test::wait_for_controller(clash));
    EXPECT_TRUE(kernel.running());

    owner.kill();  // the owner dies without stopping its kernel
    // Nobody calls stop here, so the kernel's end can come only from the job that goes away with
    // its owner. That happens outside the test's control, hence a limit of five seconds instead of
    // zero.
    EXPECT_TRUE(kernel.ends_within(5000));
    // Both files survive because the owner had no chance to run stop; they are the leftovers that
    // the clean-up below has to deal with.
    ASSERT_TRUE(file_exists(runtime_file()));
    ASSERT_TRUE(file_exists(config_file("owner-test")));

    // The next start of the client finds the record of a kernel that is gone.
    WindowsProxyRuntime next(kernel_, dir_.path());
    next.cleanup_leftover();
    EXPECT_FALSE(file_exists(runtime_file()));
    EXPECT_FALSE(file_exists(config_file("owner-test")));
    // A kernel that is already gone is tidied up silently; a warning is logged only when a process
    // had to be ended or a named file is left alone.
    EXPECT_THAT(capture.records_of(kTarget), IsEmpty());
}

// ---------------------------------------------------------------- clean-up of a leftover

class LeftoverTest : public ProxyRuntimeTest {
  protected:
    // A record as the runtime writes it, naming `config` (created) and the given process.
    void leave_record(std::uint32_t pid, std::optional<std::uint64_t> creation,
                      const std::string& exe, const fs::path& config) {
        // The folder is created first because the tests also name files in folders that do not
        // exist yet. A failing ASSERT in here leaves only this helper; the calling test goes on.
        fs::create_directories(config.parent_path());
        ASSERT_TRUE(store::write_atomic(config, "{}").has_value());
        const RuntimeMeta meta{pid, 15000,   17890, "p", zorl::base::path_to_utf8(config),
                               exe, creation};
        ASSERT_TRUE(store::write_runtime_meta(runtime_file(), meta).has_value());
    }

    // Declared before runtime_, so logging is captured from the runtime's construction until after
    // its destruction.
    LogCapture capture_;
    WindowsProxyRuntime runtime_{kernel_, dir_.path()};
};

TEST_F(LeftoverTest, NothingLeftOrAnUnreadableRecordChangesNothing) {
    runtime_.cleanup_leftover();
    EXPECT_FALSE(file_exists(runtime_file()));

    // Three ways to be unreadable: no JSON at all, required fields absent, and a repeated key. In
    // none of them can the record be relied on to name a file, so both it and the configuration
    // stay.
    for (const char* text : {"not json", R"({"pid":1})", R"({"pid":1,"pid":2})"}) {
        dir_.write("proxy-runtime.json", text);
        fs::create_directories(dir_.path() / L"proxy");
        dir_.write("proxy/p.json", "{}");
        runtime_.cleanup_leftover();
        EXPECT_EQ(read_text(runtime_file()), text);
        EXPECT_TRUE(file_exists(config_file("p")));
    }
    EXPECT_THAT(capture_.records_of(kTarget), IsEmpty());
}

TEST_F(LeftoverTest, ALiveProcessThatIsNotOurKernelIsLeftRunning) {
    // A harmless process that lives for 30 seconds, long enough to be still running after all
    // three cases unless the clean-up wrongly ends it.
    zorl::test::Child other({L"sleep", L"30000"});
    ASSERT_TRUE(other.started());
    const auto rec = other.record();

    struct Case {
        const char* name;
        std::optional<std::uint64_t> creation;
        std::string exe;
    } cases[] = {
        {"no creation time", std::nullopt, rec.image_path},
        {"another program", rec.creation_time, zorl::base::path_to_utf8(kernel_)},
        {"another start time", rec.creation_time + 1, rec.image_path},
    };
    for (const Case& c : cases) {
        // Written anew for each case, because the clean-up before it deleted both files.
        leave_record(other.pid(), c.creation, c.exe, config_file("p"));
        runtime_.cleanup_leftover();
        EXPECT_TRUE(other.running()) << c.name;
        EXPECT_FALSE(file_exists(runtime_file())) << c.name;
        EXPECT_FALSE(file_exists(config_file("p"))) << c.name;
    }
    EXPECT_THAT(capture_.records_of(kTarget), IsEmpty());
}

TEST_F(LeftoverTest, ARecordedKernelThatStillRunsIsEnded) {
    const auto clash = zorl::test::free_tcp_port();
    const fs::path config =
        dir_.write("kernel.json", kernel_config(zorl::test::free_tcp_port(), clash).dump());
    // Started directly and not through the runtime, so runtime_ holds no handle to it and must
    // find it by the pid, creation time and path in the record.
    zorl::test::KernelRun kernel({L"run", L"-c", config.wstring()});
    ASSERT_TRUE(zorl::test::wait_for_controller(clash));
    const auto creation = zorl::base::process::open(kernel.pid());
    ASSERT_TRUE(creation.has_value());
    // The record names proxy\p.json although this kernel was started with kernel.json: the
    // clean-up deletes the file that the record names, not the one the process has loaded.
    leave_record(kernel.pid(), creation, zorl::base::path_to_utf8(kernel_), config_file("p"));

    runtime_.cleanup_leftover();
    // The zero wait requires that the clean-up returned only after the kernel had ended.
    EXPECT_TRUE(kernel.wait(0ms).has_value());
    EXPECT_FALSE(file_exists(runtime_file()));
    EXPECT_FALSE(file_exists(config_file("p")));
    EXPECT_THAT(capture_.records_of(kTarget),
                ElementsAre(CapturedRecord{
                    Level::warn, std::string(kTarget),
                    "清理上次遗留的代理运行时 pid=" + std::to_string(kernel.pid())}));
}

TEST_F(LeftoverTest, ARecordNamingAFileOutsideTheProxyFolderLeavesThatFileAlone) {
    const fs::path proxy = dir_.path() / L"proxy";
    // Only a file directly in the proxy folder, with a valid id as its name and the extension
    // .json, may be deleted. The entries break this in turn: outside the folder, one level deeper,
    // back out through "..", a wrong extension, a space in the name, no name before .json, and a
    // proxy folder in another place.
    const fs::path outside[] = {
        dir_.path() / L"profiles.json",
        proxy / L"sub" / L"p.json",
        proxy / L".." / L"p.json",
        proxy / L"p.txt",
        proxy / L"p q.json",
        proxy / L".json",
        dir_.path() / L"elsewhere" / L"proxy" / L"p.json",
    };
    for (const fs::path& file : outside) {
        // Cleared so that each round can require exactly one record, namely the warning about its
        // own file.
        capture_.clear();
        // Without a creation time the recorded process never counts as our kernel, so pid 1 is not
        // touched and only the handling of the file is tested.
        leave_record(1, std::nullopt, "x", file);
        runtime_.cleanup_leftover();
        EXPECT_TRUE(file_exists(file)) << file;
        // The record itself is removed even though its file is left alone, so the same warning
        // does not return at every start.
        EXPECT_FALSE(file_exists(runtime_file())) << file;
        EXPECT_THAT(
            capture_.records_of(kTarget),
            ElementsAre(CapturedRecord{Level::warn, std::string(kTarget),
                                       "遗留的代理运行时记录指向代理配置目录以外的文件，不删除：" +
                                           zorl::base::path_to_utf8(file)}))
            << file;
    }

    // A relative path is no file of ours either.
    const RuntimeMeta relative{1, 1, 1, "p", "proxy\\p.json", "x", std::nullopt};
    fs::create_directories(proxy);
    dir_.write("proxy/p.json", "{}");
    ASSERT_TRUE(store::write_runtime_meta(runtime_file(), relative).has_value());
    runtime_.cleanup_leftover();
    EXPECT_TRUE(file_exists(config_file("p")));

    // Our own name form, written with other separators and case, is removed.
    leave_record(1, std::nullopt, "x", config_file("p"));
    auto meta = store::read_runtime_meta(runtime_file());
    ASSERT_TRUE(meta && *meta);
    // Rewrites the path with forward slashes, turning "\proxy\p.json" at its end into
    // "/proxy/p.json". Comparing paths as plain text would take this for a file elsewhere and keep
    // it.
    std::string other_form = (*meta)->config_path;
    for (char& c : other_form)
        if (c == '\\') c = '/';
    (*meta)->config_path = other_form;
    ASSERT_TRUE(store::write_runtime_meta(runtime_file(), **meta).has_value());
    runtime_.cleanup_leftover();
    EXPECT_FALSE(file_exists(config_file("p")));
}

// ---------------------------------------------------------------- the record and outcomes

TEST(RuntimeMetaFile, IsWrittenIndentedWithAllSevenKeysInOrder) {
    TempDir dir;
    const fs::path file = dir.path() / L"proxy-runtime.json";
    RuntimeMeta meta{
        4242, 15123, 17890, "abc", "C:\\d\\proxy\\abc.json", "C:\\k\\sing-box.exe", std::nullopt};
    ASSERT_TRUE(store::write_runtime_meta(file, meta).has_value());
    // Compares the whole text, which pins the key order, the indent of two spaces and that an
    // absent creation time is written as null instead of being left out.
    EXPECT_EQ(read_text(file), R"({
  "pid": 4242,
  "clash_port": 15123,
  "mixed_port": 17890,
  "config_id": "abc",
  "config_path": "C:\\d\\proxy\\abc.json",
  "exe": "C:\\k\\sing-box.exe",
  "creation": null
})");
    // A creation time of this size does not fit into 32 bits, so the round trip also shows that
    // the full 64-bit value is kept.
    meta.creation = 133000000000000000ull;
    ASSERT_TRUE(store::write_runtime_meta(file, meta).has_value());
    EXPECT_EQ(store::read_runtime_meta(file)->value(), meta);
    // An absent file is no error: the outer result holds a value and the optional inside it is
    // empty.
    EXPECT_EQ(store::read_runtime_meta(dir.path() / L"missing.json")->has_value(), false);
}

TEST(RuntimeMetaFile, ReadingAcceptsTheArrayFormAndRefusesIncompleteRecords) {
    const RuntimeMeta full{7, 1, 2, "i", "c", "e", 9};
    const RuntimeMeta no_creation{7, 1, 2, "i", "c", "e", std::nullopt};
    // Exactly one of meta and error is set per row; meta decides below whether the read must
    // succeed. The accepted rows cover shuffled keys with an unknown extra one, an absent creation
    // time, and the array form, whose values go by position in the order of the written keys. The
    // refused rows lack a field, repeat one, or give a port of 70000, above the 16-bit limit of
    // 65535.
    struct Case {
        const char* text;
        std::optional<RuntimeMeta> meta;
        const char* error;
    } cases[] = {
        {R"({"exe":"e","creation":9,"config_path":"c","config_id":"i","mixed_port":2,
            "clash_port":1,"pid":7,"extra":[1]})",
         full, nullptr},
        {R"({"pid":7,"clash_port":1,"mixed_port":2,"config_id":"i","config_path":"c","exe":"e"})",
         no_creation, nullptr},
        {R"([7,1,2,"i","c","e",null])", no_creation, nullptr},
        {R"([7,1,2,"i","c","e",9])", full, nullptr},
        {R"({"pid":7,"clash_port":1,"mixed_port":2,"config_id":"i","config_path":"c"})",
         std::nullopt, "missing field `exe`"},
        {R"({"pid":7,"pid":7,"clash_port":1,"mixed_port":2,"config_id":"i","config_path":"c","exe":"e"})",
         std::nullopt, "duplicate field `pid`"},
        {R"({"pid":7,"clash_port":70000,"mixed_port":2,"config_id":"i","config_path":"c","exe":"e"})",
         std::nullopt, "u16"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Each row overwrites the same file, so only the current text can be read back.
        const fs::path file = dir.write("proxy-runtime.json", c.text);
        auto read = store::read_runtime_meta(file);
        if (c.meta) {
            ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().text;
            EXPECT_EQ(read->value(), *c.meta) << c.text;
        } else {
            ASSERT_FALSE(read.has_value()) << c.text;
            EXPECT_THAT(read.error().text, HasSubstr(c.error)) << c.text;
        }
    }
}

// Only the failed outcome carries a number, which is shown in parentheses: failed(5) gives
// "Failed(5)".
TEST(KillOutcomeText, NamesEachOutcomeAsTheLogShowsIt) {
    EXPECT_EQ(proxy_runtime::kill_outcome_text(KillOutcome::gone()), "Gone");
    EXPECT_EQ(proxy_runtime::kill_outcome_text(KillOutcome::not_ours()), "NotOurs");
    EXPECT_EQ(proxy_runtime::kill_outcome_text(KillOutcome::killed()), "Killed");
    EXPECT_EQ(proxy_runtime::kill_outcome_text(KillOutcome::failed(5)), "Failed(5)");
}

}  // namespace
}  // namespace zorl_cli
