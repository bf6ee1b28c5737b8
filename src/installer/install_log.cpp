#include "src/installer/install_log.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "base/dir_handle.hpp"
#include "base/file.hpp"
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
                       SECURITY_ATTRIBUTES* security = nullptr) {
    return FileHandle(::CreateFileW(
        p.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security, disposition,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Why a log file held open must not be written: it is a link, or it has further names (a hard
// link to a file elsewhere would carry the lines there). None when it is fit.
std::optional<std::string> unfit_log_file(HANDLE file, std::string_view name) {
    const auto info = zorl::base::entry_info(file);
    if (!info) return fmt::format("读取 {} 失败：{}", name, info.error().describe());
    if (info->reparse_point()) return fmt::format("{} 是 reparse point，拒绝使用", name);
    const auto links = zorl::base::link_count(file);
    if (!links) return fmt::format("读取 {} 失败：{}", name, links.error().describe());
    if (*links > 1) return fmt::format("{} 有多个硬链接，拒绝写入", name);
    return std::nullopt;
}

// Why logs\install.log of the data folder cannot be used; `opened` tells whether the folders
// passed and only the file could not be opened.
struct MainLogRefusal {
    std::string reason;
    bool open_failed = false;
};

// logs\install.log, reached through handles: the data folder opened without following a link
// and checked, "logs" opened and checked relative to it, the file opened relative to that.
std::expected<FileHandle, MainLogRefusal> open_main_log(const std::filesystem::path& data_dir,
                                                        const InstallLogPlaces& places) {
    const auto refused = [](std::string reason) {
        return std::unexpected(MainLogRefusal{std::move(reason)});
    };
    // A data folder that is there already is checked before anything is made in it.
    if (auto there = zorl::base::open_no_follow(data_dir, held_folder_access)) {
        if (auto ok = check_held_folder(there->get(), data_dir, "数据目录", places.folder_security);
            !ok)
            return refused(ok.error());
    }
    if (auto made = places.ensure_log_dir(data_dir); !made) return refused(made.error());
    auto data = zorl::base::open_no_follow(data_dir, held_folder_access);
    if (!data) return refused(fmt::format("打开数据目录失败：{}", data.error().describe()));
    if (auto ok = check_held_folder(data->get(), data_dir, "数据目录", places.folder_security); !ok)
        return refused(ok.error());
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

}  // namespace

bool file_owned_by_admins(HANDLE file, const std::filesystem::path&) {
    const auto descriptor = zorl::base::owner_and_dacl(file);
    if (!descriptor) return false;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    return ::GetSecurityDescriptorOwner(descriptor->get(), &owner, &defaulted) &&
           zorl_service::acl::is_admin_sid(owner);
}

namespace {

// A file directly in ProgramData, where every user may create files: created new for
// administrators only, or an existing file that SYSTEM or the Administrators own, that is no
// link and has no further name. Anything else is refused. `created` tells which it was.
FileHandle open_shared_fallback(
    const std::filesystem::path& p,
    const std::function<bool(HANDLE, const std::filesystem::path&)>& owned_by_admins,
    bool* created = nullptr) {
    if (created) *created = false;
    if (is_reparse_point(p)) return {};
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(admins_only_file_sddl,
                                                               SDDL_REVISION_1, &sd, nullptr)) {
        SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
        FileHandle made = open_append(p, CREATE_NEW, &sa);
        const DWORD err = ::GetLastError();
        ::LocalFree(sd);
        if (made) {
            if (created) *created = true;
            return made;
        }
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return {};
    }
    FileHandle existing = open_append(p, OPEN_EXISTING);
    if (!existing || unfit_log_file(existing.get(), "ZorlCli 日志") ||
        !owned_by_admins(existing.get(), p))
        return {};
    return existing;
}

// Appends what the file at `from` holds now to `to` (only that much: `to` may be the same file).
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

std::expected<void, std::string> plain_log_dir(const std::filesystem::path& data_dir) {
    if (auto made = zorl::base::create_folders(data_dir / L"logs"); !made)
        return std::unexpected(made.error().describe());
    return {};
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
    places.ensure_log_dir = plain_log_dir;
    places.owned_by_admins = file_owned_by_admins;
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
    if (!places.ensure_log_dir) places.ensure_log_dir = plain_log_dir;
    if (!places.owned_by_admins) places.owned_by_admins = file_owned_by_admins;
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
                file = open_shared_fallback(shared, places.owned_by_admins);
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
    const auto name =
        fmt::format("ZorlCli-uninstall-{:04}{}{}-{}{}{}.log", static_cast<int>(t.date.year()),
                    two(static_cast<int>(static_cast<unsigned>(t.date.month()))),
                    two(static_cast<int>(static_cast<unsigned>(t.date.day()))), two(t.hour),
                    two(t.minute), two(t.second));
    const auto copy = *impl_->places.program_data / zorl::base::path_from_utf8(name);
    std::lock_guard file_lock(impl_->file_lock);
    std::lock_guard path_lock(impl_->path_lock);
    // Its name can be foreseen and any user may create files there first: protected like the
    // shared log beside it.
    bool created = false;
    FileHandle file = open_shared_fallback(copy, impl_->places.owned_by_admins, &created);
    if (!file) return std::nullopt;
    if (!append_file(impl_->path, file.get())) {
        file.reset();
        if (created) ::DeleteFileW(copy.c_str());
        return std::nullopt;
    }
    impl_->path = copy;
    impl_->file = std::move(file);
    return copy;
}

}  // namespace zorl_cli::install
