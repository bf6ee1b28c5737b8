// Running a short system command (such as ipconfig) with a time limit.
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zorl_tun {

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
