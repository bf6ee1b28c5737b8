#include "src/service/service_log.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/time.hpp"
#include "src/service/paths.hpp"

namespace zorl_service::svclog {

using zorl::base::FileHandle;

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writing (at the end, see append) and emptying; shared with everyone, deleting included, so
// that the uninstall can remove the folder the log is open in.
FileHandle open_log(const std::filesystem::path& path) {
    return FileHandle(::CreateFileW(path.c_str(), FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                                    share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
}

// Writes at the end of the file, wherever other processes' lines have taken it meanwhile;
// the Win32 error of a failure.
DWORD append(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        OVERLAPPED at_end{};
        at_end.Offset = at_end.OffsetHigh = 0xFFFF'FFFF;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), want, &written, &at_end)) return ::GetLastError();
        if (written == 0) return ERROR_WRITE_FAULT;
        bytes.remove_prefix(written);
    }
    return ERROR_SUCCESS;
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

// The first `size` bytes of the open `file` into `to`, which they replace: read through a
// handle of its own on the same file. The Win32 error of a failure.
DWORD copy_out(HANDLE file, std::uint64_t size, const std::filesystem::path& to) {
    const FileHandle reader(::ReOpenFile(file, GENERIC_READ, share_all, 0));
    if (!reader) return ::GetLastError();
    const FileHandle out(::CreateFileW(to.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return ::GetLastError();
    std::vector<char> buffer(65'536);
    for (std::uint64_t done = 0; done < size;) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(done);
        at.OffsetHigh = static_cast<DWORD>(done >> 32);
        const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), size - done));
        DWORD got = 0;
        if (!::ReadFile(reader.get(), buffer.data(), want, &got, &at)) return ::GetLastError();
        if (got == 0) break;
        if (auto w = zorl::base::write_all(out.get(), std::string_view(buffer.data(), got)); !w)
            return w.error().code;
        done += got;
    }
    return ERROR_SUCCESS;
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
    reopen();
    if (!file_ || !rotate_if_over_limit()) return;
    if (const DWORD code = append(file_.get(), line); code != ERROR_SUCCESS) {
        report(
            fmt::format("服务日志 {} 写入失败（Win32 {}）", zorl::base::path_to_utf8(path_), code));
        return;
    }
    reported_ = false;
}

void ServiceLog::reopen() {
    if (file_ || path_.empty()) return;
    file_ = open_log(path_);
    if (!file_)
        report(fmt::format("服务日志 {} 无法打开（Win32 {}），暂不写入文件，下一行再试",
                           zorl::base::path_to_utf8(path_), ::GetLastError()));
}

void ServiceLog::report(const std::string& why) {
    if (reported_ || !report_to_) return;
    reported_ = true;
    std::fprintf(report_to_, "%s\n", why.c_str());
    std::fflush(report_to_);
}

// Other processes (the uninstaller, a console run) append to the same file, so the size
// is the file's own, not a count of this process's writes.
// A file that has passed the limit is rotated before the next line, so it ends at most one
// line past it and a file of exactly the limit stays as it is.
bool ServiceLog::rotate_if_over_limit() {
    if (path_.empty()) return true;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file_.get(), &size) ||
        static_cast<std::uint64_t>(size.QuadPart) <= rotate_above)
        return true;
    // A file being deleted (with the folder, by the uninstall) goes away as it is.
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandleEx(file_.get(), FileStandardInfo, &standard, sizeof standard) &&
        standard.DeletePending)
        return true;
    // Renamed with this handle open, which lets it be; any other process that holds the file
    // without sharing its deletion (any user may read the logs) makes the rename fail.
    const auto old = older_generation(path_);
    if (::MoveFileExW(path_.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        file_ = open_log(path_);
        if (!file_) {
            report(fmt::format("服务日志 {} 轮转后无法打开（Win32 {}），暂不写入文件，下一行再试",
                               zorl::base::path_to_utf8(path_), ::GetLastError()));
            return false;
        }
        return true;
    }
    const DWORD rename_code = ::GetLastError();
    // Then it is copied beside itself and emptied through this handle.
    const DWORD copy_code = copy_out(file_.get(), static_cast<std::uint64_t>(size.QuadPart), old);
    FILE_END_OF_FILE_INFO empty{};
    if (!::SetFileInformationByHandle(file_.get(), FileEndOfFileInfo, &empty, sizeof empty)) {
        // Left as it is, the file would grow without bound: it takes no line until it can be
        // rotated.
        report(fmt::format(
            "服务日志 {} 超过 {} 字节且无法轮转（改名 Win32 {}，清空 Win32 {}），暂不写入文件",
            zorl::base::path_to_utf8(path_), rotate_above, rename_code, ::GetLastError()));
        return false;
    }
    if (copy_code != ERROR_SUCCESS)
        (void)append(file_.get(),
                     format_line("warn", fmt::format("服务日志超过 {} 字节，无法改名或复制为 "
                                                     "service.log.1（Win32 {}），之前的内容已清空",
                                                     rotate_above, copy_code)) +
                         "\n");
    return true;
}

std::shared_ptr<ServiceLog> open_in(const std::filesystem::path& logs_dir, bool echo,
                                    std::FILE* echo_to, std::FILE* report_to) {
    if (!zorl::base::create_folders(logs_dir)) {
        if (report_to) {
            std::fprintf(report_to, "服务日志目录 %s 无法创建，日志不写入文件\n",
                         zorl::base::path_to_utf8(logs_dir).c_str());
            std::fflush(report_to);
        }
        return std::make_shared<ServiceLog>(FileHandle(), echo, echo_to);
    }
    const auto path = logs_dir / L"service.log";
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const std::uint64_t size =
            (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        if (size > rotate_above) shift_generation(path);
    }
    // A file that cannot be opened now is opened again at the first line.
    return std::make_shared<ServiceLog>(open_log(path), echo, echo_to, path, report_to);
}

std::shared_ptr<ServiceLog> open(bool echo) { return open_in(paths::data_dir() / L"logs", echo); }

void log(ServiceLog& logger, std::string_view level, std::string_view message) {
    logger.write(level, message);
}
void info(ServiceLog& logger, std::string message) { log(logger, "info", message); }
void warn(ServiceLog& logger, std::string message) { log(logger, "warn", message); }
void error(ServiceLog& logger, std::string message) { log(logger, "error", message); }

}  // namespace zorl_service::svclog
