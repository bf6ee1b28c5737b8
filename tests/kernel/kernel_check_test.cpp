#include "src/kernel/kernel_check.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/file.hpp"
#include "src/core/tun_identity.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::kernel_check {
namespace {

using nlohmann::json;
using zorl::test::ScopedEnv;
using zorl::test::TempDir;

// Children of this process that are still running.
int running_children() { return zorl::test::live_children(); }

// Counts copies, not bytes: "错" takes three bytes in UTF-8, so 400 copies give a string of 1200
// bytes. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(RunCheck, OutcomeTable) {
    TempDir dir;
    // Unset so that a script inherited from the environment cannot take part; each row's own
    // script decides.
    ScopedEnv no_script(L"FAKE_KERNEL_SCRIPT", std::nullopt);
    struct Case {
        json script;
        CheckOutcome expected;
    };
    // 3000 bytes of text. The cut to 400 must count characters, because 400 bytes would end inside
    // the 134th one.
    const std::string chinese_1000 = repeat("错", 1000);
    // Exit code 0 passes even with a warning on stderr. For other codes the detail is stderr if it
    // has text, else stdout, both trimmed, else the exit code. Blank stdout counts as no output.
    // Code 1 is shown in decimal, while 3221225477 is shown as 0xc0000005.
    const Case cases[] = {
        {json::object(), CheckOutcome::passed()},
        {{{"check_stderr", "WARN deprecated thing\n"}}, CheckOutcome::passed()},
        {{{"check_exit_code", 1}, {"check_stdout", "  \r\n \t"}},
         CheckOutcome::failed("内核退出码 exit code: 1")},
        {{{"check_exit_code", 3221225477u}},
         CheckOutcome::failed("内核退出码 exit code: 0xc0000005")},
        {{{"check_exit_code", 1}, {"check_stdout", "only the output line\n"}},
         CheckOutcome::failed("only the output line")},
        {{{"check_exit_code", 2}, {"check_stdout", "out"}, {"check_stderr", "\n  the error \n"}},
         CheckOutcome::failed("the error")},
        {{{"check_exit_code", 1}, {"check_stderr", chinese_1000}},
         CheckOutcome::failed(repeat("错", 400))},
    };
    int i = 0;
    for (const auto& c : cases) {
        json config = {{"outbounds", json::array()}, {"fake_kernel", c.script}};
        const auto file = dir.write("c" + std::to_string(i++) + ".json", config.dump());
        EXPECT_EQ(run_check(zorl::test::fake_kernel_exe(), dir.path(), file), c.expected)
            << c.script.dump();
    }
    // Guards the table itself: the size is 1200 only if the compiler stores the literal as UTF-8.
    EXPECT_EQ(repeat("错", 400).size(), 1200u);
}

TEST(RunCheck, TimeLimitKillsTheKernel) {
    TempDir dir;
    const auto file = dir.write("slow.json", R"({"fake_kernel":{"check_delay_ms":20000}})");
    const auto t0 = std::chrono::steady_clock::now();
    const auto outcome = run_check(zorl::test::fake_kernel_exe(), dir.path(), file,
                                   CheckOptions{std::chrono::milliseconds(1000)});
    EXPECT_EQ(outcome, CheckOutcome::failed("内核校验超时（1 秒）"));
    // The bound lies between the 1 s limit and the 20 s the kernel would take, so it fails if the
    // check waits for the kernel to finish by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The kernel must be gone by the time run_check returns, not merely left behind.
    EXPECT_EQ(running_children(), 0);
    // The default limit and its text.
    EXPECT_EQ(CheckOptions{}.limit, std::chrono::seconds(10));
}

TEST(RunCheck, NoKernelOrOneThatCannotStart) {
    TempDir dir;
    ScopedEnv no_env(L"ZORL_CLI_SING_BOX", std::nullopt);
    const auto file = dir.write("c.json", "{}");
    // A path with no file is "unavailable", while a file that exists but cannot be started, as
    // below, is "failed" with a reason.
    EXPECT_EQ(run_check(dir.path() / L"runtime" / L"sing-box.exe", dir.path(), file),
              CheckOutcome::unavailable());
    const auto not_a_program = dir.write("sing-box.exe", "just text");
    const auto outcome = run_check(not_a_program, dir.path(), file);
    EXPECT_EQ(outcome.kind, CheckOutcome::Kind::failed);
    // Only the start of the text is fixed; what follows it is not compared.
    EXPECT_TRUE(outcome.detail.starts_with("无法运行内核：")) << outcome.detail;
}

const char* kOneNode = R"({"outbounds":[
    {"type":"shadowsocks","tag":"A","server":"1.2.3.4","server_port":8388,
     "method":"aes-128-gcm","password":"x"},
    {"type":"direct","tag":"direct"}]})";

// A missing folder counts as empty, so a test that needs to know a file was really staged must
// check that the folder exists as well.
bool staging_empty(const TempDir& dir) {
    const auto staging = dir.path() / L"staging";
    return !std::filesystem::exists(staging) || std::filesystem::is_empty(staging);
}

