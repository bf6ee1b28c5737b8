// The kernel check, start, log and readiness against the stand-in kernel, staged for real
// from an install folder with the digests compiled into the tests.
#include "src/service/kernel.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "src/service/staging.hpp"
#include "tests/service/log_lines.hpp"
#include "tests/service/service_identity.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_service {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Gives each test its own data folder, logs and staged kernel. The members are initialised from
// top to bottom and each path builds on the one before it, so their order must be kept. `tmp`
// comes first and is therefore destroyed last, after the logs that live inside it.
struct KernelTest : ::testing::Test {
    zorl::test::TempDir tmp;
    std::filesystem::path data = tmp.path() / L"data";
    std::filesystem::path logs = data / L"logs";
    std::shared_ptr<svclog::ServiceLog> log = svclog::open_in(logs, false);
    std::shared_ptr<server::KernelLog> kernel_log = std::make_shared<server::KernelLog>(logs, log);
    std::filesystem::path kernel;
    std::string secret = std::string(48, 'c');

    // Lays out an install folder with the kernel and driver under `runtime`, then stages both into
    // the data folder. Tests run the staged copy, not the one in the install folder.
    void SetUp() override {
        const auto install = tmp.path() / L"install";
        std::filesystem::create_directories(install / L"runtime");
        std::filesystem::copy_file(zorl::test::kernel_file(),
                                   install / L"runtime" / L"sing-box.exe");
        std::filesystem::copy_file(zorl::test::driver_file(), install / L"runtime" / L"wintun.dll");
        const auto staged =
            runtime::stage(install, data, ZORL_TEST_KERNEL_SHA256, ZORL_TEST_DRIVER_SHA256);
        // A fatal failure in SetUp keeps the test body from running, so no test starts with an
        // empty `kernel` path.
        ASSERT_TRUE(staged) << staged.error().message;
        kernel = *staged;
    }
    // Every call overwrites the same `active.json` and returns the same path. A test can hold only
    // one configuration at a time, so a second one is written when the first is no longer needed.
    std::filesystem::path config(std::string_view text) {
        const auto p = data / L"tun" / L"active.json";
        std::filesystem::create_directories(p.parent_path());
        (void)zorl::base::replace_file(p, text, L"active.json.tmp",
                                       zorl::base::TempOpen::create_or_truncate);
        return p;
    }
    // `extra` is pasted after the last member, so it must bring its own leading comma, as in
    // `,"fake_kernel":{...}`. The fixture's secret goes in, and `wait_controller` needs the same
    // one to succeed.
    std::string controller_config(std::uint16_t port, std::string_view extra = "") {
        return fmt::format(
            R"({{"log":{{"level":"info"}},"experimental":{{"clash_api":{{"external_controller":"127.0.0.1:{}","secret":"{}"}}}}{}}})",
            port, secret, extra);
    }
    // A log that cannot be read gives an empty string, the same as an empty log.
    std::string kernel_log_text() {
        auto t = zorl::base::read_file(kernel_log->path());
        return t ? *t : std::string();
    }
    Lines lines() { return zorl::test::log_lines(logs); }
};

TEST_F(KernelTest, CheckPassesOrExplainsTheRefusalWithThePathReadAsConfig) {
    EXPECT_TRUE(server::check_config(kernel, config("{}")));
    const auto bad = config("{\"log\": ");
    const auto refused = server::check_config(kernel, bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("配置校验没过：")) << refused.error();
    EXPECT_NE(refused.error().find("decode config at 配置"), std::string::npos) << refused.error();
    // The message has to say 配置 where the kernel printed the file's location, so the real path
    // must not appear anywhere in it.
    EXPECT_EQ(refused.error().find(zorl::base::path_to_utf8(bad)), std::string::npos);
}

TEST_F(KernelTest, ALongCheckErrorIsCutTo400Characters) {
    const std::string long_error(500, 'e');
    const auto refused = server::check_config(
        kernel, config(fmt::format(R"({{"fake_kernel":{{"check_error":"{}"}}}})", long_error)));
    ASSERT_FALSE(refused);
    const std::string text = refused.error().substr(std::string("配置校验没过：").size());
    // 400 kept characters plus the ellipsis make 401. Characters are counted, not bytes, as the
    // ellipsis alone takes three bytes in UTF-8. The prefix is cut off first because it does not
    // count towards the limit.
    EXPECT_EQ(zorl::base::count_chars(text), 401u);
    EXPECT_TRUE(text.ends_with("eee…")) << text;
}

