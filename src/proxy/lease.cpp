/*
 * Takes over the per-user system proxy as a small transaction whose undo record lives on disk.
 * take_lease first recovers what an earlier run left, then saves the current settings, takes the
 * file lock, writes the record and changes the proxy last; release restores first and frees the
 * lock last. Both rely on restore_from_lease, which release calls directly and recover_previous
 * calls without holding the lock. With a lease on disk it changes the settings only while they
 * still name the lease's endpoint, so a later change by another program survives.
 */
#include "src/proxy/lease.hpp"

#include <windows.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/file_lock.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/hex.hpp"
#include "src/proxy/port.hpp"
#include "src/core/store_file.hpp"

namespace zorl_cli::proxy {
namespace {

namespace fs = std::filesystem;
namespace json = zorl::base::json;
namespace log = zorl::base::log;
using zorl::base::FileHandle;
using zorl::base::file_lock::Locked;
using zorl::base::file_lock::try_lock_file;
using zorl::base::file_lock::WouldBlock;
using zorl::base::path_from_utf8;
using zorl::base::path_to_utf8;
using zorl::base::Win32Error;

constexpr std::string_view kLogTarget = "zorl_cli_lib::proxy";

// "Its metadata can be read": the file is there as far as the lease protocol is concerned.
bool file_exists(const fs::path& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// Escapes byte by byte, so the text a"b becomes Some("a\"b") and an absent text becomes None
// without quotes, which keeps it apart from Some("") and from the literal text None.
std::string optional_text(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string out = "Some(\"";
    for (std::size_t i = 0; i < text->size(); ++i) {
        const auto c = static_cast<unsigned char>((*text)[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else if (c == 0xC2 && i + 1 < text->size() &&
                           static_cast<unsigned char>((*text)[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>((*text)[i + 1]) <= 0x9F) {
                    // U+0080 to U+009F, the second set of control characters
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>((*text)[++i]));
                } else {
                    // Bytes of other multi-byte characters pass through unchanged, so Chinese text
                    // stays readable in the log.
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\")";
    return out;
}

namespace {

// An unknown path becomes empty text and does not stop the lease: restore_from_lease works without
// looking at the owner.
std::string own_executable_text() {
    auto exe = zorl::base::current_exe_path();
    return exe ? path_to_utf8(*exe) : std::string();
}

ProxyLease build_lease(std::uint16_t mixed_port, nlohmann::json payload) {
    const std::int64_t now = zorl::base::unix_millis(zorl::base::system_now());
    ProxyLease lease;
    lease.schema = 1;
    lease.lease_id = new_lease_id();
    lease.platform = "windows";
    lease.endpoint = fmt::format("127.0.0.1:{}", mixed_port);
    lease.payload = std::move(payload);
    lease.owner =
        LeaseOwner{static_cast<std::uint32_t>(::GetCurrentProcessId()), now, own_executable_text()};
    lease.created_at = now;
    return lease;
}

// Turns off a proxy in the client's own port range that no lease accounts for.
std::expected<void, std::string> clear_orphaned(const LeaseHolder& holder) {
    auto cleared = holder.backend->clear_orphaned_proxy();
    if (!cleared) return std::unexpected(cleared.error());
    if (*cleared > 0)
        log::warn(kLogTarget, "清掉 {} 项指向本机代理端口的残留设置（没有对应的租约）", *cleared);
    return {};
}

}  // namespace

std::string_view status_name(RecoveryStatus status) {
    switch (status) {
        case RecoveryStatus::restored:
            return "Restored";
        case RecoveryStatus::already_restored:
            return "AlreadyRestored";
        case RecoveryStatus::left_alone:
            return "LeftAlone";
    }
    // Reached only for a value outside the enumeration.
    return "Restored";
}

FileError FileError::from(const Win32Error& err) {
    return FileError{Kind::os, err.code, err.describe()};
}

std::expected<void, FileError> write_json_atomic(const fs::path& target, std::string_view bytes) {
    if (!target.has_relative_path())
        return std::unexpected(FileError{FileError::Kind::invalid_input, 0, "path has no parent"});
    if (auto made = zorl::base::create_folders(target.parent_path()); !made)
        return std::unexpected(FileError::from(made.error()));
    // The random part keeps two writers of the same target from sharing one temporary file.
    const fs::path temp = zorl::base::temp_file_name(target, "state", zorl::base::random_u64());
    auto written =
        zorl::base::replace_file(target, bytes, temp, zorl::base::TempOpen::create_or_truncate);
    if (!written) return std::unexpected(FileError::from(written.error()));
    return {};
}

std::expected<std::optional<ProxyLease>, FileError> read_lease(const fs::path& path) {
    auto bytes = zorl::base::read_file(path);
    if (!bytes) {
        // Only "not found" counts as no lease. Other read errors are passed on, so that an
        // unreadable lease is not mistaken for a finished one.
        if (zorl::base::is_not_found(bytes.error())) return std::optional<ProxyLease>();
        return std::unexpected(FileError::from(bytes.error()));
    }
    auto lease = json::from_text<ProxyLease>(*bytes);
    if (!lease)
        return std::unexpected(
            FileError{FileError::Kind::invalid_data, ERROR_INVALID_DATA, lease.error().text()});
    return std::optional<ProxyLease>(std::move(*lease));
}

std::expected<void, FileError> write_lease(const fs::path& path, const ProxyLease& lease) {
    return write_json_atomic(path, json::to_text(lease, json::Style::indented));
}

std::expected<void, FileError> remove_lease(const fs::path& path) {
    if (auto removed = store::remove_file_if_exists(path); !removed)
        return std::unexpected(FileError::from(removed.error()));
    return {};
}

std::string new_lease_id() {
    std::array<std::uint8_t, 16> bits{};
    zorl::base::fill_random(bits);
    return zorl::base::hex::encode(bits);
}

fs::path LeaseHolder::lease_file() const { return lease_dir / path_from_utf8(kLeaseFile); }
fs::path LeaseHolder::lock_file() const { return lease_dir / path_from_utf8(kLeaseLockFile); }
bool LeaseHolder::holds_lock() const {
    // The mutex is not recursive, so this must not be called from code that already runs under
    // take_lease or release.
    std::lock_guard guard_lock(mutex);
    return lock.valid();
}

std::expected<void, std::string> take_lease(LeaseHolder& holder, std::uint16_t mixed_port) {
    std::lock_guard held(holder.mutex);
    if (holder.lock) return std::unexpected(std::string("系统代理已经在这次连接里打开过"));
    if (auto recovered = recover_previous(holder); !recovered) return recovered;

    auto payload = holder.backend->snapshot();
    if (!payload) return std::unexpected(payload.error());
    const ProxyLease lease = build_lease(mixed_port, std::move(*payload));

    // The lock comes before the lease file: a lease whose lock is free counts as abandoned, so
    // another process could act on one written too early.
    auto attempt = try_lock_file(holder.lock_file());
    if (!attempt)
        return std::unexpected(fmt::format("打开代理租约锁失败：{}", attempt.error().describe()));
    if (std::holds_alternative<WouldBlock>(*attempt))
        return std::unexpected(std::string("另一个实例正持有代理租约"));
    FileHandle lock = std::move(std::get<Locked>(*attempt).handle);

    // The undo record is on disk before the first setting changes. If the process ends between the
    // two steps, recovery finds the settings equal to the payload and just deletes the lease.
    if (auto written = write_lease(holder.lease_file(), lease); !written)
        return std::unexpected(fmt::format("写代理租约失败：{}", written.error().text));

    // Started only now because a guard that finds no lease ends. Failures of the guard and of the
    // registration are logged and not returned, since the client's next start can still restore
    // from the lease.
    if (auto launched = guard::launch(holder.guard_dir, holder.guard); !launched)
        log::warn(kLogTarget, "代理看门狗没起来（异常退出时只能等下次启动还原）：{}",
                  launched.error());
    if (auto registered = guard::register_run_once(holder.guard); !registered)
        log::warn(kLogTarget, "注册登录兜底失败（重启后只能等下次启动应用还原）：{}",
                  registered.error());

    // The backend may have written some of its values before failing, so the whole payload is put
    // back rather than a single value. The local lock handle is let go when the function returns.
    if (auto set = holder.backend->set(mixed_port); !set) {
        // Undo; a guard already started finds no lease and ends by itself.
        (void)holder.backend->restore_system_proxy(lease.payload);
        (void)remove_lease(holder.lease_file());
        guard::unregister_run_once(holder.guard);
        return std::unexpected(set.error());
    }
    // Handed over only after every step succeeded, so a valid holder.lock means the proxy was set
    // by this holder and has not been released yet.
    holder.lock = std::move(lock);
    return {};
}

std::expected<void, std::string> release(LeaseHolder& holder) {
    std::lock_guard held(holder.mutex);
    // A failure returns before the next two steps, leaving the RunOnce value and the lock as they
    // were. When no lease was taken the lock is invalid, and the restore then has to get it for
    // itself.
    if (auto restored = restore_from_lease(holder, holder.lock.valid()); !restored) return restored;
    guard::unregister_run_once(holder.guard);
    holder.lock.reset();
    return {};
}

void cleanup_previous(LeaseHolder& holder) {
    if (auto recovered = recover_previous(holder); !recovered)
        log::warn(kLogTarget, "清理上次的系统代理失败：{}", recovered.error());
    // Runs after a failed recovery too. While the lease file exists the RunOnce value stays,
    // because the restore at the next logon may still be needed, or another running instance may
    // own both.
    if (!file_exists(holder.lease_file())) guard::unregister_run_once(holder.guard);
}

std::optional<std::string> find_conflict(const LeaseHolder& holder) {
    auto current = holder.backend->read_current_proxy();
    if (!current || !*current) return std::nullopt;
    const std::string& text = **current;
    // The endpoint of the lease on disk is this client's doing and no conflict. Without a readable
    // lease the comparison is false and the checks go on.
    if (lease_endpoint(holder) == text) return std::nullopt;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto port = parse_port(std::string_view(text).substr(colon + 1));
    if (!port) return std::nullopt;
    if (!text.starts_with("127.0.0.1:") && !text.starts_with("localhost:")) return std::nullopt;
    const bool in_range = (*port >= 7890 && *port <= 7899) ||
                          (*port >= port::kMixedFirst && *port <= port::kMixedLast);
    if (!in_range) return std::nullopt;
    return text;
}

std::expected<void, std::string> restore_from_lease(const LeaseHolder& holder, bool lock_held) {
    // The lease gone while this process holds its lock: the proxy may still point at this
    // client's port, which is about to close, so such a setting is turned off.
    const auto lease_gone = [&]() -> std::expected<void, std::string> {
        if (lock_held) return clear_orphaned(holder);
        return {};
    };
    const fs::path path = holder.lease_file();
    if (!file_exists(path)) return lease_gone();
    auto read = read_lease(path);
    // A lease that cannot be parsed stays on disk and the settings stay untouched, since its
    // payload cannot be relied on.
    if (!read) return std::unexpected(fmt::format("读代理租约失败：{}", read.error().text));
    // The file can vanish between the existence test and the read; that is handled like a lease
    // that was gone from the start.
    if (!*read) return lease_gone();
    const ProxyLease& lease = **read;

    FileHandle lock;
    // Asks for the lock without waiting: if it is taken, the lease's owner is alive or another
    // process is already restoring. When the caller holds the lock, the local handle stays empty
    // and resetting it below does nothing.
    if (!lock_held) {
        auto attempt = try_lock_file(holder.lock_file());
        if (!attempt)
            return std::unexpected(fmt::format("检查代理租约锁失败：{}", attempt.error().describe()));
        if (std::holds_alternative<WouldBlock>(*attempt))
            return std::unexpected(std::string("代理租约正被另一个实例持有"));
        lock = std::move(std::get<Locked>(*attempt).handle);
    }

    auto current = holder.backend->read_current_proxy();
    if (!current) return std::unexpected(current.error());
    const std::optional<std::string> before = holder.backend->backup_server(lease.payload);

    RecoveryStatus status;
    if (*current && **current == lease.endpoint) {
        if (auto restored = holder.backend->restore_system_proxy(lease.payload); !restored)
            return restored;
        // Reads the settings back after the restore. If the endpoint is still in use, the error
        // leaves before the lease is deleted, so a later attempt can try again.
        auto servers = holder.backend->current_servers();
        if (!servers) return std::unexpected(servers.error());
        for (const auto& server : *servers)
            if (server == lease.endpoint)
                return std::unexpected(fmt::format("还原后 {} 仍被系统代理使用", lease.endpoint));
        status = RecoveryStatus::restored;
    } else if ((!*current && !before) || (*current && *current == before)) {
        // Nothing is written here. An example is a payload with ProxyEnable 0 and no proxy in
        // force now: both sides are empty.
        status = RecoveryStatus::already_restored;
    } else {
        log::warn(kLogTarget, "系统代理已被其他程序改过，保留现状");
        status = RecoveryStatus::left_alone;
    }

    // Deleted in all three outcomes, and only after the settings are dealt with. Ending before
    // this point leaves the lease for the next recovery, which can repeat the work.
    if (auto removed = remove_lease(path); !removed)
        return std::unexpected(fmt::format("删除代理租约失败：{}", removed.error().text));
    // Freed after the deletion; the other way round, another process could find the lease with a
    // free lock and start a second restore.
    lock.reset();

    // The level test spares an extra registry read when the line would not be logged.
    if (log::enabled(log::Level::info)) {
        auto now = holder.backend->read_current_proxy();
        log::info(kLogTarget, "系统代理收尾：{}（当前 {}）", status_name(status),
                  optional_text(now ? *now : std::nullopt));
    }
    return {};
}

// Passes false, so it is meant for callers that do not hold the lease lock. With no lease file
// there is no payload to restore, and all that can be done is to turn off a proxy recognised by
// its port range.
std::expected<void, std::string> recover_previous(const LeaseHolder& holder) {
    if (!file_exists(holder.lease_file())) return clear_orphaned(holder);
    return restore_from_lease(holder, false);
}

std::optional<std::string> lease_endpoint(const LeaseHolder& holder) {
    auto read = read_lease(holder.lease_file());
    if (!read || !*read) return std::nullopt;
    return (*read)->endpoint;
}

}  // namespace zorl_cli::proxy
