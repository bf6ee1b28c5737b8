// The service log: logs\service.log in the data folder, one line per message
// ("{local time with offset} [{level}] {message}"), rotated to service.log.1 when it is
// larger than 1 MiB: when it is opened, and as soon as a write takes it past that size.
// Writing never fails in a way the caller sees, and never stops without a word: a file
// that cannot be opened or rotated is said so on standard error and tried again at the
// next line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/win.hpp"

namespace zorl_service::svclog {

// A file larger than this is rotated, when the log is opened and while it is written.
inline constexpr std::uint64_t rotate_above = 1'048'576;

// One per process, shared by every thread of the service.
class ServiceLog {
  public:
    // `path` is the file `file` appends to; without one the file is never rotated or
    // opened again. What keeps the file from being written goes to `report_to`.
    ServiceLog(zorl::base::FileHandle file, bool echo, std::FILE* echo_to,
               std::filesystem::path path = {}, std::FILE* report_to = stderr)
        : file_(std::move(file)),
          echo_(echo),
          echo_to_(echo_to),
          report_to_(report_to),
          path_(std::move(path)) {}

    void write(std::string_view level, std::string_view message);
    bool has_file() const { return file_.valid(); }

  private:
    // Whether the file may take another line: it is within the limit, or was rotated.
    bool rotate_if_over_limit();
    void reopen();
    // Says once, until the file is written again, why it is not.
    void report(const std::string& why);

    std::mutex mutex_;
    zorl::base::FileHandle file_;
    bool echo_;
    std::FILE* echo_to_;
    std::FILE* report_to_;
    std::filesystem::path path_;
    bool reported_ = false;
};

// Opens logs\service.log of the data folder; `echo` (console mode) also prints every line
// to standard output. A log that cannot be opened writes no file until it can.
std::shared_ptr<ServiceLog> open(bool echo);

// The same for the logs folder `logs_dir`, echoing to `echo_to`, reporting to `report_to`.
std::shared_ptr<ServiceLog> open_in(const std::filesystem::path& logs_dir, bool echo,
                                    std::FILE* echo_to = stdout, std::FILE* report_to = stderr);

// The line as written, without its line feed.
std::string format_line(std::string_view level, std::string_view message);

void log(ServiceLog& logger, std::string_view level, std::string_view message);
void info(ServiceLog& logger, std::string message);
void warn(ServiceLog& logger, std::string message);
void error(ServiceLog& logger, std::string message);

}  // namespace zorl_service::svclog
