/*
 * Turns system-clock instants into calendar fields and texts, and reads such texts back into dates
 * and instants. Both local_time overloads go through convert, which asks Windows for the zone's
 * rules and falls back to utc_fields when a conversion fails. Both parsers start from read_date,
 * which reads its numbers with digits and reports failure as an empty optional instead of
 * throwing. Nothing is kept between calls.
 */
#include "base/time.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <algorithm>

namespace zorl::base {

namespace ch = std::chrono;

SystemTime system_now() { return ch::system_clock::now(); }

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t filetime_unix_epoch = 116444736000000000;
using Ticks = ch::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
// undefined.
std::int64_t to_ticks(const FILETIME& ft) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                     ft.dwLowDateTime);
}

// Local time by plain calendar arithmetic, for instants the system cannot convert.
LocalTime utc_fields(ch::sys_time<ch::milliseconds> ms) {
    const auto day = ch::floor<ch::days>(ms);
    const ch::hh_mm_ss hms(ms - day);
    return LocalTime{ch::year_month_day(day),
                     static_cast<int>(hms.hours().count()),
                     static_cast<int>(hms.minutes().count()),
                     static_cast<int>(hms.seconds().count()),
                     static_cast<int>(hms.subseconds().count()),
                     0};
}

// A null `zone` selects the system's current zone. The floor moves instants before 1970 to the
// earlier millisecond, so -0.5 ms becomes -1 ms and not 0.
LocalTime convert(SystemTime t, const TIME_ZONE_INFORMATION* zone) {
    const auto ms = ch::floor<ch::milliseconds>(t);
    const std::int64_t ticks =
        ch::duration_cast<Ticks>(ms.time_since_epoch()).count() + filetime_unix_epoch;
    // FILETIME is unsigned and starts in 1601; an earlier instant would wrap to a date far in the
    // future.
    if (ticks < 0) return utc_fields(ms);
    const FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    FILETIME local_ft{};
    if (!::FileTimeToSystemTime(&ft, &utc) ||
        !::SystemTimeToTzSpecificLocalTime(zone, &utc, &local) ||
        !::SystemTimeToFileTime(&local, &local_ft))
        return utc_fields(ms);
    // Both sides keep the milliseconds, so the difference is a whole number of minutes.
    const std::int64_t offset_ticks = to_ticks(local_ft) - ticks;
    // One minute is 600'000'000 ticks of 100 ns. A zone 8 hours ahead differs by 288'000'000'000
    // ticks, which gives 480.
    return LocalTime{
        ch::year_month_day(ch::year(local.wYear), ch::month(local.wMonth), ch::day(local.wDay)),
        local.wHour,
        local.wMinute,
        local.wSecond,
        local.wMilliseconds,
        static_cast<int>(offset_ticks / 600'000'000)};
}

// Reads `n` decimal digits at `pos`; signs and blanks fail. `out` is written on success alone, so
// a failed read leaves the caller's value as it was.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

std::optional<ch::year_month_day> read_date(std::string_view s) {
    int y = 0, m = 0, d = 0;
    // The length test comes first because the separators are indexed directly. Text after the
    // tenth character is accepted, as parse_rfc3339 passes its whole input.
    if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    const ch::year_month_day ymd{ch::year(y), ch::month(static_cast<unsigned>(m)),
                                 ch::day(static_cast<unsigned>(d))};
    // Rejects days the calendar lacks, such as 2025-02-30.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

}  // namespace

std::string LocalTime::text() const {
    return fmt::format("{} {:02}:{:02}:{:02}.{:03}", format_date(date), hour, minute, second,
                       millisecond);
}

std::string LocalTime::text_with_offset() const {
    // The sign is printed separately, so -210 minutes becomes "-03:30"; dividing the negative
    // value would put a minus into both parts.
    const int abs_offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return fmt::format("{}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", format_date(date), hour, minute,
                       second, millisecond, offset_minutes < 0 ? '-' : '+', abs_offset / 60,
                       abs_offset % 60);
}

LocalTime local_time(SystemTime t) { return convert(t, nullptr); }

LocalTime local_time(SystemTime t, const TIME_ZONE_INFORMATION& zone) { return convert(t, &zone); }

ch::year_month_day local_date(SystemTime t) { return local_time(t).date; }

std::string format_date(ch::year_month_day d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

std::optional<ch::year_month_day> parse_date(std::string_view text) {
    if (text.size() != 10) return std::nullopt;
    return read_date(text);
}

std::string format_rfc3339_utc(SystemTime t) {
    const auto secs = ch::floor<ch::seconds>(t);
    // Flooring keeps the time of day non-negative before 1970: one second before the epoch is
    // 1969-12-31T23:59:59Z.
    const auto day = ch::floor<ch::days>(secs);
    const ch::year_month_day ymd(day);
    const ch::hh_mm_ss hms(secs - day);
    return fmt::format("{}T{:02}:{:02}:{:02}Z", format_date(ymd), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::optional<ch::sys_time<ch::microseconds>> parse_rfc3339(std::string_view s) {
    const auto date = read_date(s);
    if (!date) return std::nullopt;
    // Indices 10 to 18 are read below, while read_date vouches for the first ten characters only.
    if (s.size() < 19) return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    int h = 0, mi = 0, sec = 0;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, sec))
        return std::nullopt;
    // Second 60 passes and carries over in the final sum, so 23:59:60 becomes 00:00:00 of the next
    // day.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;

    std::size_t pos = 19;
    ch::microseconds fraction{0};
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        std::int64_t micros = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the sixth are consumed but not added, so a long fraction cannot
            // overflow `micros`.
            if (pos - start < 6) micros = micros * 10 + (s[pos] - '0');
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Scales short fractions to microseconds: ".5" reads as 5 and is multiplied by ten five
        // times, giving 500000.
        for (std::size_t n = std::min<std::size_t>(pos - start, 6); n < 6; ++n) micros *= 10;
        fraction = ch::microseconds(micros);
    }

    if (pos >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh = 0, om = 0;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        // The offset is local minus UTC and is subtracted at the end: 16:05 with "+08:00" has 480
        // minutes taken off and becomes 08:05 UTC.
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    return ch::sys_days(*date) + ch::hours(h) + ch::minutes(mi) + ch::seconds(sec) + fraction -
           ch::minutes(offset_minutes);
}

std::int64_t unix_millis(SystemTime t) {
    const std::int64_t ms = ch::floor<ch::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace zorl::base
