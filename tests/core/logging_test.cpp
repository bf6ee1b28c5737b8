/*
 * Checks the daily log files: line format, file names, rotation by size, change of day, pruning by
 * age, and the process-wide init(). The LoggingTest cases drive a DailyFileLogger in a temporary
 * folder with a clock that stands still until the test moves it, so timestamps and file names are
 * exact. A record goes through log() into the file of the clock's day, and the tests then look at
 * the names, sizes and text on disk. The init() tests work in a child process, because the logger
 * slot is filled once for each process.
 */
#include "src/core/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "tests/support/fresh_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::logging {
namespace {

namespace ch = std::chrono;
namespace fs = std::filesystem;
namespace log = zorl::base::log;
using zorl::base::LocalTime;
using zorl::test::TempDir;

std::string read_text(const fs::path& p) {
    auto bytes = zorl::base::read_file(p);
    return bytes ? *bytes : std::string("<missing>");
}

void write_text(const fs::path& p, std::string_view text) {
    // Binary mode keeps a line feed as one byte, which the size checks depend on. The stream
    // closes at the end of the statement, so the text is in the file on return, and earlier
    // content is replaced.
    std::ofstream(p, std::ios::binary) << text;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(zorl::base::path_to_utf8(e.path().filename()));
    return names;
}

constexpr ch::year_month_day kDay{ch::year(2025), ch::month(1), ch::day(31)};

ch::year_month_day plus_days(ch::year_month_day d, int n) {
    // The sum is made on a day count, so month ends come out right: 31 January plus 1 is 1
    // February, and that minus 6 is 26 January.
    return ch::year_month_day(ch::sys_days(d) + ch::days(n));
}

// A clock the test moves by hand.
struct FakeClock {
    // Shared, because the closure from clock() holds a copy of this pointer. A change made through
    // set_date is seen the next time the logger asks for the time.
    std::shared_ptr<LocalTime> now =
        std::make_shared<LocalTime>(LocalTime{kDay, 16, 5, 9, 42, 480});
    LocalClock clock() const {
        return [now = now] { return *now; };
    }
    void set_date(ch::year_month_day d) const { now->date = d; }
};

class LoggingTest : public ::testing::Test {
  protected:
    std::unique_ptr<DailyFileLogger> make(std::uint64_t limit = default_limit) {
        return std::make_unique<DailyFileLogger>(dir_.path(), clock_.clock(), limit);
    }
    static void info(DailyFileLogger& logger, std::string_view message) {
        logger.log(log::Record{log::Level::info, "t", message});
    }
    // The length of a line written by info() with a message of n bytes.
    static std::size_t line_size(std::size_t n) {
        // The time does not matter, as each part before the message has a fixed width: 24 for the
        // timestamp and its space, 6 for the level, 2 for the target t and its space. With the
        // line feed that makes 33 + n, so 34 for one character and 43 for ten.
        return format_line(LocalTime{kDay, 0, 0, 0, 0, 0}, log::Level::info, "t",
                           std::string(n, 'x'))
            .size();
    }
    fs::path current(ch::year_month_day d = kDay) const { return file_name(dir_.path(), d); }
    fs::path part(unsigned n, ch::year_month_day d = kDay) const {
        return file_path(dir_.path(), d, n);
    }

