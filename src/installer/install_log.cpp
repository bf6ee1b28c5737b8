#include "src/installer/install_log.hpp"

#include <windows.h>
#include <sddl.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "base/dir_handle.hpp"
#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/known_folders.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"
#include "src/installer/file_ops.hpp"

namespace zorl_cli::install {
namespace {

using zorl::base::FileHandle;

// Owner Administrators; SYSTEM and Administrators only, nothing inherited.
constexpr wchar_t admins_only_file_sddl[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

FileHandle open_append(const std::filesystem::path& p, DWORD disposition = OPEN_ALWAYS,
                       SECURITY_ATTRIBUTES* security = nullptr, DWORD more_access = 0) {
    return FileHandle(::CreateFileW(
        p.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE | more_access,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security, disposition,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// The log file held open, judged by log_file_refusal on what its handle tells.
std::optional<std::string> unfit_log_file(HANDLE file, std::string_view name) {
    const auto info = zorl::base::entry_info(file);
    if (!info) return fmt::format("读取 {} 失败：{}", name, info.error().describe());
    const auto links = zorl::base::link_count(file);
    if (!links) return fmt::format("读取 {} 失败：{}", name, links.error().describe());
    return log_file_refusal(*info, *links, name);
}

// Why logs\install.log of the data folder cannot be used; `open_failed` tells whether the
// folders passed and only the file could not be opened.
struct MainLogRefusal {
    std::string reason;
    bool open_failed = false;
};

// The data folder held without following a link and without delete sharing: while it is held
// nobody can rename it or put something else at its name, so its path names this folder.
std::expected<FileHandle, zorl::base::Win32Error> hold_data_folder(
    const std::filesystem::path& data_dir) {
    return zorl::base::open_no_follow(data_dir, held_folder_access,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE);
}

// logs\install.log, reached through handles. The data folder is made when missing (the first
// thing made, directly in ProgramData), then held and checked through that handle; only then is
// its logs folder made, and "logs" is opened and checked relative to the data folder's handle,
// the file relative to that of "logs".
std::expected<FileHandle, MainLogRefusal> open_main_log(const std::filesystem::path& data_dir,
                                                        const InstallLogPlaces& places) {
    const auto refused = [](std::string reason) {
        return std::unexpected(MainLogRefusal{std::move(reason)});
    };
    auto data = hold_data_folder(data_dir);
    if (!data && zorl::base::is_not_found(data.error())) {
        if (auto made = zorl_service::acl::create_protected_dir(
                data_dir, "数据目录", zorl_service::acl::administrators_only);
            !made)
            return refused(made.error());
        data = hold_data_folder(data_dir);
    }
    if (!data) return refused(fmt::format("打开数据目录失败：{}", data.error().describe()));
    if (auto ok = check_held_folder(data->get(), data_dir, "数据目录", places.folder_security); !ok)
        return refused(ok.error());
    if (auto made = places.ensure_log_dir(data_dir); !made) return refused(made.error());
    auto logs = zorl::base::open_child(data->get(), L"logs", {.access = held_folder_access});
    if (!logs) return refused(fmt::format("打开日志目录失败：{}", logs.error().describe()));
    if (auto ok =
            check_held_folder(logs->get(), data_dir / L"logs", "日志目录", places.folder_security);
        !ok)
        return refused(ok.error());
    auto file = zorl::base::open_child(logs->get(), L"install.log",
                                       {.access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                        .disposition = zorl::base::Disposition::open_always,
                                        .kind = zorl::base::EntryKind::file});
    if (!file)
        return std::unexpected(MainLogRefusal{
            fmt::format("打开 install.log 失败：{}", file.error().describe()), true});
    if (auto unfit = unfit_log_file(file->get(), "install.log")) return refused(*unfit);
    return std::move(*file);
}

void to_standard_error(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A log file of this run directly in ProgramData, where every user may create files and may
// put one in place under a name that can be foreseen: always a file that this call creates
// (CREATE_NEW, and a link at the name is never followed), for the administrators only, named
// `stem`.log or, when that name is taken, `stem`-<8 random hexadecimal digits>.log.
struct NewLog {
    FileHandle file;
    std::filesystem::path path;
};

std::optional<NewLog> create_new_log(const std::filesystem::path& folder, std::string_view stem) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(admins_only_file_sddl,
                                                                SDDL_REVISION_1, &sd, nullptr))
        return std::nullopt;
    const zorl_service::acl::Descriptor owned(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = attempt == 0
                                     ? fmt::format("{}.log", stem)
                                     : fmt::format("{}-{}.log", stem, zorl::base::hex::random(8));
        auto path = folder / zorl::base::path_from_utf8(name);
        FileHandle made = open_append(path, CREATE_NEW, &sa, DELETE);
        if (made) return NewLog{std::move(made), std::move(path)};
        const DWORD err = ::GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return std::nullopt;
    }
    return std::nullopt;
}

// Appends what the file at `from` holds now to `to`.
bool append_file(const std::filesystem::path& from, HANDLE to) {
    FileHandle in(::CreateFileW(from.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!in || !::GetFileSizeEx(in.get(), &size)) return false;
    const auto want = static_cast<std::uint64_t>(size.QuadPart);
    const auto copied = zorl::base::copy_bytes(in.get(), to, want);
    return copied && *copied == want;
}

// The logs folder of a data folder that is held and has passed its check, readable by users.
std::expected<void, std::string> make_logs_folder(const std::filesystem::path& data_dir) {
    return zorl_service::acl::create_protected_dir(data_dir / L"logs", "日志目录",
                                                   zorl_service::acl::readable_by_users);
}

std::string two(int v) { return fmt::format("{:02}", v); }

}  // namespace

bool is_elevated() {
    zorl::base::Handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation,
                                 &size) &&
           elevation.TokenIsElevated != 0;
}

InstallLogPlaces system_log_places() {
    InstallLogPlaces places;
    places.elevated = is_elevated();
    if (auto known = zorl::base::known_folders::program_data()) places.program_data = *known;
    wchar_t temp[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, temp);
    places.temp_dir = std::filesystem::path(std::wstring(temp, n > 0 && n <= MAX_PATH + 1 ? n : 0));
    places.ensure_log_dir = make_logs_folder;
    return places;
}

struct InstallLog::Impl {
    InstallLogPlaces places;
    mutable std::mutex path_lock;
    std::filesystem::path path;
    std::mutex file_lock;
    FileHandle file;
};

InstallLog::InstallLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstallLog::InstallLog(InstallLog&&) noexcept = default;
InstallLog& InstallLog::operator=(InstallLog&&) noexcept = default;
InstallLog::~InstallLog() = default;

InstallLog InstallLog::open(InstallLogPlaces places) {
    auto impl = std::make_unique<Impl>();
    if (!places.ensure_log_dir) places.ensure_log_dir = make_logs_folder;
    if (!places.clock) places.clock = zorl::base::system_now;
    const auto temp_file = places.temp_dir / L"zorl-cli-install.log";

    std::optional<std::filesystem::path> chosen;
    FileHandle file;
    std::optional<std::string> refused;  // why an elevated run does not log in the data folder
    if (places.elevated && places.program_data) {
        const auto data_dir = *places.program_data / L"zorl-cli";
        auto main = open_main_log(data_dir, places);
        if (main) {
            chosen = data_dir / L"logs" / L"install.log";
            file = std::move(*main);
        } else if (main.error().open_failed) {
            // The folders are fit, only the file would not open: the temporary folder's file.
            refused = main.error().reason;
            chosen = data_dir / L"logs" / L"install.log";
        } else {
            refused = main.error().reason;
            const auto shared = *places.program_data / L"ZorlCli-install.log";
            if (!is_reparse_point(shared)) {
                chosen = shared;
                if (auto made = create_new_log(*places.program_data, "ZorlCli-install")) {
                    chosen = std::move(made->path);
                    file = std::move(made->file);
                }
            }
        }
    }
    if (!chosen) {
        chosen = temp_file;
        file = open_append(temp_file);
    }
    if (!file && *chosen != temp_file) {
        if (FileHandle t = open_append(temp_file)) {
            file = std::move(t);
            chosen = temp_file;
        }
    }
    impl->path = *chosen;
    impl->file = std::move(file);
    impl->places = std::move(places);
    InstallLog log(std::move(impl));
    if (refused) {
        const std::string where = zorl::base::path_to_utf8(log.path());
        const auto& notice = log.impl_->places.notice;
        (notice ? notice : to_standard_error)(
            fmt::format("数据目录里的安装日志不可用（{}），改写到 {}\n", *refused, where));
        log.line("log-fallback", fmt::format("path={} reason={}", where, *refused));
    }
    return log;
}

void InstallLog::line(std::string_view key, std::string_view value) {
    std::lock_guard lock(impl_->file_lock);
    if (!impl_->file) return;
    const std::string text =
        fmt::format("{} {} {}\n", zorl::base::local_time(impl_->places.clock()).text(), key, value);
    (void)zorl::base::write_all(impl_->file.get(), text);
}

std::filesystem::path InstallLog::path() const {
    std::lock_guard lock(impl_->path_lock);
    return impl_->path;
}

std::optional<std::filesystem::path> InstallLog::copy_out() {
    if (!impl_->places.program_data) return std::nullopt;
    const auto t = zorl::base::local_time(impl_->places.clock());
    const auto stem =
        fmt::format("ZorlCli-uninstall-{:04}{}{}-{}{}{}", static_cast<int>(t.date.year()),
                    two(static_cast<int>(static_cast<unsigned>(t.date.month()))),
                    two(static_cast<int>(static_cast<unsigned>(t.date.day()))), two(t.hour),
                    two(t.minute), two(t.second));
    std::lock_guard file_lock(impl_->file_lock);
    std::lock_guard path_lock(impl_->path_lock);
    // Its name can be foreseen and any user may create files there first: made new, like the
    // shared log beside it.
    auto copy = create_new_log(*impl_->places.program_data, stem);
    if (!copy) return std::nullopt;
    if (!append_file(impl_->path, copy->file.get())) {
        (void)zorl::base::delete_by_handle(copy->file.get());
        return std::nullopt;
    }
    impl_->path = copy->path;
    impl_->file = std::move(copy->file);
    return std::move(copy->path);
}

std::optional<std::string> log_file_refusal(const zorl::base::EntryInfo& file, std::uint32_t links,
                                            std::string_view name) {
    if (file.reparse_point()) return fmt::format("{} 是 reparse point，拒绝使用", name);
    if (links > 1) return fmt::format("{} 有多个硬链接，拒绝写入", name);
    return std::nullopt;
}

}  // namespace zorl_cli::install
