// The sing-box kernel of system-proxy mode: one child process of the client, tied to the
// client's job object, recorded in proxy-runtime.json so that a later start can clean up
// after a client that died.
//
// Files below the data folder: proxy\{config_id}.json (the configuration of the run),
// logs\sing-box-proxy.log (the kernel's standard output and error, appended) and
// proxy-runtime.json (the RuntimeMeta of the running kernel; never the secret).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/process.hpp"
#include "base/win_error.hpp"
#include "src/core/store_file.hpp"
#include "zorl-tun/protocol.hpp"

namespace zorl_cli {

// The record of the running kernel in proxy-runtime.json, keys in field order.
struct RuntimeMeta {
    std::uint32_t pid = 0;
    std::uint16_t clash_port = 0;
    std::uint16_t mixed_port = 0;
    std::string config_id;
    std::string config_path;  // full path of the configuration file of the run
    std::string exe;          // the kernel path as started
    // The kernel's creation time (FILETIME as one number); none when it could not be read.
    std::optional<std::uint64_t> creation;

    bool operator==(const RuntimeMeta&) const = default;
};

// An object (keys in any order, unknown ones skipped, `creation` missing or null is none)
// or an array of the seven values in field order.
inline auto json_record(zorl::base::json::Tag<RuntimeMeta>) {
    namespace json = zorl::base::json;
    return json::record<RuntimeMeta>("struct RuntimeMeta", json::field("pid", &RuntimeMeta::pid),
                                     json::field("clash_port", &RuntimeMeta::clash_port),
                                     json::field("mixed_port", &RuntimeMeta::mixed_port),
                                     json::field("config_id", &RuntimeMeta::config_id),
                                     json::field("config_path", &RuntimeMeta::config_path),
                                     json::field("exe", &RuntimeMeta::exe),
                                     json::field("creation", &RuntimeMeta::creation))
        .with_array_form();
}

// The runtime record's reading and writing, beside the store's other shared file operations.
namespace store {

// Why proxy-runtime.json could not be read.
using RuntimeMetaReadError = RecordReadError;

// None when the file does not exist; the parsed record otherwise.
std::expected<std::optional<RuntimeMeta>, RuntimeMetaReadError> read_runtime_meta(
    const std::filesystem::path& path);

// Replaces the file through store::write_atomic with the record as indented JSON (all seven
// keys, `creation` null when none).
std::expected<void, zorl::base::Win32Error> write_runtime_meta(const std::filesystem::path& path,
                                                               const RuntimeMeta& meta);

}  // namespace store

// The outcome of ending a recorded process.
using KillOutcome = zorl::base::process::KillOutcome;

// What a started kernel answers on.
struct ProxyStartResult {
    zorl_tun::ClashApi clash_api;  // "127.0.0.1:{clash_port}" and the secret given to start
    std::uint32_t pid = 0;
    std::uint16_t mixed_port = 0;

    bool operator==(const ProxyStartResult&) const = default;
};

namespace proxy_runtime {

// The log line form of an outcome: "Gone", "NotOurs", "Killed", "Failed(5)".
std::string kill_outcome_text(const KillOutcome& outcome);

// A configuration identifier that may become part of a file name (the profile store's
// identifier rule).
bool is_valid_config_id(std::string_view config_id);

// The kernel configuration file of a run: {data_dir}\proxy\{config_id}.json.
std::filesystem::path config_file(const std::filesystem::path& data_dir,
                                  std::string_view config_id);

}  // namespace proxy_runtime

// The table of operations of the system-proxy kernel. Every operation may be called from
// any thread.
class ProxyRuntime {
  public:
    virtual ~ProxyRuntime() = default;

    // Writes the configuration, starts the kernel with "run -c {file}", ties it to the
    // client's job object and records it. Errors (plain texts): "代理运行时已经在跑",
    // "配置标识不合法", "创建代理配置目录失败：{}", "写代理配置失败：{}", "打开代理日志失败：{}",
    // "复制代理日志句柄失败：{}", "启动随包内核失败（{kernel}）：{}",
    // "无法保证代理内核随应用退出（已停止内核 {kernel}）：{}".
    virtual std::expected<ProxyStartResult, std::string> start(std::string_view config_id,
                                                               const nlohmann::json& config,
                                                               std::uint16_t clash_port,
                                                               std::string_view secret,
                                                               std::uint16_t mixed_port) = 0;
    // Ends the kernel (waiting a bounded time for its end) and removes its record and
    // configuration file. A kernel that still runs after the wait is kept as the running
    // kernel, with its record and files, and reported as the error (a plain text).
    virtual std::expected<void, std::string> stop() = 0;
    // True while the kernel child runs; forgets a child that has ended.
    virtual bool try_wait() = 0;
    // The controller of the kernel last started, until stop.
    virtual std::optional<zorl_tun::ClashApi> endpoint() const = 0;
    // Once at start-up: removes what an earlier run left behind and ends its kernel if that
    // still runs and is still the recorded program.
    virtual void cleanup_leftover() = 0;
};

// Time limits and the job hook of the Windows runtime; the defaults are the product's.
struct ProxyRuntimeOptions {
    // How long cleanup_leftover waits for a leftover kernel it terminated.
    std::chrono::milliseconds leftover_wait{5000};
    // Puts a started kernel into the client's job object.
    std::function<std::expected<void, zorl::base::Win32Error>(std::uint32_t pid)> assign_to_job;
    // How long stop lets a terminated kernel take before it waits on with a limit.
    std::chrono::milliseconds stop_grace{5000};
    // The limit of the wait for a terminated kernel (in stop: after the grace); a kernel
    // still running then is logged as an error (stop keeps it as the running kernel).
    std::chrono::milliseconds end_wait{10'000};
    // Terminates a kernel (exit code 1); a refusal is ignored.
    std::function<void(HANDLE process)> terminate;
};

class WindowsProxyRuntime final : public ProxyRuntime {
  public:
    WindowsProxyRuntime(std::filesystem::path kernel_path, std::filesystem::path data_dir,
                        ProxyRuntimeOptions options = {});
    // Closes the child's handles; the kernel itself ends with the client's job object.
    ~WindowsProxyRuntime() override;
    WindowsProxyRuntime(const WindowsProxyRuntime&) = delete;
    WindowsProxyRuntime& operator=(const WindowsProxyRuntime&) = delete;

    std::expected<ProxyStartResult, std::string> start(std::string_view config_id,
                                                       const nlohmann::json& config,
                                                       std::uint16_t clash_port,
                                                       std::string_view secret,
                                                       std::uint16_t mixed_port) override;
    std::expected<void, std::string> stop() override;
    bool try_wait() override;
    std::optional<zorl_tun::ClashApi> endpoint() const override;
    void cleanup_leftover() override;

    const std::filesystem::path& kernel_path() const { return kernel_path_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }

  private:
    // Terminates the child and waits up to `grace` and then up to the end wait for its end;
    // false (logged) when it still runs.
    bool end_child(const zorl::base::process::ChildProcess& child,
                   std::chrono::milliseconds grace) const;

    std::filesystem::path kernel_path_;
    std::filesystem::path data_dir_;
    ProxyRuntimeOptions options_;

    // Each field has its own lock; no operation holds two of them at once.
    mutable std::mutex child_mutex_;
    std::optional<zorl::base::process::ChildProcess> child_;
    mutable std::mutex meta_mutex_;
    std::optional<RuntimeMeta> meta_;
    mutable std::mutex secret_mutex_;
    std::optional<std::string> secret_;
};

}  // namespace zorl_cli
