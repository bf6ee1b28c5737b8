// sing-box's own check of a configuration: the kernel run with "check -c FILE" under a time
// limit, and the way from a profile's configuration text to a checked candidate.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/error.hpp"
#include "src/kernel/assemble.hpp"
#include "src/profiles/profile.hpp"

namespace zorl_cli::kernel_check {

// The outcome of one check run.
struct CheckOutcome {
    enum class Kind { passed, failed, unavailable };
    Kind kind = Kind::passed;
    std::string detail;  // for failed

    static CheckOutcome passed() { return {}; }
    static CheckOutcome failed(std::string detail) { return {Kind::failed, std::move(detail)}; }
    static CheckOutcome unavailable() { return {Kind::unavailable, {}}; }
    bool operator==(const CheckOutcome&) const = default;
};

struct CheckOptions {
    // From the start of the process, covering its run and the collection of its output.
    std::chrono::milliseconds limit{10'000};
};

// Runs the located kernel (app_settings::kernel_path of `packaged` and `data_dir`) with
// "check", "-c", `config_file`. Exit 0: passed. Otherwise failed with the trimmed standard
// error, else standard output, else "内核退出码 exit code: N" (N in hexadecimal with "0x"
// when its top bit is set), cut to 400 characters; "无法运行内核：{}" when it cannot be
// started or waited for; "内核校验超时（10 秒）" at the limit, the process killed. No
// kernel: unavailable, nothing started.
CheckOutcome run_check(const std::filesystem::path& packaged, const std::filesystem::path& data_dir,
                       const std::filesystem::path& config_file, const CheckOptions& options = {});

// "exit code: 1", "exit code: 0xc0000005".
std::string exit_status_text(unsigned long code);

// The result of check_config, fields in this order.
struct CheckedConfig {
    std::vector<NodeBrief> nodes;
    nlohmann::json config;
    std::optional<nlohmann::json> candidate;  // none when the configuration has no nodes
    KernelCheck kernel_check = KernelCheck::unavailable;
};

// Parses and checks the text, lists its nodes, assembles the candidate with `candidate`
// options, stages it as {data_dir}\staging\{uuid}.json, runs run_check on it and deletes
// the staged file. A rejection is KERNEL_CHECK_FAILED "内核不认这份配置" with the detail
// as reason.
std::expected<CheckedConfig, AppError> check_config(const std::filesystem::path& packaged,
                                                    const std::filesystem::path& data_dir,
                                                    std::string_view text,
                                                    const AssembleParams& candidate,
                                                    const CheckOptions& options = {});

// The error of a rejected configuration.
AppError rejected(std::string detail);

}  // namespace zorl_cli::kernel_check