    TempDir dir_;
    FakeClock clock_;
};

TEST(LoggingFormat, TheLineFormat) {
    const LocalTime t{kDay, 16, 5, 9, 42, 480};
    EXPECT_EQ(format_line(t, log::Level::info, "zorl_cli_lib::connection", "已连接 pid=12"),
              "2025-01-31 16:05:09.042 INFO  zorl_cli_lib::connection 已连接 pid=12\n");
    // The level is padded to five characters, so WARN and INFO have two spaces before the target
    // and ERROR has one.
    EXPECT_EQ(format_line(t, log::Level::warn, "zorl_tun::session", "w"),
              "2025-01-31 16:05:09.042 WARN  zorl_tun::session w\n");
    EXPECT_EQ(format_line(LocalTime{ch::year_month_day{ch::year(2024), ch::month(2), ch::day(3)}, 4,
                                    0, 7, 5, 0},
                          log::Level::error, "a", ""),
              "2024-02-03 04:00:07.005 ERROR a \n");
}

TEST(LoggingFormat, FileNames) {
    const fs::path folder = L"C:\\data\\logs";
    EXPECT_EQ(file_name(folder, kDay), fs::path(L"C:\\data\\logs\\app-2025-01-31.log"));
    EXPECT_EQ(file_path(folder, kDay, 1), fs::path(L"C:\\data\\logs\\app-2025-01-31.1.log"));
    EXPECT_EQ(file_path(folder, ch::year_month_day{ch::year(2025), ch::month(3), ch::day(4)}, 2),
              fs::path(L"C:\\data\\logs\\app-2025-03-04.2.log"));
}

TEST_F(LoggingTest, WritesInfoAndAboveAsLinesOfTheDaysFile) {
    auto logger = make();
    EXPECT_TRUE(logger->enabled(log::Level::info, "t"));
    EXPECT_TRUE(logger->enabled(log::Level::error, "t"));
    EXPECT_FALSE(logger->enabled(log::Level::debug, "t"));
    logger->log({log::Level::info, "zorl_cli_lib::connection", "一"});
    // log() is called directly here, so it must drop debug and trace itself instead of relying on
    // a caller that asked enabled() first.
    logger->log({log::Level::debug, "zorl_cli_lib::connection", "hidden"});
    logger->log({log::Level::trace, "zorl_cli_lib::connection", "hidden"});
    logger->log({log::Level::warn, "zorl_cli_lib::wake", "二"});
    logger->log({log::Level::error, "zorl_cli_lib::commands", "三"});
    EXPECT_EQ(read_text(current()),
              "2025-01-31 16:05:09.042 INFO  zorl_cli_lib::connection 一\n"
              "2025-01-31 16:05:09.042 WARN  zorl_cli_lib::wake 二\n"
              "2025-01-31 16:05:09.042 ERROR zorl_cli_lib::commands 三\n");
}

TEST_F(LoggingTest, AFileOfAnEarlierRunIsAppendedToAndCountsTowardTheLimit) {
    write_text(current(), std::string(line_size(1), 'o'));
    // The 34 bytes already there count: 34 + 34 = 68 is exactly the limit, and the line for b
    // would make 102.
    auto logger = make(2 * line_size(1));
    info(*logger, "a");  // exactly at the limit: no rotation
    EXPECT_FALSE(fs::exists(part(1)));
    info(*logger, "b");
    EXPECT_EQ(read_text(part(1)).substr(0, line_size(1)), std::string(line_size(1), 'o'));
    EXPECT_THAT(read_text(current()), ::testing::EndsWith(" t b\n"));
}

TEST_F(LoggingTest, RotatesWhenALineWouldGrowTheFilePastTheLimit) {
    const std::uint64_t limit = 3 * line_size(10);
    // Exactly at the limit, then any further line.
    {
        DailyFileLogger logger(dir_.path(), clock_.clock(), limit);
        info(logger, std::string(10, 'a'));
        info(logger, std::string(10, 'b'));
        info(logger, std::string(10, 'c'));  // brings the file to exactly the limit
        // The limit is 3 * 43 = 129. The logger is still alive here, so a line has to be in the
        // file by the time log() returns.
        EXPECT_EQ(fs::file_size(file_name(dir_.path(), kDay)), limit);
        EXPECT_FALSE(fs::exists(file_path(dir_.path(), kDay, 1)));
        info(logger, "");  // any further line rotates first
        EXPECT_EQ(fs::file_size(file_path(dir_.path(), kDay, 1)), limit);
        EXPECT_EQ(fs::file_size(file_name(dir_.path(), kDay)), line_size(0));
    }
    // A line that would end one byte past the limit rotates first.
    TempDir past;
    {
        DailyFileLogger logger(past.path(), clock_.clock(), limit);
        info(logger, std::string(10, 'a'));
        info(logger, std::string(10, 'b'));
        // 43 + 43 + 44 = 130, so the two earlier lines move to part 1 with 86 bytes.
        info(logger, std::string(11, 'c'));  // would end one byte past the limit
        EXPECT_EQ(fs::file_size(file_path(past.path(), kDay, 1)), 2 * line_size(10));
        EXPECT_EQ(fs::file_size(file_name(past.path(), kDay)), line_size(11));
    }
}

TEST_F(LoggingTest, TheDefaultLimitIsTwoMebibytes) {
    write_text(current(), std::string(2'097'152 - line_size(1), 'o'));
    auto logger = make();
    info(*logger, "a");
    EXPECT_EQ(fs::file_size(current()), 2'097'152u);
    EXPECT_FALSE(fs::exists(part(1)));
    info(*logger, "b");
    EXPECT_EQ(fs::file_size(part(1)), 2'097'152u);
    EXPECT_EQ(fs::file_size(current()), line_size(1));
}

TEST_F(LoggingTest, ADayKeepsAtMostThreeFilesAndTheOldestPartGoes) {
    const std::uint64_t limit = line_size(1);  // one line a file
    auto logger = make(limit);
    // After three messages the files hold 3, 2 and 1, newest first. Message 4 pushes 1 out and
    // message 5 pushes 2 out, since each rotation moves the files one place on.
    for (const char* m : {"1", "2", "3", "4", "5"}) info(*logger, m);
    EXPECT_EQ(names_in(dir_.path()),
              (std::set<std::string>{"app-2025-01-31.log", "app-2025-01-31.1.log",
                                     "app-2025-01-31.2.log"}));
    EXPECT_THAT(read_text(current()), ::testing::EndsWith(" t 5\n"));
    EXPECT_THAT(read_text(part(1)), ::testing::EndsWith(" t 4\n"));
    EXPECT_THAT(read_text(part(2)), ::testing::EndsWith(" t 3\n"));
}

TEST_F(LoggingTest, ALineLongerThanTheLimitIsStillWrittenIntoAFreshFile) {
    auto logger = make(line_size(1));
    info(*logger, "a");
    // This line takes 133 bytes against a limit of 34. It causes one rotation and is then written
    // whole; cutting or dropping it would lose the message.
    info(*logger, std::string(100, 'z'));
    EXPECT_EQ(fs::file_size(current()), line_size(100));
    EXPECT_THAT(read_text(part(1)), ::testing::EndsWith(" t a\n"));
}

TEST_F(LoggingTest, TheFirstRecordOfANewDayPrunesAndOpensThatDaysFile) {
    auto logger = make();
    // The new day is 1 February, so seven days before is 25 January and six is 26 January. The
    // change of day takes effect with the next record.
    info(*logger, "old day");
    const auto next = plus_days(kDay, 1);
    // Dated seven days before the new day: deleted. Six days before: kept.
    write_text(current(plus_days(next, -7)), "x");
    write_text(part(2, plus_days(next, -7)), "x");
    write_text(current(plus_days(next, -6)), "x");
    write_text(part(1, plus_days(next, -6)), "x");

    clock_.set_date(next);
    info(*logger, "new day");
    EXPECT_EQ(names_in(dir_.path()),
              (std::set<std::string>{"app-2025-01-31.log", "app-2025-02-01.log",
                                     "app-2025-01-26.log", "app-2025-01-26.1.log"}));
    EXPECT_EQ(logger->current_path(), current(next));
    EXPECT_THAT(read_text(current(next)), ::testing::EndsWith(" t new day\n"));
    EXPECT_THAT(read_text(current()), ::testing::EndsWith(" t old day\n"));
}

TEST_F(LoggingTest, SettingTheClockBackSwitchesToThatDaysFileAndPrunes) {
    const auto earlier = plus_days(kDay, -1);
    write_text(current(earlier), "kept\n");
    // Counted from 30 January, the day the clock is set back to: 23 January goes, 24 January
    // stays. The file of the 31st now lies in the future and is kept.
    write_text(current(plus_days(earlier, -7)), "x");
    write_text(current(plus_days(earlier, -6)), "x");
    auto logger = make();
    info(*logger, "today");

    clock_.set_date(earlier);
    info(*logger, "back");
    EXPECT_EQ(read_text(current(earlier)).substr(0, 5), "kept\n");
    EXPECT_THAT(read_text(current(earlier)), ::testing::EndsWith(" t back\n"));
    EXPECT_FALSE(fs::exists(current(plus_days(earlier, -7))));
    EXPECT_TRUE(fs::exists(current(plus_days(earlier, -6))));
    EXPECT_THAT(read_text(current()), ::testing::EndsWith(" t today\n"));
}

TEST_F(LoggingTest, AFileThatCannotBeOpenedIsRetriedWithEveryRecord) {
    const fs::path folder = dir_.path() / "logs";  // does not exist yet
    DailyFileLogger logger(folder, clock_.clock());
    // The constructor neither creates the folder nor fails without it. The first record is
    // dropped, not held back for later, and the next log() tries to open the file again.
    EXPECT_FALSE(logger.has_file());
    info(logger, "lost");
    fs::create_directories(folder);
    info(logger, "kept");
    EXPECT_TRUE(logger.has_file());
    EXPECT_EQ(read_text(file_name(folder, kDay)), "2025-01-31 16:05:09.042 INFO  t kept\n");
}

TEST_F(LoggingTest, LinesFromManyThreadsNeverInterleave) {
    auto logger = make();
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                info(*logger, fmt::format("thread {} line {} {}", t, i, std::string(50, 'x')));
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream lines(read_text(current()));
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        static const std::regex kLine(
            "2025-01-31 16:05:09\\.042 INFO  t thread [0-9] line [0-9]+ x{50}");
        ASSERT_TRUE(std::regex_match(line, kLine)) << line;
        seen.insert(line);
    }
    // Each message is unique, so 8 * 200 = 1600 different lines means that none was lost. The
    // fixed clock lets one pattern cover the timestamp.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(LoggingPrune, DeletesFilesDatedSevenOrMoreDaysBeforeToday) {
    TempDir dir;
    // The flag tells whether the file survives. A name has to fit the pattern fully, with a real
    // date, a two-digit month and an optional part number, before its age counts.
    const std::vector<std::pair<std::string, bool>> files = {
        {"app-2025-01-31.log", true},  // today
        {"app-2025-01-25.log", true},  // six days before
        {"app-2025-01-25.2.log", true},
        {"app-2025-01-24.log", false},  // seven days before
        {"app-2025-01-24.1.log", false},
        {"app-2025-01-24.2.log", false},
        {"app-2024-12-01.log", false},
        {"app-2025-02-05.log", true},  // in the future
        {"app-.log", true},
        {"app-latest.log", true},
        {"other.log", true},
        {"app-2024-12-01.txt", true},
        {"app-2024-12-01.log.bak", true},
        {"app-2024-13-01.log", true},  // not a date
        {"app-2024-1-01.log", true},
    };
    for (const auto& [name, kept] : files) write_text(dir.path() / name, "x");
    fs::create_directory(dir.path() / "app-2024-12-02.log");  // a folder is not deleted

