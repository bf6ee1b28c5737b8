#include "src/service/service_log.hpp"

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/time.hpp"
#include "src/service/paths.hpp"

namespace zorl_service::svclog {

using zorl::base::FileHandle;

namespace {

FileHandle open_append(const std::filesystem::path& path) {
    return FileHandle(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::filesystem::path older_generation(const std::filesystem::path& path) {
    auto old = path;
    old += L".1";
    return old;
}

// service.log becomes service.log.1, replacing the older generation; failures are ignored.
void shift_generation(const std::filesystem::path& path) {
    const auto old = older_generation(path);
    ::DeleteFileW(old.c_str());
    ::MoveFileW(path.c_str(), old.c_str());
}

}  // namespace

std::string format_line(std::string_view level, std::string_view message) {
    return fmt::format("{} [{}] {}",
                       zorl::base::local_time(zorl::base::system_now()).text_with_offset(), level,
                       message);
}

void ServiceLog::write(std::string_view level, std::string_view message) {
    std::string line = format_line(level, message);
    line += '\n';
    if (echo_ && echo_to_) {
        std::fwrite(line.data(), 1, line.size(), echo_to_);
        std::fflush(echo_to_);
    }
    const std::scoped_lock lock(mutex_);
    rotate_if_over_limit();
    if (file_) (void)zorl::base::write_all(file_.get(), line);
}

// Other processes (the uninstaller, a console run) append to the same file, so the size
// is the file's own, not a count of this process's writes.
// A file that has passed the limit is rotated before the next line, so it ends at most one
// line past it and a file of exactly the limit stays as it is.
void ServiceLog::rotate_if_over_limit() {
    if (!file_ || path_.empty()) return;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file_.get(), &size) ||
        static_cast<std::uint64_t>(size.QuadPart) <= rotate_above)
        return;
    // The handle is closed first: a file that is open cannot be renamed everywhere.
    file_.reset();
    shift_generation(path_);
    file_ = open_append(path_);
}

std::shared_ptr<ServiceLog> open_in(const std::filesystem::path& logs_dir, bool echo,
                                    std::FILE* echo_to) {
    const auto none = [&] { return std::make_shared<ServiceLog>(FileHandle(), echo, echo_to); };
    if (!zorl::base::create_folders(logs_dir)) return none();
    const auto path = logs_dir / L"service.log";
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const std::uint64_t size =
            (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        if (size > rotate_above) shift_generation(path);
    }
    FileHandle file = open_append(path);
    if (!file) return none();
    return std::make_shared<ServiceLog>(std::move(file), echo, echo_to, path);
}

std::shared_ptr<ServiceLog> open(bool echo) { return open_in(paths::data_dir() / L"logs", echo); }

void log(ServiceLog& logger, std::string_view level, std::string_view message) {
    logger.write(level, message);
}
void info(ServiceLog& logger, std::string message) { log(logger, "info", message); }
void warn(ServiceLog& logger, std::string message) { log(logger, "warn", message); }
void error(ServiceLog& logger, std::string message) { log(logger, "error", message); }

}  // namespace zorl_service::svclog
