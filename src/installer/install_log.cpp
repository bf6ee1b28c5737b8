#include "src/installer/install_log.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <cstdint>
#include <mutex>

#include "base/file.hpp"
#include "base/win_error.hpp"
#include "base/known_folders.hpp"
#include "base/win.hpp"

namespace zorl_cli::install {
namespace {

using zorl::base::FileHandle;

// Owner Administrators; SYSTEM and Administrators only, nothing inherited.
constexpr wchar_t admins_only_file_sddl[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

bool is_reparse_point(const std::filesystem::path& p) {
    const DWORD a = ::GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool is_plain_folder(const std::filesystem::path& p) {
    const DWORD a = ::GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
           !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

FileHandle open_append(const std::filesystem::path& p, DWORD disposition = OPEN_ALWAYS,
                       SECURITY_ATTRIBUTES* security = nullptr) {
    return FileHandle(::CreateFileW(p.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    security, disposition,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

}  // namespace

bool file_owned_by_admins(const std::filesystem::path& p) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool admitted = false;
    for (const wchar_t* sid_text : {L"S-1-5-18", L"S-1-5-32-544"}) {
        PSID sid = nullptr;
        if (owner && ::ConvertStringSidToSidW(sid_text, &sid)) {
            admitted = admitted || ::EqualSid(owner, sid);
            ::LocalFree(sid);
        }
    }
    ::LocalFree(sd);
    return admitted;
}

namespace {

// A file directly in ProgramData, where every user may create files: created new for
// administrators only, or an existing file that SYSTEM or the Administrators own. Anything
// else is refused. `created` tells which of the two it was.
FileHandle open_shared_fallback(
    const std::filesystem::path& p,
    const std::function<bool(const std::filesystem::path&)>& owned_by_admins,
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
    if (!owned_by_admins(p)) return {};
    return open_append(p, OPEN_EXISTING);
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
    if (places.elevated && places.program_data) {
        const auto data_dir = *places.program_data / L"zorl-cli";
        const auto logs = data_dir / L"logs";
        const auto main_log = logs / L"install.log";
        if (places.ensure_log_dir(data_dir) && is_plain_folder(data_dir) && is_plain_folder(logs) &&
            !is_reparse_point(main_log)) {
            chosen = main_log;
            file = open_append(main_log);
        } else {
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
    return InstallLog(std::move(impl));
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