TEST(CheckConfig, PassedRejectedAndUnavailable) {
    tun_identity::install();  // the candidate names the TUN adapter
    TempDir dir;
    AssembleParams params;
    params.control_port = 15123;
    params.secret = std::string(32, 'a');
    const auto kernel = zorl::test::fake_kernel_exe();
    {
        ScopedEnv script(L"FAKE_KERNEL_SCRIPT", std::nullopt);
        auto checked = check_config(kernel, dir.path(), kOneNode, params);
        ASSERT_TRUE(checked) << checked.error().message();
        EXPECT_EQ(checked->kernel_check, KernelCheck::passed);
        // The configuration has two outbounds, but "direct" is not a node, so only A is listed.
        ASSERT_EQ(checked->nodes.size(), 1u);
        EXPECT_EQ(checked->nodes[0].tag, "A");
        ASSERT_TRUE(checked->candidate.has_value());
        EXPECT_EQ(checked->candidate->at("experimental").at("clash_api").at("secret"),
                  params.secret);
        EXPECT_TRUE(staging_empty(dir));
    }
    {
        ScopedEnv script(L"FAKE_KERNEL_SCRIPT",
                         LR"({"check_error":"initialize outbound[0]: bad"})");
        auto checked = check_config(kernel, dir.path(), kOneNode, params);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().code(), "KERNEL_CHECK_FAILED");
        EXPECT_EQ(checked.error().message(), "内核不认这份配置");
        // Compares the end only, which leaves room for text in front of the kernel's own message.
        EXPECT_TRUE(checked.error().reason().ends_with("initialize outbound[0]: bad"))
            << checked.error().reason();
        EXPECT_EQ(checked.error().hint(), "重新导入一次；反复出现就回主客户端重新导出配置。");
        EXPECT_TRUE(staging_empty(dir));
    }
    {
        // No kernel: unavailable, and the staged file is gone again.
        ScopedEnv no_env(L"ZORL_CLI_SING_BOX", std::nullopt);
        auto checked = check_config(dir.path() / L"missing.exe", dir.path(), kOneNode, params);
        // A missing kernel is no error: the candidate is still returned, and kernel_check tells
        // the caller that it was not verified.
        ASSERT_TRUE(checked);
        EXPECT_EQ(checked->kernel_check, KernelCheck::unavailable);
        EXPECT_TRUE(checked->candidate.has_value());
        // Together with the next line this shows that a file was staged and then removed;
        // staging_empty alone would also hold if nothing had been written.
        EXPECT_TRUE(std::filesystem::exists(dir.path() / L"staging"));
        EXPECT_TRUE(staging_empty(dir));
    }
}

TEST(CheckConfig, NoNodesStartsNoKernel) {
    TempDir dir;
    // A kernel that would reject anything: it is never asked.
    ScopedEnv script(L"FAKE_KERNEL_SCRIPT", LR"({"check_error":"never"})");
    auto checked = check_config(zorl::test::fake_kernel_exe(), dir.path(),
                                R"({"outbounds":[{"type":"direct","tag":"direct"}]})", {});
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_TRUE(checked->nodes.empty());
    EXPECT_FALSE(checked->candidate.has_value());
    EXPECT_EQ(checked->kernel_check, KernelCheck::unavailable);
    // With no nodes the check ends before the staging step, so not even the folder is created.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / L"staging"));
    // Text that is no configuration fails with assembly's error, unchanged.
    auto bad = check_config(zorl::test::fake_kernel_exe(), dir.path(), "nope", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "CONFIG_INVALID");
}

TEST(CheckConfig, ConcurrentChecksUseTheirOwnStagingFiles) {
    tun_identity::install();
    TempDir dir;
    // The delay keeps both staged files on disk for about 1.5 s, long enough for a loop that looks
    // every 20 ms to see them together or one after the other.
    ScopedEnv script(L"FAKE_KERNEL_SCRIPT", LR"({"check_delay_ms":1500})");
    AssembleParams params;
    params.control_port = 15124;
    // Holds distinct names: two checks sharing one staging file would leave a single entry.
    std::set<std::wstring> seen;
    std::atomic<int> done{0};
    // Sized before the threads start, so each thread writes its own slot without a lock and the
    // vector never reallocates.
    std::vector<std::expected<CheckedConfig, AppError>> results(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            results[t] = check_config(zorl::test::fake_kernel_exe(), dir.path(), kOneNode, params);
            ++done;
        });
    while (done < 2) {
        std::error_code ec;
        // The folder may not exist yet when the loop first runs. With the error code the iterator
        // is then an end iterator and the body is skipped, where the other overload would throw.
        for (const auto& e : std::filesystem::directory_iterator(dir.path() / L"staging", ec))
            // The atomic write's temporary files (".name.tmp-…") come and go beside them.
            if (!e.path().filename().wstring().starts_with(L"."))
                seen.insert(e.path().filename().wstring());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Joined before any ASSERT can leave the test, since destroying a joinable thread ends the
    // program.
    for (auto& th : threads) th.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->kernel_check, KernelCheck::passed);
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(staging_empty(dir));
}

}  // namespace
}  // namespace zorl_cli::kernel_check
