// Running the stand-in kernel (tests/fixtures/fake_kernel) from tests, and a small
// loopback HTTP client to talk to its controller.
//
//     zorl::test::TempDir dir;
//     auto cfg = dir.write("config.json", R"({"experimental":{"clash_api":{...}}})");
//     zorl::test::KernelRun kernel({L"run", L"-c", cfg.wstring()});
//     auto reply = zorl::test::loopback_http("GET", port, "/version", {{"Authorization", "Bearer
//     s"}});
//
// Scripting the kernel: see tests/fixtures/fake_kernel/README.md.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl::test {

// fake_kernel.exe beside the running test program.
std::filesystem::path fake_kernel_exe();

struct ProcessOutcome {
    bool finished = false;  // false: the limit passed and the process was killed
    DWORD exit_code = 0;
    std::string out;
    std::string err;
};

// Runs the program to its end (or kills it after `limit`), collecting its output.
ProcessOutcome run_program(const std::filesystem::path& exe, const std::vector<std::wstring>& args,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));

// A kernel started with the given arguments; killed and waited for on destruction.
// Its standard error goes to a file that stderr_text() reads.
class KernelRun {
  public:
    explicit KernelRun(const std::vector<std::wstring>& args);
    ~KernelRun();
    KernelRun(const KernelRun&) = delete;
    KernelRun& operator=(const KernelRun&) = delete;

    DWORD pid() const { return process_.pid(); }
    // The exit code once the process has ended within `limit`; none while it runs.
    std::optional<DWORD> wait(std::chrono::milliseconds limit);
    std::string stderr_text() const;

  private:
    zorl::test::TempDir dir_;
    zorl::base::process::ChildProcess process_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, never the same twice in one test
// program. It is drawn from 26000 to 32767: below the system's ephemeral ports, which
// the many loopback connections of tests running alongside keep taking and releasing, and
// above the ports the client itself picks, so that a kernel started on it a moment later
// finds it still free.
std::uint16_t free_tcp_port();

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool loopback_connects(std::uint16_t port);

struct LoopbackReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
};

// One HTTP/1.1 request to 127.0.0.1:port with "Connection: close"; the target is sent
// as given (no encoding). None when nothing complete arrives within `limit`.
std::optional<LoopbackReply> loopback_http(
    std::string_view method, std::uint16_t port, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    std::string_view body = {}, std::chrono::milliseconds limit = std::chrono::seconds(10));

// One controller request as the kernel's request log holds it (the script member
// request_log names the file; see tests/fixtures/fake_kernel/README.md).
struct RecordedRequest {
    std::int64_t at_ms = 0;  // since the controller started listening
    std::string method;
    std::string target;  // as sent: path and query
    std::optional<std::string> authorization;
    std::string body;
    std::optional<int> status;  // none: the (failing) controller did not answer

    // The target without its query.
    std::string path() const { return target.substr(0, target.find('?')); }
};

// The requests recorded so far, in the order they were served; empty when there is no
// file yet. A line that is not complete is skipped.
std::vector<RecordedRequest> read_request_log(const std::filesystem::path& path);

// Polls until GET /version on the port answers (with any status), up to `limit`.
bool wait_for_controller(std::uint16_t port,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zorl::test
