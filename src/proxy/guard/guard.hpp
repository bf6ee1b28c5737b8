// One pass of the proxy guard over the client's proxy lease, the recovery report it writes,
// and the watch that runs passes until the client is gone.
//
// A pass does nothing while the client holds the lease lock. Once the lock is free it puts
// the saved settings back only when they still carry the client's endpoint, writes
// proxy-recovery-report.json and deletes the lease when that worked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_record.hpp"
#include "base/time.hpp"
#include "src/proxy/guard/guard_backend.hpp"
#include "src/proxy/guard/loopback_probe.hpp"

namespace zorl_cli_proxy_guard {

inline constexpr std::string_view kReportFile = "proxy-recovery-report.json";
// Where an unreadable lease is kept, beside the lease.
inline constexpr std::string_view kCorruptLeaseFile = "proxy-lease.json.corrupt";

enum class RecoveryStatus { restored, already_restored, left_alone, failed };
enum class RecoverySource { startup, watchdog, signal };

inline auto json_enum(zorl::base::json::Tag<RecoveryStatus>) {
    return zorl::base::json::enumeration(
        std::pair{RecoveryStatus::restored, "restored"},
        std::pair{RecoveryStatus::already_restored, "already_restored"},
        std::pair{RecoveryStatus::left_alone, "left_alone"},
        std::pair{RecoveryStatus::failed, "failed"});
}
inline auto json_enum(zorl::base::json::Tag<RecoverySource>) {
    return zorl::base::json::enumeration(std::pair{RecoverySource::startup, "startup"},
                                         std::pair{RecoverySource::watchdog, "watchdog"},
                                         std::pair{RecoverySource::signal, "signal"});
}

// "Restored", "AlreadyRestored", "LeftAlone", "Failed": the status as the log shows it.
std::string_view debug_name(RecoveryStatus status);

// What one recovery did.
struct RecoveryReport {
    RecoveryStatus status = RecoveryStatus::failed;
    std::string endpoint;                // the lease's endpoint; "" when it could not be read
    std::optional<std::string> current;  // the proxy in force as seen for this report
    std::optional<std::string> error;    // why, for "failed"
    std::int64_t at = 0;                 // milliseconds since 1970-01-01 UTC
    RecoverySource source = RecoverySource::watchdog;

    bool operator==(const RecoveryReport&) const = default;
};

inline auto json_record(zorl::base::json::Tag<RecoveryReport>) {
    namespace json = zorl::base::json;
    return json::record<RecoveryReport>(
        "struct RecoveryReport", json::field("status", &RecoveryReport::status),
        json::field("endpoint", &RecoveryReport::endpoint),
        json::field("current", &RecoveryReport::current),
        json::field("error", &RecoveryReport::error), json::field("at", &RecoveryReport::at),
        json::field("source", &RecoveryReport::source));
}

// No lease file (or it vanished during the pass).
struct NoLease {
    bool operator==(const NoLease&) const = default;
};
// The client still holds the lease, its lock could not be tested, or the lease changed
// during the pass: nothing was done.
struct Waiting {
    bool operator==(const Waiting&) const = default;
};
// The pass made this report (and tried to write it).
struct Done {
    RecoveryReport report;
    bool operator==(const Done&) const = default;
};
using TickOutcome = std::variant<NoLease, Waiting, Done>;

struct TickOptions {
    zorl::base::WallClock clock = zorl::base::system_now;  // the report's `at`
    ProbeTiming probe{};  // the listener probe of a loopback proxy without a readable lease
};

// One pass over proxy-lease.json in `folder`.
TickOutcome guard_tick(const std::filesystem::path& folder, const GuardBackend& backend,
                       const TickOptions& options = {});

// Writes proxy-recovery-report.json in `folder` atomically; a failure is logged and false.
bool write_recovery_report(const std::filesystem::path& folder, const RecoveryReport& report);

struct WatchOptions {
    std::chrono::milliseconds interval{1000};  // between two passes
    TickOptions tick{};
};

// Runs passes until one makes a report (logged and returned) or three passes in a row find
// no lease (none).
std::optional<RecoveryReport> watch(const std::filesystem::path& folder,
                                    const GuardBackend& backend, const WatchOptions& options = {});

}  // namespace zorl_cli_proxy_guard
