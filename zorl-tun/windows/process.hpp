// Windows helpers of the helper library: service-manager queries, process identity
// checks and a guarded terminate, a short-command runner with a time limit, and a
// tolerant path comparison.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorl_tun {

namespace scm {

// The failure of service_status: a message, or only the Win32 code of the status query.
struct ScmError {
    std::string message;  // empty when the status query itself failed
    std::uint32_t code = 0;

    bool status_query_failed() const { return message.empty(); }
    bool operator==(const ScmError&) const = default;
};

struct ServiceStatus {
    std::uint32_t current_state = 0;  // SERVICE_STOPPED, SERVICE_RUNNING, ...
    std::uint32_t process_id = 0;
    bool operator==(const ServiceStatus&) const = default;
};

// The current state and process id of the service named `name`.
// Errors: "打开服务控制管理器失败（Win32 {code}）", "服务 {name} 未安装（Win32 {code}）",
// or the bare code of a failed QueryServiceStatusEx.
std::expected<ServiceStatus, ScmError> service_status(std::string_view name);

// The executable path of the service's configured command (quotes and arguments
// removed), or nothing when the service or its configuration cannot be read.
std::optional<std::string> service_config(std::string_view name);

}  // namespace scm

namespace process {

// What identifies a running program beyond its (reusable) process id.
struct ProcessIdentity {
    std::uint64_t creation_time = 0;  // 100-ns intervals since 1601-01-01 (GetProcessTimes)
    std::string image_path;           // full executable path in Win32 form
    bool operator==(const ProcessIdentity&) const = default;
};

// A process as its starter recorded it.
struct ProcessRecord {
    std::uint32_t pid = 0;
    std::uint64_t creation_time = 0;
    std::string image_path;
};

struct KillOutcome {
    enum class Kind {
        Gone,     // the process had already ended
        NotOurs,  // the id names another program now (or its identity cannot be read): left alone
        Killed,   // terminated; the wait for its end ran (to its end or to the limit)
        Failed,   // it lives but could not be terminated
    };
    Kind kind = Kind::Gone;
    std::uint32_t error = 0;  // the Win32 code, for Failed

    static KillOutcome gone() { return {Kind::Gone, 0}; }
    static KillOutcome not_ours() { return {Kind::NotOurs, 0}; }
    static KillOutcome killed() { return {Kind::Killed, 0}; }
    static KillOutcome failed(std::uint32_t code) { return {Kind::Failed, code}; }
    bool operator==(const KillOutcome&) const = default;
};

// The identity of an open process (needs PROCESS_QUERY_LIMITED_INFORMATION access).
std::optional<ProcessIdentity> identity(HANDLE process);

// The creation time of the process `pid`, or nothing when it cannot be opened or read. A
// process that has ended while its object is still open keeps its creation time; whether
// it still runs is for the caller to ask (is_alive).
std::optional<std::uint64_t> open(std::uint32_t pid);

// True when the recorded process still runs and is still the recorded program
// (same creation time, same executable after path::canonical_eq).
bool is_alive(const ProcessRecord& record);

// Ends the recorded process if it still runs and is still the recorded program; never
// touches another. Returns after the process has ended or `wait` has passed.
KillOutcome terminate(const ProcessRecord& record, std::chrono::milliseconds wait);

}  // namespace process

namespace path {

// The comparison form of a path: resolved through the file system when it names an
// existing file, backslashes only, lower-cased, without a "\\?\" prefix, without empty,
// "." and ".." parts, and without leading or trailing backslashes.
std::string canonical_form(std::string_view path);

// True when both paths have the same canonical form.
bool canonical_eq(std::string_view a, std::string_view b);

}  // namespace path

// Runs a short command and returns its standard output (invalid UTF-8 replaced), or
// an error text. `program` is either the bare name of a program in the Windows system
// folder ("ipconfig"; never looked up through the search path) or an absolute path.
// Standard error goes to the null device and standard input is inherited. The child
// is killed when it runs past `limit`, and never left running. The wait for the end of its
// output is bounded by the same limit: a grandchild that inherited the output does not hold
// the caller (its read is cancelled and the output read so far is used).
// Errors: "执行 {program} 失败：{error}", "等待 {program} 失败：{error}",
// "{program} 返回 exit code: {code}", "{program} 超时（{limit}）已终止".
std::expected<std::string, std::string> run_with_timeout(std::string_view program,
                                                         std::span<const std::string> args,
                                                         std::chrono::milliseconds limit);

// Helpers of run_with_timeout, exposed for their callers' messages and tests.
// A time limit in short form: "2s", "1.5s", "300ms".
std::string short_duration(std::chrono::milliseconds d);

}  // namespace zorl_tun