TEST_F(KernelTest, ACheckPastItsLimitIsTerminated) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r =
        server::check_config(kernel, config(R"({"fake_kernel":{"check_delay_ms":20000}})"), 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "配置校验超过 1 秒没有结束，已终止");
    EXPECT_EQ(server::check_limit, 30s);
}

TEST_F(KernelTest, AKernelThatCannotStartIsReported) {
    const auto missing = tmp.path() / L"none" / L"sing-box.exe";
    const auto check = server::check_config(missing, config("{}"));
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().starts_with("无法执行运行时：")) << check.error();
    // Unlike the check, a start is given the service log, and the same text it returns must also
    // be the last line there.
    const auto run = server::start_kernel(missing, config("{}"), *log, kernel_log);
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().starts_with("无法执行运行时：")) << run.error();
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().back(), "[error] " + run.error());
}

TEST_F(KernelTest, ReadyWhenTheControllerAnswersAndOutputReachesTheKernelLog) {
    const std::uint16_t port = zorl::test::free_tcp_port();
    auto started = server::start_kernel(kernel, config(controller_config(port)), *log, kernel_log);
    ASSERT_TRUE(started) << started.error();
    const auto ready =
        server::wait_controller(started->handle(), fmt::format("127.0.0.1:{}", port), secret, *log);
    EXPECT_TRUE(ready) << (ready ? "" : ready.error());
    const Lines got = lines();
    // The readiness line is the only one, so a successful start adds nothing of its own to the
    // service log.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(
        got[0].starts_with(fmt::format("[info] 内核控制口已就绪 clash=127.0.0.1:{} 耗时=", port)))
        << got[0];
    ::TerminateProcess(started->handle(), 1);
    ::WaitForSingleObject(started->handle(), 5000);
    // Allows up to 2 s (100 times 20 ms) for the pump to drain the pipe after the kernel ends.
    // Reading the kernel log earlier could miss its last output.
    for (int i = 0; i < 100 && kernel_log->running_pumps() != 0; ++i) ::Sleep(20);
    EXPECT_EQ(kernel_log->running_pumps(), 0);
    EXPECT_NE(kernel_log_text().find("restful api listening at 127.0.0.1:"), std::string::npos)
        << kernel_log_text();
}

TEST_F(KernelTest, AWrongSecretIsNeverReadyAndAnEarlyExitIsReported) {
    const std::uint16_t port = zorl::test::free_tcp_port();
    auto started = server::start_kernel(kernel, config(controller_config(port)), *log, kernel_log);
    ASSERT_TRUE(started);
    // The kernel is running and listening, but a controller that rejects the secret does not count
    // as ready, so the wait ends at its 2 s limit.
    const auto unauthorized = server::wait_controller(
        started->handle(), fmt::format("127.0.0.1:{}", port), "wrong", *log, 2s);
    ASSERT_FALSE(unauthorized);
    EXPECT_EQ(unauthorized.error(), "内核 2 秒内没有就绪，已停止本次启动");
    ::TerminateProcess(started->handle(), 1);
    ::WaitForSingleObject(started->handle(), 5000);

    auto failing = server::start_kernel(
        kernel, config(controller_config(port, R"(,"fake_kernel":{"refuse_bind":"controller"})")),
        *log, kernel_log);
    ASSERT_TRUE(failing);
    // No limit is passed. The process handle lets the wait notice the exit and report its code
    // instead of a timeout.
    const auto early =
        server::wait_controller(failing->handle(), fmt::format("127.0.0.1:{}", port), secret, *log);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "运行时在内核就绪前退出（退出码 1）");
}

TEST_F(KernelTest, WithoutAWritableLogFolderTheKernelRunsWithOneWarning) {
    zorl::test::TempDir other;
    // A plain file takes the name `logs`, so no folder of that name can be created or opened
    // there.
    other.write("logs", "a file where the folder should be");
    // Only the kernel output goes to the blocked place. The service log is still the fixture's,
    // which is why the warning shows up in `lines()`.
    auto blocked = std::make_shared<server::KernelLog>(other.path() / L"logs", log);
    const std::uint16_t port = zorl::test::free_tcp_port();
    auto started = server::start_kernel(kernel, config(controller_config(port)), *log, blocked);
    ASSERT_TRUE(started);
    EXPECT_TRUE(server::wait_controller(started->handle(), fmt::format("127.0.0.1:{}", port),
                                        secret, *log));
    ::TerminateProcess(started->handle(), 1);
    ::WaitForSingleObject(started->handle(), 5000);
    const Lines got = lines();
    // The warning comes first and the readiness line second: losing the log must not stop the
    // kernel from becoming ready.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].starts_with("[warn] 无法打开 sing-box 日志，输出丢弃：")) << got[0];
    EXPECT_EQ(blocked->running_pumps(), 0);
}