    // With 7 days the newest date to go is 31 - 7 = 24 January: three files of that day and the
    // one of 1 December make 4. The folder is not counted.
    EXPECT_EQ(prune(dir.path(), 7, kDay), 4u);
    for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(dir.path() / name), kept) << name;
    EXPECT_TRUE(fs::exists(dir.path() / "app-2024-12-02.log"));

    EXPECT_EQ(prune(dir.path() / "missing", 7, kDay), 0u);
    // At least today's files are kept, whatever the number of days.
    EXPECT_EQ(prune(dir.path(), 0, kDay), 2u);  // the two files of 2025-01-25
    // Zero behaves like one day: dates up to 30 January go, today's file stays.
    EXPECT_TRUE(fs::exists(dir.path() / "app-2025-01-31.log"));
}

// init() installs a process-wide logger, so each case runs in a fresh process of its own,
// which runs the test again up to its body; the data folder reaches it through the
// environment, and the test checks the files afterwards.
class LoggingInitDeathTest : public ::testing::Test {
  protected:
    static constexpr const wchar_t* kVariable = L"ZORL_TEST_LOGGING_DATA_DIR";

    void SetUp() override {
        wchar_t buffer[MAX_PATH];
        // Returns 0 when the variable is unset, and the needed size when the buffer is too small,
        // so both bounds must hold before the buffer is used.
        const DWORD n = ::GetEnvironmentVariableW(kVariable, buffer, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            data_ = fs::path(std::wstring(buffer, n));  // in the child
        } else {
            own_.emplace();
            data_ = own_->path();
            ::SetEnvironmentVariableW(kVariable, data_.c_str());
        }
    }
    void TearDown() override {
        // The process that created the folder clears the variable. Left set, it would make the
        // next test in this process take itself for the child and use this test's folder.
        if (own_) ::SetEnvironmentVariableW(kVariable, nullptr);
    }

