// The client log: one plain-text file per local day in the `logs` folder of the data folder.
//
// Lines look like
//     2025-01-31 16:05:09.042 INFO  zorl_cli_lib::connection 已连接
// (local time, level padded to five characters, target, message). A day's file that would
// grow past the size limit is rotated into "app-DATE.1.log" and "app-DATE.2.log" (the
// oldest part is deleted); files dated seven or more days before today are deleted at
// start and whenever the local date changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/win.hpp"

namespace zorl_cli::logging {

// The size at which a day's current file is rotated.
inline constexpr std::uint64_t default_limit = 2'097'152;
// Days of files kept by pruning: today and the six days before it.
inline constexpr unsigned keep_days = 7;

// The current local date and time; the default reads the system clock in the system's zone.
using LocalClock = std::function<zorl::base::LocalTime()>;
LocalClock system_local_clock();

// "app-" + date + ".log" in the folder: the day's current file.
std::filesystem::path file_name(const std::filesystem::path& folder,
                                std::chrono::year_month_day date);
// "app-" + date + "." + n + ".log" in the folder: the day's older part n (1 is the newer).
std::filesystem::path file_path(const std::filesystem::path& folder,
                                std::chrono::year_month_day date, unsigned n);

// Deletes the log files in the folder dated more than `days - 1` days before `today`
// (at least today's are kept) and returns how many were deleted. Only names "app-" + date
// [+ "." + anything] + ".log" are considered; failures are ignored.
std::size_t prune(const std::filesystem::path& folder, unsigned days,
                  std::chrono::year_month_day today);
// The same with today's local date.
std::size_t prune(const std::filesystem::path& folder, unsigned days);

// One log line, line feed included.
std::string format_line(const zorl::base::LocalTime& time, zorl::base::log::Level level,
                        std::string_view target, std::string_view message);

// Writes records of level info and above to the day's file in `folder`. Every line is
// written straight to the file under one lock; any thread may log.
class DailyFileLogger final : public zorl::base::log::Logger {
  public:
    // Opens (creating) today's file and counts its size toward the limit. A file that cannot
    // be opened is retried with every record.
    explicit DailyFileLogger(std::filesystem::path folder, LocalClock clock = system_local_clock(),
                             std::uint64_t limit = default_limit);

    bool enabled(zorl::base::log::Level level, std::string_view target) const override;
    void log(const zorl::base::log::Record& record) override;
    void flush() override {}

    // The current file's path (whether or not it could be opened).
    std::filesystem::path current_path() const;
    // Whether a file is open now.
    bool has_file() const;

  private:
    void switch_to(std::chrono::year_month_day date);
    void rotate();

    const std::filesystem::path folder_;
    const LocalClock clock_;
    const std::uint64_t limit_;

    mutable std::mutex mutex_;
    zorl::base::FileHandle file_;
    std::uint64_t written_ = 0;
    std::chrono::year_month_day date_;
};

// Installs a DailyFileLogger for `data_folder`\logs as the process-wide logger and lets
// records of level info and above through. Returns the path of today's file; none when an
// earlier call already installed it or another logger holds the process-wide slot.
std::optional<std::filesystem::path> init(const std::filesystem::path& data_folder);

}  // namespace zorl_cli::logging
