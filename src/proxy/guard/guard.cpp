/*
 * Puts the saved proxy settings back from a lease file once the lease lock can be taken, and
 * reports what happened. watch repeats guard_tick at an interval. A pass takes the lock, reads the
 * lease, compares the proxy in force with the lease's endpoint and with the backup, then reads the
 * lease again before it acts. Reports go through Pass::finish, which also remembers whether the
 * file was written, because the lease is deleted only after that.
 */
#include "src/proxy/guard/guard.hpp"

#include <windows.h>

#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/file_lock.hpp"
#include "base/win.hpp"
#include "src/proxy/lease.hpp"

namespace zorl_cli_proxy_guard {
namespace {

namespace fs = std::filesystem;
namespace json = zorl::base::json;
namespace log = zorl::base::log;
namespace proxy = zorl_cli::proxy;
using zorl::base::path_from_utf8;

constexpr std::string_view kTickTarget = "zorl_cli_proxy_guard::guard";
constexpr std::string_view kRunTarget = "zorl_cli_proxy_guard::run_windows";

// A failed attribute query counts as no file, whatever the cause; a directory of that name counts
// as existing.
bool file_exists(const fs::path& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The proxy in force; none also when it cannot be read.
std::optional<std::string> current_or_none(const GuardBackend& backend) {
    auto current = backend.read_current();
    return current ? *current : std::nullopt;
}

// The arguments of one guard_tick call and whether its report was written. It holds references, so
// it must not outlive that call.
class Pass {
  public:
    Pass(const fs::path& folder, const GuardBackend& backend, const TickOptions& options)
        : folder_(folder), backend_(backend), options_(options) {}

    // Builds the report, writes it and hands it back. A failed write still gives a Done, so watch
    // ends in that case too; only written() tells the difference.
    Done finish(RecoveryStatus status, std::string endpoint, std::optional<std::string> current,
                std::optional<std::string> error) const {
        RecoveryReport report{status,
                              std::move(endpoint),
                              std::move(current),
                              std::move(error),
                              zorl::base::unix_millis(options_.clock()),
                              RecoverySource::watchdog};
        // The write comes first because the next line moves the report away.
        written_ = write_recovery_report(folder_, report);
        return Done{std::move(report)};
    }
    bool written() const { return written_; }

    // The lease cannot be read: it is kept aside as proxy-lease.json.corrupt, so that the
    // client can take a new lease and the file can still be looked at. Without it nobody
    // knows what to restore. A proxy on one of the client's own ports (127.0.0.1, 17890 to
    // 17899) that nobody listens on any more would leave the user without a network, so it is
    // switched off; the ProxyServer text stays. Any other proxy, a local tool of the user's
    // that is not running at the moment among them, is left exactly as it is.
    Done corrupt_lease(const fs::path& lease_path, const std::string& why) const {
        const fs::path kept = folder_ / path_from_utf8(kCorruptLeaseFile);
        // An earlier kept file is replaced, so a second unreadable lease does not fail on the
        // first one's copy.
        if (::MoveFileExW(lease_path.c_str(), kept.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            log::error(kTickTarget, "看门狗读到损坏的租约，已改名为 {} 留存：{}", kCorruptLeaseFile,
                       why);
        } else {
            // Read before anything else runs, since later calls may overwrite the thread's last
            // error.
            const auto err = zorl::base::Win32Error::last();
            log::error(kTickTarget, "看门狗读到损坏的租约，改名为 {} 失败（{}），租约留在原处：{}",
                       kCorruptLeaseFile, err.describe(), why);
        }
        std::optional<std::string> current = current_or_none(backend_);
        if (current) {
            if (const auto port = loopback_endpoint_port(*current);
                port && is_client_port(*port) && !loopback_listening(*port, options_.probe)) {
                if (auto off = backend_.switch_off(); off)
                    log::warn(kTickTarget, "系统代理 {} 指向的本机端口已无人监听，已关闭系统代理",
                              *current);
                else
                    log::warn(kTickTarget, "关闭指向无人监听端口的系统代理失败：{}", off.error());
                // Read again whether or not the switch-off worked, so that the report shows the
                // state after the attempt.
                current = current_or_none(backend_);
            }
        }
        // The status is failed even after a successful switch-off, because the saved settings were
        // not restored.
        return finish(RecoveryStatus::failed, "", std::move(current),
                      fmt::format("代理租约无法解析：{}", why));
    }

  private:
    const fs::path& folder_;
    const GuardBackend& backend_;
    const TickOptions& options_;
    // Mutable because finish is const and still has to record its result.
    mutable bool written_ = false;
};

enum class Decision { restore, already_restored, left_alone };

}  // namespace

std::string_view debug_name(RecoveryStatus status) {
    switch (status) {
        case RecoveryStatus::restored:
            return "Restored";
        case RecoveryStatus::already_restored:
            return "AlreadyRestored";
        case RecoveryStatus::left_alone:
            return "LeftAlone";
        case RecoveryStatus::failed:
            return "Failed";
    }
    // Reached only by a value outside the enumerators.
    return "Failed";
}

bool write_recovery_report(const fs::path& folder, const RecoveryReport& report) {
    auto written = proxy::write_json_atomic(folder / path_from_utf8(kReportFile),
                                            json::to_text(report, json::Style::indented));
    if (!written) {
        log::error(kTickTarget, "看门狗写恢复报告失败（交由下次启动恢复）：{}",
                   written.error().text);
        return false;
    }
    return true;
}

TickOutcome guard_tick(const fs::path& folder, const GuardBackend& backend,
                       const TickOptions& options) {
    const fs::path lease_path = folder / path_from_utf8(proxy::kLeaseFile);
    if (!file_exists(lease_path)) return NoLease{};

    auto attempt = zorl::base::file_lock::try_lock_file(folder / path_from_utf8(proxy::kLeaseLockFile));
    // An error here is treated like a held lock: watch tries again after its interval.
    if (!attempt) {
        log::warn(kTickTarget, "看门狗读取租约锁失败：{}", attempt.error().describe());
        return Waiting{};
    }
    if (std::holds_alternative<zorl::base::file_lock::WouldBlock>(*attempt)) return Waiting{};
    // Held for the rest of the pass, so that no client takes a new lease meanwhile.
    const zorl::base::FileHandle lock = std::move(std::get<zorl::base::file_lock::Locked>(*attempt).handle);

    Pass pass(folder, backend, options);
    // Three outcomes: an error for an unreadable lease, an empty value when the file vanished
    // after the check above, or the lease.
    auto first = proxy::read_lease(lease_path);
    if (!first) return pass.corrupt_lease(lease_path, first.error().text);
    if (!*first) return NoLease{};
    // Both references point into first, so the later read needs its own variable.
    const proxy::ProxyLease& lease = **first;
    const std::string& endpoint = lease.endpoint;

    auto read = backend.read_current();
    if (!read)
        return pass.finish(RecoveryStatus::failed, endpoint, std::nullopt,
                           fmt::format("读取系统代理失败：{}", read.error()));
    const std::optional<std::string> current = *read;
    const std::optional<std::string> before = backend.backup_server(lease.payload);

    Decision decision;
    if (!current)
        decision = before ? Decision::left_alone : Decision::already_restored;
    else if (*current == endpoint)
        decision = Decision::restore;
    else if (before && *current == *before)
        decision = Decision::already_restored;
    else
        decision = Decision::left_alone;

    // Act only on the lease the decision was made for.
    auto second = proxy::read_lease(lease_path);
    // A lease that has become unreadable is left to the next pass, which starts over and handles
    // it as corrupt.
    if (!second) return Waiting{};
    if (!*second) return NoLease{};
    if ((*second)->lease_id != lease.lease_id) return Waiting{};

    Done done;
    switch (decision) {
        case Decision::left_alone:
            done = pass.finish(RecoveryStatus::left_alone, endpoint, current, std::nullopt);
            break;
        case Decision::already_restored:
            done = pass.finish(RecoveryStatus::already_restored, endpoint, current, std::nullopt);
            break;
        case Decision::restore: {
            if (auto restored = backend.restore(lease.payload); !restored) {
                done = pass.finish(RecoveryStatus::failed, endpoint, current_or_none(backend),
                                   fmt::format("还原系统代理失败：{}", restored.error()));
                break;
            }
            // A restore that reports success is still checked: it counts only when the endpoint is
            // no longer in force. If that cannot be read, the result is failed.
            const auto in_use = backend.endpoint_in_use(endpoint);
            auto now = current_or_none(backend);
            if (!in_use)
                done = pass.finish(RecoveryStatus::failed, endpoint, std::move(now),
                                   fmt::format("校验系统代理失败：{}", in_use.error()));
            else if (*in_use)
                done = pass.finish(RecoveryStatus::failed, endpoint, std::move(now),
                                   fmt::format("还原后 {} 仍被网络服务使用", endpoint));
            else
                done =
                    pass.finish(RecoveryStatus::restored, endpoint, std::move(now), std::nullopt);
            break;
        }
    }

    // A failure or an unwritten report keeps the lease, and with it the saved settings. Left alone
    // also deletes it, since nothing remains to be restored. A failed deletion is only logged.
    if (done.report.status != RecoveryStatus::failed && pass.written()) {
        if (auto removed = proxy::remove_lease(lease_path); !removed)
            log::warn(kTickTarget, "看门狗删除租约失败：{}", removed.error().text);
    }
    return done;
}

std::optional<RecoveryReport> watch(const fs::path& folder, const GuardBackend& backend,
                                    const WatchOptions& options) {
    int passes_without_lease = 0;
    for (;;) {
        const TickOutcome outcome = guard_tick(folder, backend, options.tick);
        if (std::holds_alternative<NoLease>(outcome)) {
            // The counter goes 0, 1, 2 and the third empty pass returns, about two seconds after
            // the first at the default interval.
            if (passes_without_lease == 2) return std::nullopt;
            ++passes_without_lease;
        } else if (std::holds_alternative<Waiting>(outcome)) {
            // The lease may still be in use, so empty passes must be counted from the start again.
            passes_without_lease = 0;
        } else {
            // A failed report ends the watch as well; there is no retry here.
            const RecoveryReport& report = std::get<Done>(outcome).report;
            log::info(kRunTarget, "处理完成：{}（当前 {}）", debug_name(report.status),
                      proxy::optional_text(report.current));
            return report;
        }
        // guard_tick has released the lease lock by now, so a client can take it during the sleep.
        std::this_thread::sleep_for(options.interval);
    }
}

}  // namespace zorl_cli_proxy_guard