    // _Exit skips destructors and the flushing of streams, hence the explicit flush. The parent
    // shows the text through run.err when the exit code is not 0.
    [[noreturn]] static void fail(const char* what) {
        std::fputs(what, stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }

    fs::path data_;
    std::optional<TempDir> own_;
};

TEST_F(LoggingInitDeathTest, InstallsTheDailyLoggerOnceAndPrunesAtStart) {
    fs::create_directories(data_ / "logs");
    write_text(data_ / "logs" / "app-2000-01-01.log", "old");
    const auto run = zorl::test::in_fresh_process([&] {
        const auto path = init(data_);
        const auto today = zorl::base::local_date(zorl::base::system_now());
        if (!path || *path != file_name(data_ / "logs", today)) fail("path of today's file");
        if (log::max_level() != log::LevelFilter::info) fail("maximum level");
        log::info("zorl_cli_lib::lib", "启动 {}", 1);
        log::debug("zorl_cli_lib::lib", "hidden");
        if (init(data_).has_value()) fail("second init");
        // Leaves without destroying or flushing the logger, so the line checked below must have
        // been written by log::info itself.
        std::_Exit(0);
    });
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_FALSE(fs::exists(data_ / "logs" / "app-2000-01-01.log"));
    const auto names = names_in(data_ / "logs");
    ASSERT_EQ(names.size(), 1u);
    const std::string text = read_text(data_ / "logs" / *names.begin());
    EXPECT_THAT(text, ::testing::EndsWith(" INFO  zorl_cli_lib::lib 启动 1\n"));
    // One line feed: neither the debug record nor the second init() added a line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(LoggingInitDeathTest, ASlotTakenByOtherCodeGivesNoPath) {
    const auto run = zorl::test::in_fresh_process([&] {
        struct Other : log::Logger {
            bool enabled(log::Level, std::string_view) const override { return true; }
            void log(const log::Record&) override {}
            void flush() override {}
        };
        if (!log::set_logger(std::make_unique<Other>())) fail("slot");
        if (init(data_).has_value()) fail("init took a taken slot");
        // init() may raise the level once it has the slot; raising it earlier would change the
        // filter for a logger that is not its own.
        if (log::max_level() != log::LevelFilter::off) fail("maximum level changed");
        std::_Exit(0);
    });
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u) << run.err;
}

}  // namespace
}  // namespace zorl_cli::logging
