/*
 * Runs one proxy kernel as a child process and keeps enough on disk to clean up after a client
 * that died. start writes the configuration, opens the log, launches the kernel, puts it into the
 * job and only then publishes the record, the secret and the child; a failure after the
 * configuration is written deletes it again. try_wait and endpoint read that shared state, each
 * part under its own mutex, and stop takes it apart once the process has ended. cleanup_leftover
 * works from the file alone, so it belongs before the first start, which replaces that record.
 */
#include "src/kernel/proxy_runtime.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/job.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "src/core/store_file.hpp"
#include "src/profiles/store.hpp"

namespace zorl_cli {

namespace fs = std::filesystem;
namespace json = zorl::base::json;
namespace log = zorl::base::log;
using zorl::base::FileHandle;
using zorl::base::Handle;
using zorl::base::Win32Error;
namespace process = zorl::base::process;

namespace store {

std::expected<std::optional<RuntimeMeta>, RuntimeMetaReadError> read_runtime_meta(
    const fs::path& path) {
    return read_record<RuntimeMeta>(path);
}

std::expected<void, Win32Error> write_runtime_meta(const fs::path& path, const RuntimeMeta& meta) {
    return write_record(path, meta);
}

}  // namespace store

namespace proxy_runtime {

std::string kill_outcome_text(const KillOutcome& outcome) {
    switch (outcome.kind) {
        case KillOutcome::Kind::gone:
            return "Gone";
        case KillOutcome::Kind::not_ours:
            return "NotOurs";
        case KillOutcome::Kind::killed:
            return "Killed";
        case KillOutcome::Kind::failed:
            return fmt::format("Failed({})", outcome.error);
    }
    return "Failed";
}

bool is_valid_config_id(std::string_view config_id) {
    return store::check_id(config_id).has_value();
}

// Does not check the identifier itself: callers must have passed it through the identifier rule,
// or separators in it could lead out of the proxy folder.
fs::path config_file(const fs::path& data_dir, std::string_view config_id) {
    return data_dir / L"proxy" / zorl::base::path_from_utf8(std::string(config_id) + ".json");
}

}  // namespace proxy_runtime

namespace {

constexpr std::string_view kLogTarget = "zorl_cli_lib::proxy_runtime";
constexpr std::wstring_view kRuntimeFile = L"proxy-runtime.json";

using zorl::base::create_folders;

void delete_quietly(const fs::path& path) { (void)store::remove_file_if_exists(path); }

// The configuration file a leftover record names, when it is one this runtime writes: a
// file "{id}.json" with a valid identifier directly inside {data_dir}\proxy.
std::optional<fs::path> own_config_file(const fs::path& data_dir, const std::string& recorded) {
    const fs::path path = zorl::base::path_from_utf8(recorded);
    if (!path.is_absolute()) return std::nullopt;
    const std::string name = zorl::base::path_to_utf8(path.filename());
    constexpr std::string_view kSuffix = ".json";
    if (!name.ends_with(kSuffix)) return std::nullopt;
    // For "abc.json" the 8 characters less the 5 of the suffix leave "abc", which must pass the
    // same rule as in start.
    const std::string id = name.substr(0, name.size() - kSuffix.size());
    if (!proxy_runtime::is_valid_config_id(id)) return std::nullopt;
    const fs::path expected = proxy_runtime::config_file(data_dir, id);
    // Only the folders are compared, in canonical form, so another spelling of the same folder
    // still counts. The path returned is the one built from data_dir, not the recorded text.
    if (!zorl::base::path::canonical_eq(zorl::base::path_to_utf8(path.parent_path()),
                                        zorl::base::path_to_utf8(expected.parent_path())))
        return std::nullopt;
    return expected;
}

// Starts the kernel with its standard handles; only those three handles are inherited.
std::expected<process::ChildProcess, Win32Error> launch(const fs::path& kernel,
                                                       const fs::path& config, HANDLE out,
                                                       HANDLE err) {
    FileHandle null_device = process::open_null_device(GENERIC_READ);
    if (!null_device) return std::unexpected(Win32Error::last());
    return process::start(
        kernel.wstring(),
        L"\"" + kernel.wstring() + L"\" run -c " + process::quote_argument(config.wstring()),
        CREATE_NO_WINDOW, {.input = null_device.get(), .output = out, .error = err});
}

}  // namespace

WindowsProxyRuntime::WindowsProxyRuntime(fs::path kernel_path, fs::path data_dir,
                                         ProxyRuntimeOptions options)
    : kernel_path_(std::move(kernel_path)),
      data_dir_(std::move(data_dir)),
      options_(std::move(options)) {
    // An empty std::function throws when called, so hooks the caller left out are filled in here,
    // before any operation can use them.
    if (!options_.assign_to_job) options_.assign_to_job = zorl::base::job::assign;
    if (!options_.terminate)
        options_.terminate = [](HANDLE process) {
            process::end_process(process, std::chrono::milliseconds(0),
                                 std::chrono::milliseconds(0));
        };
}

bool WindowsProxyRuntime::end_child(const process::ChildProcess& child,
                                    std::chrono::milliseconds grace) const {
    // Terminating does not mean the process is gone yet, so two waits follow. With the default
    // options stop waits at most 5000 + 10000 = 15000 milliseconds, while start passes a grace of
    // 0 and waits at most 10000.
    options_.terminate(child.handle());
    if (child.wait(grace) || child.wait(options_.end_wait)) return true;
    log::error(kLogTarget, "代理内核 pid={} 在 {} 毫秒内没有结束，不再等它", child.pid(),
               (grace + options_.end_wait).count());
    return false;
}

WindowsProxyRuntime::~WindowsProxyRuntime() = default;

std::expected<ProxyStartResult, std::string> WindowsProxyRuntime::start(
    std::string_view config_id, const nlohmann::json& config, std::uint16_t clash_port,
    std::string_view secret, std::uint16_t mixed_port) {
    // try_wait also forgets a child that has ended, so a crashed kernel does not block a new
    // start.
    if (try_wait()) return std::unexpected(std::string("代理运行时已经在跑"));
    // The identifier becomes a file name: nothing else may steer the path.
    if (auto checked = store::check_id(config_id); !checked)
        return std::unexpected(checked.error().message());

    const fs::path proxy_dir = data_dir_ / L"proxy";
    if (auto made = create_folders(proxy_dir); !made)
        return std::unexpected("创建代理配置目录失败：" + made.error().describe());

    const fs::path config_path = proxy_runtime::config_file(data_dir_, config_id);
    if (auto written = store::write_json(config_path, config); !written)
        return std::unexpected("写代理配置失败：" + written.error().describe());

    const fs::path log_dir = data_dir_ / L"logs";
    (void)create_folders(log_dir);  // a failure shows when the log is opened
    const fs::path log_path = log_dir / L"sing-box-proxy.log";
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Append access without general write access makes Windows put each write at the end of the
    // file, so earlier runs' output is kept. Sharing for delete lets others rename or remove the
    // log while the kernel holds it.
    FileHandle log_out(::CreateFileW(log_path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!log_out) {
        // The error is read before the clean-up, whose own file calls could overwrite the thread's
        // last error.
        const Win32Error err = Win32Error::last();
        delete_quietly(config_path);
        return std::unexpected("打开代理日志失败：" + err.describe());
    }
    HANDLE dup_raw = nullptr;
    // Standard output and standard error get separate handles to the same open file, so closing
    // one in the kernel leaves the other usable. The 0 for access is ignored because of
    // DUPLICATE_SAME_ACCESS.
    if (!::DuplicateHandle(::GetCurrentProcess(), log_out.get(), ::GetCurrentProcess(), &dup_raw, 0,
                           TRUE, DUPLICATE_SAME_ACCESS)) {
        const Win32Error err = Win32Error::last();
        delete_quietly(config_path);
        return std::unexpected("复制代理日志句柄失败：" + err.describe());
    }
    Handle log_err(dup_raw);

    const std::string kernel_text = zorl::base::path_to_utf8(kernel_path_);
    auto started = launch(kernel_path_, config_path, log_out.get(), log_err.get());
    // The kernel has its own copies after a successful launch, so ours are closed at once, on the
    // failure path as well.
    log_out.reset();
    log_err.reset();
    if (!started) {
        delete_quietly(config_path);
        return std::unexpected(
            fmt::format("启动随包内核失败（{}）：{}", kernel_text, started.error().describe()));
    }
    process::ChildProcess child = std::move(*started);
    const std::uint32_t pid = child.pid();

    if (auto assigned = options_.assign_to_job(pid); !assigned) {
        // A kernel that has already ended needs no job; one that runs must not outlive us.
        if (!child.wait(std::chrono::milliseconds(0))) {
            (void)end_child(child, std::chrono::milliseconds(0));
            child.reset();
            delete_quietly(config_path);
            return std::unexpected(fmt::format("无法保证代理内核随应用退出（已停止内核 {}）：{}",
                                               kernel_text, assigned.error().describe()));
        }
    }

    // The values follow the field order of RuntimeMeta. The last one fills creation, by which
    // cleanup_leftover can tell this kernel from a later process that was given the same pid;
    // without it a leftover is never ended.
    RuntimeMeta meta{pid,
                     clash_port,
                     mixed_port,
                     std::string(config_id),
                     zorl::base::path_to_utf8(config_path),
                     kernel_text,
                     process::open(pid)};
    // Without the record the kernel still runs; only a crash clean-up would miss it.
    (void)store::write_runtime_meta(data_dir_ / kRuntimeFile, meta);

    {
        std::lock_guard lock(meta_mutex_);
        meta_ = std::move(meta);
    }
    {
        std::lock_guard lock(secret_mutex_);
        secret_ = std::string(secret);
    }
    std::optional<process::ChildProcess> previous;
    {
        // The child is published last, so when try_wait reports the new kernel, endpoint already
        // has its port and secret.
        std::lock_guard lock(child_mutex_);
        previous = std::exchange(child_, std::move(child));
    }
    previous.reset();  // an earlier child's handles are closed; that process is not ended

    return ProxyStartResult{
        zorl_tun::ClashApi{fmt::format("127.0.0.1:{}", clash_port), std::string(secret)}, pid,
        mixed_port};
}

bool WindowsProxyRuntime::try_wait() {
    std::lock_guard lock(child_mutex_);
    if (!child_) return false;
    if (child_->running()) return true;
    // The record and secret stay in memory, so endpoint still answers for an ended kernel until
    // stop is called.
    child_.reset();  // ended, or its state cannot be read
    return false;
}

std::optional<zorl_tun::ClashApi> WindowsProxyRuntime::endpoint() const {
    std::uint16_t port = 0;
    {
        std::lock_guard lock(meta_mutex_);
        if (!meta_) return std::nullopt;
        port = meta_->clash_port;
    }
    // The secret is copied under its own lock after the first is released; a stop in between
    // clears it and the result is none.
    std::string secret;
    {
        std::lock_guard lock(secret_mutex_);
        if (!secret_) return std::nullopt;
        secret = *secret_;
    }
    return zorl_tun::ClashApi{fmt::format("127.0.0.1:{}", port), std::move(secret)};
}

std::expected<void, std::string> WindowsProxyRuntime::stop() {
    std::optional<process::ChildProcess> child;
    {
        std::lock_guard lock(child_mutex_);
        // The child is taken out under the lock and ended outside it, so that try_wait is not
        // blocked for the length of the wait.
        child = std::exchange(child_, std::nullopt);
    }

    if (child) {
        if (!end_child(*child, options_.stop_grace)) {
            // It still runs: it stays the running kernel, with its record, secret and files,
            // so that try_wait reports it and a later stop (or the next start's clean-up)
            // can end it.
            const std::uint32_t pid = child->pid();
            {
                // Put back only when the place is still empty, so a kernel started meanwhile is
                // not displaced.
                std::lock_guard lock(child_mutex_);
                if (!child_) child_ = std::move(child);
            }
            return std::unexpected(fmt::format("进程 pid={} 在 {} 毫秒内没有结束", pid,
                                               (options_.stop_grace + options_.end_wait).count()));
        }
        child.reset();
    }

    // Reached also when no child was held, for instance after try_wait forgot a crashed kernel;
    // its record, secret and files are still cleared here, and the call succeeds.
    std::optional<RuntimeMeta> meta;
    {
        std::lock_guard lock(meta_mutex_);
        meta = std::exchange(meta_, std::nullopt);
    }
    {
        std::lock_guard lock(secret_mutex_);
        secret_.reset();
    }
    delete_quietly(data_dir_ / kRuntimeFile);
    if (meta) delete_quietly(zorl::base::path_from_utf8(meta->config_path));
    return {};
}

void WindowsProxyRuntime::cleanup_leftover() {
    const fs::path runtime_file = data_dir_ / kRuntimeFile;
    auto read = store::read_runtime_meta(runtime_file);
    if (!read || !*read) return;  // nothing left, or a record that cannot be read stays
    const RuntimeMeta meta = std::move(**read);

    // The record only names a file to delete; one outside our own folder is not ours.
    if (auto config = own_config_file(data_dir_, meta.config_path)) {
        delete_quietly(*config);
    } else {
        log::warn(kLogTarget, "遗留的代理运行时记录指向代理配置目录以外的文件，不删除：{}",
                  meta.config_path);
    }
    delete_quietly(runtime_file);

    if (!meta.creation) return;  // a process that cannot be recognised is never ended
    // Pid, creation time and program path together identify the process, since Windows gives a
    // freed pid to new processes.
    const process::ProcessRecord record{meta.pid, *meta.creation, meta.exe};
    if (!process::is_alive(record)) return;
    log::warn(kLogTarget, "清理上次遗留的代理运行时 pid={}", meta.pid);
    const KillOutcome outcome = process::terminate(record, options_.leftover_wait);
    if (outcome.kind == KillOutcome::Kind::not_ours || outcome.kind == KillOutcome::Kind::failed)
        log::warn(kLogTarget, "没停掉遗留的代理内核 pid={}：{}", meta.pid,
                  proxy_runtime::kill_outcome_text(outcome));
}

}  // namespace zorl_cli
