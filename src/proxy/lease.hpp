// The proxy lease: the record that makes the client's change of the system proxy undoable
// by someone other than the live client.
//
// Before the client points the per-user proxy settings at its kernel it writes
// `proxy-lease.json` (the endpoint it sets and the settings as they were) and, while the
// proxy stays set, holds the file lock `proxy-lease.lock`. A lease whose lock is free
// belongs to a client that has ended: the proxy guard, or the client's own next start,
// restores the settings from it. The file routines here (lock, read, write, remove) are
// shared with the guard program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"
#include "src/proxy/guard_launch.hpp"
#include "src/proxy/system_proxy.hpp"

namespace zorl_cli::proxy {

inline constexpr std::string_view kLeaseFile = "proxy-lease.json";
inline constexpr std::string_view kLeaseLockFile = "proxy-lease.lock";

// The client process that took a lease.
struct LeaseOwner {
    std::uint32_t pid = 0;
    std::int64_t started_at = 0;  // the same milliseconds as the lease's created_at
    std::string exe;              // full path of the client executable; "" when unknown

    bool operator==(const LeaseOwner&) const = default;
};

inline auto json_record(zorl::base::json::Tag<LeaseOwner>) {
    namespace json = zorl::base::json;
    return json::record<LeaseOwner>("struct LeaseOwner", json::field("pid", &LeaseOwner::pid),
                                    json::field("started_at", &LeaseOwner::started_at),
                                    json::field("exe", &LeaseOwner::exe))
        .with_array_form();
}

// One take-over of the system proxy, as stored in proxy-lease.json.
struct ProxyLease {
    std::uint32_t schema = 1;
    std::string lease_id;    // 32 lowercase hexadecimal digits, new for every lease
    std::string platform;    // "windows"
    std::string endpoint;    // the exact ProxyServer text the client set
    nlohmann::json payload;  // the WinPayload object of the settings before the change
    LeaseOwner owner;
    std::int64_t created_at = 0;  // milliseconds since 1970-01-01 UTC

    bool operator==(const ProxyLease&) const = default;
};

inline auto json_record(zorl::base::json::Tag<ProxyLease>) {
    namespace json = zorl::base::json;
    return json::record<ProxyLease>("struct ProxyLease", json::field("schema", &ProxyLease::schema),
                                    json::field("lease_id", &ProxyLease::lease_id),
                                    json::field("platform", &ProxyLease::platform),
                                    json::field("endpoint", &ProxyLease::endpoint),
                                    json::field("payload", &ProxyLease::payload),
                                    json::field("owner", &ProxyLease::owner),
                                    json::field("created_at", &ProxyLease::created_at))
        .with_array_form();
}

// How a restore ended; the names are what the log shows.
enum class RecoveryStatus {
    restored,          // the settings were put back from the payload
    already_restored,  // they already were the payload's (or no proxy, and the payload had none)
    left_alone,        // someone else changed them meanwhile; they stay as they are
};
std::string_view status_name(RecoveryStatus status);

// A failure of the file routines: a system error, or a path or content that cannot be used.
struct FileError {
    enum class Kind { os, invalid_input, invalid_data };
    Kind kind = Kind::os;
    std::uint32_t code = 0;  // the Win32 code of a system error
    std::string text;  // what the error says

    static FileError from(const zorl::base::Win32Error& err);
    bool operator==(const FileError&) const = default;
};

// Replaces `target` with `bytes` through a temporary file beside it,
// "." + name + ".tmp-" + 16 hexadecimal digits (created or truncated), flushed to the
// disk and renamed over the target; the temporary file is deleted on failure. The
// parent folder is created; a target without one fails with "path has no parent".
std::expected<void, FileError> write_json_atomic(const std::filesystem::path& target,
                                                 std::string_view bytes);

// The lease in the file; none when the file does not exist. Content that is not a lease
// is an error of kind invalid data with the reader's text.
std::expected<std::optional<ProxyLease>, FileError> read_lease(const std::filesystem::path& path);
// The lease as indented JSON, written atomically.
std::expected<void, FileError> write_lease(const std::filesystem::path& path,
                                           const ProxyLease& lease);
// Deletes the file; a missing file is success.
std::expected<void, FileError> remove_lease(const std::filesystem::path& path);

// 32 lowercase hexadecimal digits of 128 random bits.
std::string new_lease_id();

// An optional text as the logs show it: None, or Some("text") with quotes, backslashes and
// control characters escaped.
std::string optional_text(const std::optional<std::string>& text);

// The lease state of one client process.
struct LeaseHolder {
    LeaseHolder(std::filesystem::path guard_dir, std::filesystem::path lease_dir,
                std::shared_ptr<const SystemProxyBackend> backend, guard::GuardSetup guard = {})
        : guard_dir(std::move(guard_dir)),
          lease_dir(std::move(lease_dir)),
          backend(std::move(backend)),
          guard(std::move(guard)) {}
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    std::filesystem::path lease_file() const;
    std::filesystem::path lock_file() const;
    // Whether this process holds the lease lock now.
    bool holds_lock() const;

    std::filesystem::path guard_dir;  // folder of proxy-guard.lock
    std::filesystem::path lease_dir;  // folder of proxy-lease.json and proxy-lease.lock
    std::shared_ptr<const SystemProxyBackend> backend;
    guard::GuardSetup guard;  // where the guard program and its RunOnce value are

    // Serialises take_lease and release; `lock` holds the lease lock while the lease is taken.
    mutable std::mutex mutex;
    zorl::base::FileHandle lock;
};

// Writes the lease, starts the guard, registers it for the next logon and points the
// system proxy at 127.0.0.1:mixed_port. On failure of the last step everything is undone.
std::expected<void, std::string> take_lease(LeaseHolder& holder, std::uint16_t mixed_port);

// Restores the settings from the lease, deletes it and the RunOnce value and releases the
// lock. On failure the lock stays held so that a later release can try again.
std::expected<void, std::string> release(LeaseHolder& holder);

// Clears what an earlier run left: restores from its lease, or turns off an orphaned
// proxy in the client's port range. Failures are only logged.
void cleanup_previous(LeaseHolder& holder);

// The proxy setting of another local proxy (127.0.0.1 or localhost on 7890-7899 or
// 17890-17899) that is in force now; none otherwise.
std::optional<std::string> find_conflict(const LeaseHolder& holder);

// Puts back the settings of the lease on disk when they still point at its endpoint and
// deletes the lease. Without `lock_held` the lease lock is taken for the duration.
std::expected<void, std::string> restore_from_lease(const LeaseHolder& holder, bool lock_held);

// The clean-up of an earlier run (see cleanup_previous), reporting its failure.
std::expected<void, std::string> recover_previous(const LeaseHolder& holder);

// The endpoint of the lease on disk; none when there is none or it cannot be read.
std::optional<std::string> lease_endpoint(const LeaseHolder& holder);

}  // namespace zorl_cli::proxy