// Pumps fed through pipes of the test.
struct Pipe {
    // The test moves `read` into a pump and keeps `write`. Resetting `write` is what gives the
    // pump its end of input.
    zorl::base::Handle read, write;
    Pipe() {
        HANDLE r = nullptr, w = nullptr;
        ::CreatePipe(&r, &w, nullptr, 0);
        read.reset(r);
        write.reset(w);
    }
    // The result is ignored, because a pump may already have closed its end when a test writes to
    // it.
    void put(std::string_view bytes) { (void)zorl::base::write_all(write.get(), bytes); }
};

// Gives up silently after 5 s (250 times 20 ms), leaving it to the caller's own checks to fail.
void wait_for_pumps(const server::KernelLog& log) {
    for (int i = 0; i < 250 && log.running_pumps() != 0; ++i) ::Sleep(20);
}

TEST_F(KernelTest, TheKernelLogNeverGrowsPastFiveMebibytes) {
    const auto token = kernel_log->begin_kernel();
    ASSERT_TRUE(token);
    Pipe pipe;
    ASSERT_TRUE(server::spawn_log_pump(kernel_log, std::move(pipe.read), *token));
    const std::string chunk(60000, 'k');
    // 200 times 60000 is 12,000,000 bytes, more than two files of 5 MiB (10,485,760) can hold, so
    // the log must rotate more than once and drop its oldest part.
    for (int i = 0; i < 200; ++i) pipe.put(chunk);  // 12 MB
    pipe.write.reset();
    wait_for_pumps(*kernel_log);
    const auto now = std::filesystem::file_size(kernel_log->path());
    const auto old = std::filesystem::file_size(kernel_log->rotated_path());
    EXPECT_LE(now, server::kernel_log_limit);
    EXPECT_LE(old, server::kernel_log_limit);
    // The rotated file must be nearly full: a rotation may come at most 64 KiB early, when the
    // next piece would no longer fit.
    EXPECT_GT(old, server::kernel_log_limit - 65536);
    EXPECT_EQ(lines(), Lines{});
}

TEST_F(KernelTest, AnOversizedLogFoundAtAStartIsDeletedNotRotated) {
    std::filesystem::create_directories(logs);
    // One byte over the limit is enough to have the file discarded at the next start.
    tmp.write("data/logs/sing-box.log", std::string(server::kernel_log_limit + 1, 'x'));
    tmp.write("data/logs/sing-box.log.1", "older");
    ASSERT_TRUE(kernel_log->begin_kernel());
    EXPECT_EQ(std::filesystem::file_size(kernel_log->path()), 0u);
    // A rotation would have replaced this content with the oversized file.
    EXPECT_EQ(*zorl::base::read_file(kernel_log->rotated_path()), "older");
}

TEST_F(KernelTest, OutputOfAnOlderKernelStopsReachingTheLogOnceANewerStarts) {
    const auto first = kernel_log->begin_kernel();
    Pipe one;
    ASSERT_TRUE(server::spawn_log_pump(kernel_log, std::move(one.read), *first));
    one.put("first kernel, before\n");
    ::Sleep(200);
    // The first pipe is still open, so its pump cannot have ended by itself. The new token is what
    // cuts it off.
    const auto second = kernel_log->begin_kernel();  // waits up to 500 ms for the old pump
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    Pipe two;
    ASSERT_TRUE(server::spawn_log_pump(kernel_log, std::move(two.read), *second));
    one.put("first kernel, after\n");
    two.put("second kernel\n");
    ::Sleep(200);
    one.write.reset();
    two.write.reset();
    wait_for_pumps(*kernel_log);
    // The second start keeps what was logged before it, and the line the first kernel wrote
    // afterwards is missing.
    EXPECT_EQ(kernel_log_text(), "first kernel, before\nsecond kernel\n");
}

}  // namespace
}  // namespace zorl_service
