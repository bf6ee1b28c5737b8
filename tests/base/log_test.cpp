/*
 * Exercises the logging front end with a LogCapture standing in the process-wide logger slot.
 * Records pass the maximum level first, are formatted next and reach the capture last, and two
 * helper types with their own formatters make the formatting step observable: one counts its runs,
 * the other throws. The maximum level and the slot are global, so a test that changes the level
 * must put it back.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/log_capture.hpp"

namespace zorl::base::log {
namespace {

using zorl::test::CapturedRecord;
using zorl::test::LogCapture;

// Counts how often it is formatted, so a test can see that filtered records cost nothing.
struct Counted {
    // Points to a counter in the test, because the formatter sees this object as const and could
    // not count in it.
    int* count;
};

// Throws while being formatted.
struct Broken {};

}  // namespace
}  // namespace zorl::base::log

template <>
struct fmt::formatter<zorl::base::log::Counted> : fmt::formatter<std::string_view> {
    auto format(const zorl::base::log::Counted& c, format_context& ctx) const {
        ++*c.count;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

template <>
struct fmt::formatter<zorl::base::log::Broken> : fmt::formatter<std::string_view> {
    // The return type is written out because the body only throws: a deduced one would be void,
    // which is not what fmt expects of a formatter.
    auto format(const zorl::base::log::Broken&, format_context& ctx) const -> decltype(ctx.out()) {
        throw std::runtime_error("cannot format");
    }
};

namespace zorl::base::log {
namespace {

// Puts the process-wide maximum level back at scope end, also when a fatal assertion leaves the
// test early, so that later tests in the same process are not filtered by it.
class RestoreMaxLevel {
  public:
    RestoreMaxLevel() : saved_(max_level()) {}
    ~RestoreMaxLevel() { set_max_level(saved_); }

  private:
    LevelFilter saved_;
};

TEST(Log, RecordsCarryLevelTargetAndFormattedMessage) {
    LogCapture capture;
    info("zorl_cli_lib::settings", "启动时自动连接 -> {}", true);
    warn("zorl_tun::session", "code={} id={}", 7, std::string("a-b"));
    error("t", "plain");
    EXPECT_EQ(capture.records(),
              (std::vector<CapturedRecord>{
                  {Level::info, "zorl_cli_lib::settings", "启动时自动连接 -> true"},
                  {Level::warn, "zorl_tun::session", "code=7 id=a-b"},
                  {Level::error, "t", "plain"},
              }));
    EXPECT_EQ(capture.records_of("t").size(), 1u);
}

TEST(Log, RecordsBelowTheMaximumLevelAreNeitherFormattedNorWritten) {
    LogCapture capture;
    RestoreMaxLevel restore;
    set_max_level(LevelFilter::info);
    int formatted = 0;
    debug("t", "{}", Counted{&formatted});
    trace("t", "{}", Counted{&formatted});
    // Of the three calls only this one passes the info limit, so the counter goes from 0 to 1.
    info("t", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, Level::info);

    set_max_level(LevelFilter::off);
    // Off filters even errors: the counter and the number of records both stay at 1.
    error("t", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 1);
    EXPECT_FALSE(enabled(Level::error));
    EXPECT_EQ(capture.records().size(), 1u);
}

TEST(Log, AFormattingFailureDropsTheRecordWithoutThrowing) {
    LogCapture capture;
    info("t", "{}", Broken{});
    // The record after the failed one still arrives, so a formatting failure does not disturb
    // later logging.
    info("t", "after");
    EXPECT_EQ(capture.records(), (std::vector<CapturedRecord>{{Level::info, "t", "after"}}));
}

TEST(Log, TheSlotTakesOneLoggerForTheLifeOfTheProcess) {
    LogCapture capture;  // takes the slot
    struct Tracked : Logger {
        bool* destroyed;
        explicit Tracked(bool* d) : destroyed(d) {}
        ~Tracked() override { *destroyed = true; }
        bool enabled(Level, std::string_view) const override { return true; }
        void log(const Record&) override {}
        void flush() override {}
    };
    bool destroyed = false;
    Logger* before = logger();
    EXPECT_FALSE(set_logger(std::make_unique<Tracked>(&destroyed)));
    // The refused logger was handed over by unique_ptr, so it is destroyed with the call and not
    // left for the caller to free.
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(logger(), before);
    EXPECT_FALSE(set_logger(nullptr));
}

}  // namespace
}  // namespace zorl::base::log
