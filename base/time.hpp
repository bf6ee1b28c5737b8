// Wall-clock time: the injectable clock, local date and time texts, RFC 3339 in UTC and
// milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The system's time-zone record (TIME_ZONE_INFORMATION), declared here so that this header
// does not need <windows.h>.
struct _TIME_ZONE_INFORMATION;

namespace zorl::base {

using SystemTime = std::chrono::system_clock::time_point;

// A source of the current system time. Code that depends on the date or time takes one
// (defaulting to system_now) so that tests can move the clock, e.g. across midnight.
using WallClock = std::function<SystemTime()>;
SystemTime system_now();

// An instant as local calendar date and time of day, with the zone's offset from UTC
// (local minus UTC) in force at that instant.
struct LocalTime {
    std::chrono::year_month_day date;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int offset_minutes = 0;

    // "%Y-%m-%d %H:%M:%S%.3f": "2025-01-31 16:05:09.042"
    std::string text() const;
    // "%Y-%m-%dT%H:%M:%S%.3f%:z": "2025-01-31T16:05:09.042+08:00" (offset "+00:00" for UTC)
    std::string text_with_offset() const;

    bool operator==(const LocalTime&) const = default;
};

// The instant in the system's current time zone, with its daylight-saving rules.
// Should the system be unable to convert it, the result is UTC (offset 0).
LocalTime local_time(SystemTime t);
// The instant in the given zone (for tests that need a fixed zone).
LocalTime local_time(SystemTime t, const _TIME_ZONE_INFORMATION& zone);
std::chrono::year_month_day local_date(SystemTime t);

// "%Y-%m-%d": four-digit year, two-digit month and day.
std::string format_date(std::chrono::year_month_day d);
// Reads exactly "YYYY-MM-DD" (digits only, a real calendar date); none otherwise.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);

// RFC 3339 in UTC with whole seconds (rounded down) and "Z": "2025-01-31T08:05:09Z".
std::string format_rfc3339_utc(SystemTime t);

// Reads an RFC 3339 date and time with its offset: "T", "t" or a blank between date and
// time, optional fractional seconds (kept to the microsecond, the rest cut off), "Z", "z"
// or "+hh:mm"/"-hh:mm"; a leap second (":60") counts as the next second. Anything else,
// including trailing text, gives none.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_rfc3339(
    std::string_view text);

// Milliseconds since 1970-01-01 00:00:00 UTC, rounded down; 0 for earlier instants.
std::int64_t unix_millis(SystemTime t);

}  // namespace zorl::base
