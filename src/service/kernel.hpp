// Around the sing-box process of a TUN session: sing-box's own configuration check, the
// kernel's start with its output pumped into one shared, size-limited kernel log, and the
// wait until the kernel's controller answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "base/win.hpp"
#include "src/service/service_log.hpp"

namespace zorl_service::server {

// Largest kernel log: a write that would take the file above it rotates first.
inline constexpr std::uint64_t kernel_log_limit = 5'242'880;
inline constexpr std::chrono::milliseconds check_limit{30'000};
inline constexpr std::chrono::milliseconds ready_limit{30'000};

// logs\sing-box.log of the data folder, shared by every kernel of the service. A newer
// kernel takes the file over from the pumps of an older one through the owner token.
class KernelLog {
  public:
    KernelLog(std::filesystem::path logs_dir, std::shared_ptr<svclog::ServiceLog> log);

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path rotated_path() const;
    svclog::ServiceLog& service_log() const { return *log_; }
    int running_pumps() const { return pumps_; }

    // Steps of a kernel start before the process: waits up to 500 ms for older pumps,
    // takes a new owner token, rotates and opens the file. The token, or none when the log
    // cannot be opened (warned; the kernel's output is then discarded).
    std::optional<std::uint64_t> begin_kernel();

    // The body of one pump: appends what `pipe` delivers while `owner` owns the file.
    void pump(HANDLE pipe, std::uint64_t owner);

  private:
    friend std::expected<void, std::string> spawn_log_pump(const std::shared_ptr<KernelLog>&,
                                                           zorl::base::Handle, std::uint64_t);
    std::filesystem::path logs_dir_;
    std::filesystem::path path_;
    std::shared_ptr<svclog::ServiceLog> log_;
    std::mutex mutex_;
    zorl::base::FileHandle file_;
    std::uint64_t bytes_ = 0;
    std::uint64_t owner_ = 0;
    std::atomic<int> pumps_{0};
    std::atomic<std::uint64_t> next_owner_{0};
    std::atomic<bool> reported_failure_{false};
};

// Runs "check -c <config>" with the kernel; success, or the message for the client:
// "无法执行运行时：{}", "等待配置校验失败：{}", "配置校验超过 {} 秒没有结束，已终止",
// "配置校验没过：{}" (sing-box's text with the configuration path read as "配置", at most
// 400 characters and "…").
std::expected<void, std::string> check_config(const std::filesystem::path& kernel,
                                              const std::filesystem::path& config,
                                              std::chrono::milliseconds limit = check_limit);

// Starts "run -c <config>" without a window, its output pumped into the kernel log (or
// discarded, with a warning, when the log or the pumps are not available). Fails only when
// the process cannot be created: "无法执行运行时：{}".
std::expected<zorl::base::process::ChildProcess, std::string> start_kernel(
    const std::filesystem::path& kernel, const std::filesystem::path& config,
    svclog::ServiceLog& log, const std::shared_ptr<KernelLog>& kernel_log);

// Starts a thread "zorl-singbox-log" that pumps `pipe` into the kernel log.
// Error "启动日志读线程失败：{}".
std::expected<void, std::string> spawn_log_pump(const std::shared_ptr<KernelLog>& kernel_log,
                                                zorl::base::Handle pipe, std::uint64_t owner);

// Waits until GET /version on the controller answers 200 with the secret, the kernel
// ends ("运行时在内核就绪前退出（退出码 {}）") or `limit` passes
// ("内核 {} 秒内没有就绪，已停止本次启动").
std::expected<void, std::string> wait_controller(HANDLE kernel, std::string_view controller,
                                                 std::string_view secret, svclog::ServiceLog& log,
                                                 std::chrono::milliseconds limit = ready_limit);

}  // namespace zorl_service::server
