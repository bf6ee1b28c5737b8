/*
 * Checks formatting and parsing of local times, dates, RFC 3339 text and Unix milliseconds. Inputs
 * are built as UTC instants, and most local-time cases pass an explicit zone so that the results
 * do not depend on the machine. The system-zone test instead formats an instant and parses it
 * back.
 */
#include "base/time.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace zorl::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The day and the time of day are both UTC; no local zone enters the sum.
SystemTime at(year_month_day d, milliseconds since_midnight) {
    return time_point_cast<SystemTime::duration>(sys_days(d) + since_midnight);
}

// The zeroed transition dates have month 0, which tells Windows that the zone has no daylight
// saving. The sign is the reverse of the written offset: -480 gives +08:00 and 210 gives -03:30.
TIME_ZONE_INFORMATION fixed_zone(LONG bias_minutes) {
    TIME_ZONE_INFORMATION z{};
    z.Bias = bias_minutes;  // UTC = local + bias
    return z;
}

// Eastern time: UTC-5, daylight saving (UTC-4) from the second Sunday of March to the
// first Sunday of November, switching at 02:00.
TIME_ZONE_INFORMATION eastern_zone() {
    TIME_ZONE_INFORMATION z{};
    z.Bias = 300;
    // With year 0 the fields are a yearly rule: month, weekday (0 is Sunday), which occurrence in
    // the month, then the hour. Here that is month 11, first Sunday, 02:00.
    z.StandardDate = SYSTEMTIME{0, 11, 0, 1, 2, 0, 0, 0};
    z.DaylightDate = SYSTEMTIME{0, 3, 0, 2, 2, 0, 0, 0};
    // Added to Bias while daylight saving is in force: 300 - 60 = 240 minutes, or UTC-4.
    z.DaylightBias = -60;
    return z;
}

TEST(LocalTime, FormatsInAGivenZone) {
    struct Case {
        TIME_ZONE_INFORMATION zone;
        SystemTime t;
        std::string text;
        std::string with_offset;
    };
    // The rows also cross calendar borders: 20:00 UTC on 28 February 2024 plus 5:30 is 01:30 on
    // the 29th, and 01:00 UTC on 1 January minus 3:30 falls in the previous year.
    const Case cases[] = {
        {fixed_zone(-480), at(2025y / 1 / 31, 8h + 5min + 9s + 42ms), "2025-01-31 16:05:09.042",
         "2025-01-31T16:05:09.042+08:00"},
        // The local day changes at local midnight, not at UTC midnight.
        {fixed_zone(-480), at(2025y / 1 / 31, 15h + 59min + 59s + 999ms), "2025-01-31 23:59:59.999",
         "2025-01-31T23:59:59.999+08:00"},
        {fixed_zone(-480), at(2025y / 1 / 31, 16h), "2025-02-01 00:00:00.000",
         "2025-02-01T00:00:00.000+08:00"},
        {fixed_zone(-330), at(2024y / 2 / 28, 20h), "2024-02-29 01:30:00.000",
         "2024-02-29T01:30:00.000+05:30"},
        {fixed_zone(210), at(2025y / 1 / 1, 1h), "2024-12-31 21:30:00.000",
         "2024-12-31T21:30:00.000-03:30"},
        {fixed_zone(0), at(2025y / 6 / 1, 0ms), "2025-06-01 00:00:00.000",
         "2025-06-01T00:00:00.000+00:00"},
        {eastern_zone(), at(2025y / 1 / 15, 12h), "2025-01-15 07:00:00.000",
         "2025-01-15T07:00:00.000-05:00"},
        {eastern_zone(), at(2025y / 7 / 1, 12h + 500ms), "2025-07-01 08:00:00.500",
         "2025-07-01T08:00:00.500-04:00"},
    };
    for (const auto& c : cases) {
        const LocalTime local = local_time(c.t, c.zone);
        EXPECT_EQ(local.text(), c.text);
        EXPECT_EQ(local.text_with_offset(), c.with_offset);
    }
}

TEST(LocalTime, SystemZoneAgreesWithItsOwnOffset) {
    // Whatever the machine's zone, the local fields and the offset together must name
    // the same instant, and the three forms must agree with each other.
    const SystemTime instants[] = {
        at(2025y / 1 / 31, 8h + 5min + 9s + 42ms),
        at(2025y / 7 / 1, 23h + 59min + 59s + 999ms),
        at(2000y / 2 / 29, 0ms),
        time_point_cast<SystemTime::duration>(floor<milliseconds>(system_now())),
    };
    for (SystemTime t : instants) {
        const LocalTime local = local_time(t);
        const std::string full = local.text_with_offset();
        const auto back = parse_rfc3339(full);
        ASSERT_TRUE(back) << full;
        // The text carries milliseconds, so anything finer is cut from the expected instant as
        // well.
        EXPECT_EQ(*back, floor<milliseconds>(t)) << full;
        // The first 23 characters run through the milliseconds and leave out the offset; index 10
        // is the T between date and time.
        std::string plain = full.substr(0, 23);
        plain[10] = ' ';
        EXPECT_EQ(local.text(), plain);
        EXPECT_EQ(format_date(local_date(t)), full.substr(0, 10));
    }
}

