// The process-wide logging interface.
//
// Every module logs records with a level, a target (the module path of the code that
// logs, such as "zorl_cli_lib::connection") and a message formatted with fmt:
//
//     namespace log = zorl::base::log;
//     log::info("zorl_cli_lib::settings", "启动时自动连接 -> {}", enabled);
//
// Each program installs one `Logger` once, at its start (`set_logger`), and sets the
// maximum level (`set_max_level`). Until then, and for records less severe than the
// maximum level, nothing is formatted and nothing is written. Logging never throws and
// may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zorl::base::log {

// Most severe first; a lower number is more severe.
enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The least severe level that passes; `off` lets nothing through.
enum class LevelFilter : std::uint8_t {
    off = 0,
    error = 1,
    warn = 2,
    info = 3,
    debug = 4,
    trace = 5
};

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// True when `level` is at least as severe as `filter` demands.
constexpr bool passes(Level level, LevelFilter filter) {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// One log record; the views live only for the duration of the `Logger::log` call.
struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

// The one sink behind the interface. Its operations may be called from any thread at once.
class Logger {
  public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

// Installs the process-wide logger. Only the first call succeeds; the logger then lives
// until the process ends. A later call returns false and destroys the logger it was given.
bool set_logger(std::unique_ptr<Logger> logger);

// The installed logger, or null before `set_logger`.
Logger* logger();

// The process-wide maximum level (`off` until set).
void set_max_level(LevelFilter filter);
LevelFilter max_level();

// True when a record of this level would reach the logger (cheap: one atomic load and,
// when the level passes, a second one).
bool enabled(Level level);

// Hands one finished record to the logger when the level passes the maximum level.
void write(Level level, std::string_view target, std::string_view message) noexcept;

// Asks the logger to flush.
void flush() noexcept;

// Formats and writes one record; the message is only formatted when the level passes.
// A failure while formatting drops the record.
template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) noexcept {
    if (!enabled(level)) return;
    try {
        const std::string message = fmt::vformat(format, fmt::make_format_args(args...));
        write(level, target, message);
    } catch (...) {
        // A record that cannot be formatted is lost, like one that cannot be written.
    }
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    log(Level::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    log(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) noexcept {
    log(Level::trace, target, format, std::forward<Args>(args)...);
}

}  // namespace zorl::base::log
