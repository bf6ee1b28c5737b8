/*
 * Writes the client log to one file per local day, limits each file's size and deletes old days.
 * init prunes the folder, opens today's file through a DailyFileLogger and installs it as the
 * process-wide logger. From then on each accepted record passes through log, which changes to a
 * new file when the date changes, rotates when the line would not fit, and then writes. The open
 * file, its byte count and its date belong together and are guarded by one mutex; switch_to and
 * rotate expect the caller to hold it.
 */
#include "src/core/logging.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/file.hpp"

namespace zorl_cli::logging {
namespace {

namespace ch = std::chrono;
namespace fs = std::filesystem;
namespace log = zorl::base::log;
using zorl::base::FileHandle;
using zorl::base::LocalTime;

constexpr log::LevelFilter kLevel = log::LevelFilter::info;

// Create-and-append, shared for reading, writing and deleting so that other programs can
// read the log while the client runs.
FileHandle open_append(const fs::path& path) {
    // With FILE_APPEND_DATA and no FILE_WRITE_DATA, Windows puts each write at the end of the
    // file, so no seek is needed after reopening an existing log.
    return FileHandle(::CreateFileW(path.c_str(),
                                    FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::uint64_t size_of(const FileHandle& file) {
    LARGE_INTEGER size{};
    // An invalid handle or a failed query counts as size 0, so a logger without a file starts its
    // count from zero.
    if (!file.valid() || !::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) return 0;
    return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace

LocalClock system_local_clock() {
    return [] { return zorl::base::local_time(zorl::base::system_now()); };
}

fs::path file_name(const fs::path& folder, ch::year_month_day date) {
    return folder / zorl::base::path_from_utf8("app-" + zorl::base::format_date(date) + ".log");
}

fs::path file_path(const fs::path& folder, ch::year_month_day date, unsigned n) {
    return folder / zorl::base::path_from_utf8(
                        fmt::format("app-{}.{}.log", zorl::base::format_date(date), n));
}

std::size_t prune(const fs::path& folder, unsigned days, ch::year_month_day today) {
    // The oldest date that is kept. With days = 7 and today = 2025-01-31 the cutoff is 2025-01-25,
    // so a file of the 24th is deleted and one of the 25th stays. Raising 0 to 1 keeps the
    // unsigned subtraction from wrapping.
    const ch::sys_days cutoff = ch::sys_days(today) - ch::days(std::max(days, 1u) - 1);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::size_t deleted = 0;
    constexpr std::string_view prefix = "app-";
    constexpr std::string_view suffix = ".log";
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = zorl::base::path_to_utf8(it->path().filename());
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        if (!rest.ends_with(suffix)) continue;
        rest.remove_suffix(suffix.size());
        // The text up to the first dot is the date: "2025-01-31.1" gives "2025-01-31", and without
        // a dot find returns npos and the whole text is used. A name whose date does not parse is
        // left alone.
        const auto date = zorl::base::parse_date(rest.substr(0, rest.find('.')));
        if (!date || ch::sys_days(*date) >= cutoff) continue;
        if (::DeleteFileW(it->path().c_str())) ++deleted;
    }
    return deleted;
}

std::size_t prune(const fs::path& folder, unsigned days) {
    return prune(folder, days, system_local_clock()().date);
}

std::string format_line(const LocalTime& time, log::Level level, std::string_view target,
                        std::string_view message) {
    return fmt::format("{} {:<5} {} {}\n", time.text(), log::level_name(level), target, message);
}

DailyFileLogger::DailyFileLogger(fs::path folder, LocalClock clock, std::uint64_t limit)
    : folder_(std::move(folder)), clock_(std::move(clock)), limit_(limit) {
    const ch::year_month_day today = clock_().date;
    file_ = open_append(file_name(folder_, today));
    written_ = size_of(file_);
    date_ = clock_().date;
}

bool DailyFileLogger::enabled(log::Level level, std::string_view) const {
    return log::passes(level, kLevel);
}

void DailyFileLogger::log(const log::Record& record) {
    if (!log::passes(record.level, kLevel)) return;
    // The time is taken before the lock: lines follow the order in which they got the lock.
    const std::string line = format_line(clock_(), record.level, record.target, record.message);

    std::lock_guard lock(mutex_);
    // The date is read again under the lock, so a line stamped just before midnight can land in
    // the next day's file if it waited for the lock.
    const ch::year_month_day today = clock_().date;
    if (today != date_) {
        prune(folder_, keep_days, today);
        switch_to(today);
    } else if (!file_.valid()) {
        // No file is open for the current day, so opening is tried again before this record is
        // written.
        switch_to(today);
    }
    // The check comes before the write, so a line is not split between files. With the default
    // limit, 2,097,100 bytes written plus a line of 60 makes 2,097,160, which is over 2,097,152
    // and rotates; reaching the limit exactly does not.
    if (written_ + line.size() > limit_) rotate();
    if (file_.valid() && zorl::base::write_all(file_.get(), line)) written_ += line.size();
}

fs::path DailyFileLogger::current_path() const {
    std::lock_guard lock(mutex_);
    return file_name(folder_, date_);
}

bool DailyFileLogger::has_file() const {
    std::lock_guard lock(mutex_);
    return file_.valid();
}

void DailyFileLogger::switch_to(ch::year_month_day date) {
    date_ = date;
    FileHandle next = open_append(file_name(folder_, date));
    file_ = std::move(next);  // the previous file is closed after the new one is opened
    written_ = size_of(file_);
}

// The parts move from the oldest to the newest: part 2 is deleted, part 1 becomes part 2, the
// current file becomes part 1. In the reverse order the current file would overwrite part 1 before
// it had been moved. On a day's first rotation the older parts do not exist yet, and the failures
// of those calls are ignored.
void DailyFileLogger::rotate() {
    file_.reset();
    const fs::path current = file_name(folder_, date_);
    const fs::path part1 = file_path(folder_, date_, 1);
    const fs::path part2 = file_path(folder_, date_, 2);
    ::DeleteFileW(part2.c_str());
    ::MoveFileExW(part1.c_str(), part2.c_str(), MOVEFILE_REPLACE_EXISTING);
    ::MoveFileExW(current.c_str(), part1.c_str(), MOVEFILE_REPLACE_EXISTING);
    switch_to(date_);
    // Set even if the rename failed and switch_to reopened the full file: the next attempt then
    // comes after about another limit_ bytes, not with every line.
    written_ = 0;
}

std::optional<fs::path> init(const fs::path& data_folder) {
    static std::mutex init_mutex;
    static bool initialised = false;

    const fs::path folder = data_folder / "logs";
    {
        std::lock_guard lock(init_mutex);
        // The lock is released before the set-up below, so two first calls can both get past this
        // check; the result of set_logger then decides whether a call succeeds.
        if (initialised) return std::nullopt;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);  // a failure leaves the logger without a file
    const LocalClock clock = system_local_clock();
    prune(folder, keep_days, clock().date);

    auto logger = std::make_unique<DailyFileLogger>(folder, clock);
    // The path is taken now because the logger is moved away in the next statement.
    fs::path path = logger->current_path();
    if (!log::set_logger(std::move(logger))) return std::nullopt;

    log::set_max_level(kLevel);
    {
        std::lock_guard lock(init_mutex);
        initialised = true;
    }
    return path;
}

}  // namespace zorl_cli::logging