TEST(Dates, FormatAndStrictParse) {
    EXPECT_EQ(format_date(2025y / 1 / 5), "2025-01-05");
    EXPECT_EQ(format_date(year(987) / 12 / 31), "0987-12-31");

    EXPECT_EQ(parse_date("2025-01-05"), std::optional(2025y / 1 / 5));
    EXPECT_EQ(parse_date("2024-02-29"), std::optional(2024y / 2 / 29));
    // Each field needs its full width and nothing may stand before or after the date; days that do
    // not exist, such as 29 February 2025, are refused too.
    for (std::string_view bad :
         {"2025-02-29", "2025-13-01", "2025-00-10", "2025-01-00", "2025-1-05", "2025-01-5",
          "2025-01-05x", " 2025-01-05", "2025/01/05", "", "abcd-ef-gh"})
        EXPECT_FALSE(parse_date(bad)) << bad;

    // Date arithmetic works on the calendar type: six days before 2025-03-02.
    EXPECT_EQ(year_month_day(sys_days(2025y / 3 / 2) - days(6)), 2025y / 2 / 24);
}

TEST(Rfc3339, FormatsUtcWithWholeSeconds) {
    EXPECT_EQ(format_rfc3339_utc(SystemTime{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339_utc(at(2025y / 1 / 31, 8h + 5min + 9s + 999ms)),
              "2025-01-31T08:05:09Z");
    EXPECT_EQ(format_rfc3339_utc(at(2024y / 2 / 29, 23h + 59min + 59s)), "2024-02-29T23:59:59Z");
    // Rounding goes down, not towards zero: 1 ms before the epoch belongs to second 59 of the
    // previous minute.
    EXPECT_EQ(format_rfc3339_utc(SystemTime{} - 1ms), "1969-12-31T23:59:59Z");
}

TEST(Rfc3339, ParsesOffsetsFractionsAndSeparators) {
    const auto base = sys_days(2025y / 1 / 31) + 8h + 5min + 9s;
    struct Case {
        std::string_view text;
        sys_time<microseconds> expected;
    };
    // The offset is subtracted to reach UTC: 16:05:09 at +08:00 and 02:35:09 at -05:30 are both
    // 08:05:09. Digits beyond microseconds are cut off, and second 60 becomes 08:06:00, which is
    // base + 51s.
    const Case good[] = {
        {"2025-01-31T08:05:09Z", base},
        {"2025-01-31t08:05:09z", base},
        {"2025-01-31 08:05:09Z", base},
        {"2025-01-31T16:05:09+08:00", base},
        {"2025-01-31T02:35:09-05:30", base},
        {"2025-01-31T08:05:09.5Z", base + 500ms},
        {"2025-01-31T08:05:09.123456789Z", base + 123456us},
        {"2025-01-31T08:05:09.000001+00:00", base + 1us},
        {"2025-01-31T08:05:60Z", base + 51s},  // leap second
        {"1969-12-31T23:59:59Z", sys_days(1970y / 1 / 1) - 1s},
    };
    for (const auto& c : good) {
        const auto r = parse_rfc3339(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, c.expected) << c.text;
    }
    // What the service writes reads back as the same second.
    const SystemTime t = at(2026y / 5 / 1, 8h + 30min + 123ms);
    // Writing drops the 123 ms, so only the whole second can come back.
    EXPECT_EQ(parse_rfc3339(format_rfc3339_utc(t)), floor<seconds>(t));

    // An offset is required, with a colon and an hour below 24. Second 61 is refused although 60
    // is accepted, and a decimal point needs digits after it.
    for (std::string_view bad :
         {"", "2025-01-31", "2025-01-31T08:05:09", "2025-01-31T08:05Z", "2025-01-31X08:05:09Z",
          "2025-01-31T24:00:00Z", "2025-01-31T08:60:00Z", "2025-01-31T08:05:61Z",
          "2025-02-30T08:05:09Z", "2025-01-31T08:05:09.Z", "2025-01-31T08:05:09+0800",
          "2025-01-31T08:05:09+08", "2025-01-31T08:05:09+24:00", "2025-01-31T08:05:09Z ",
          "2025-01-31T8:05:09Z", "+2025-01-31T08:05:09Z"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

// Instants before 1970 give 0, never a negative number; later ones lose their part below a
// millisecond, so 42 ms + 999 us still ends in 042.
TEST(UnixMillis, RoundsDownAndStopsAtTheEpoch) {
    EXPECT_EQ(unix_millis(SystemTime{}), 0);
    EXPECT_EQ(unix_millis(at(2025y / 1 / 31, 8h + 5min + 9s + 42ms) + 999us), 1738310709042);
    EXPECT_EQ(unix_millis(SystemTime{} - 1ms), 0);
    EXPECT_EQ(unix_millis(at(1960y / 1 / 1, 0ms)), 0);
}

}  // namespace
}  // namespace zorl::base
