#include "src/service/peer_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/file.hpp"
#include "base/process.hpp"
#include "src/service/client_pin.hpp"
#include "src/service/file_digest.hpp"
#include "src/service/paths.hpp"

namespace zorl_service::peer {

std::string PeerError::text() const {
    switch (kind) {
        case Kind::pid_unavailable:
            return fmt::format("取客户端 pid 失败（Win32 {}）", code);
        case Kind::session_unavailable:
            return fmt::format("取客户端进程 {} 的会话 id 失败（Win32 {}）", pid, code);
        case Kind::wrong_session:
            return fmt::format("客户端进程 {} 在会话 {}，不是当前控制台会话 {}", pid, session,
                               console_session);
        case Kind::open_failed:
            return fmt::format("打开客户端进程 {} 失败（Win32 {}）", pid, code);
        case Kind::image_path_unavailable:
            return fmt::format("读取客户端进程 {} 镜像路径失败（Win32 {}）", pid, code);
        case Kind::not_allowed:
            break;
    }
    return fmt::format("客户端不被允许：{}：{}", image_path, reason);
}

bool CheckCache::contains(const Entry& entry) const {
    const std::scoped_lock lock(mutex_);
    return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
}

void CheckCache::add(Entry entry) {
    const std::scoped_lock lock(mutex_);
    if (entries_.size() >= capacity) entries_.clear();
    entries_.push_back(std::move(entry));
}

std::size_t CheckCache::size() const {
    const std::scoped_lock lock(mutex_);
    return entries_.size();
}

CheckCache& process_cache() {
    static CheckCache cache;
    return cache;
}

std::uint32_t console_session() { return ::WTSGetActiveConsoleSessionId(); }

std::optional<std::wstring> drive_root(std::wstring_view path) {
    constexpr std::wstring_view verbatim = L"\\\\?\\";
    if (path.starts_with(verbatim)) path.remove_prefix(verbatim.size());
    const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (path.size() < 3 || path[1] != L':' || !separator(path[2])) return std::nullopt;
    const wchar_t letter = path[0];
    if (!((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z')))
        return std::nullopt;
    return std::wstring{letter, L':', L'\\'};
}

bool on_local_fixed_drive(std::wstring_view path, const DriveTypeOf& drive_type) {
    const auto root = drive_root(path);
    if (!root) return false;
    const unsigned type = drive_type ? drive_type(*root) : ::GetDriveTypeW(root->c_str());
    return type == DRIVE_FIXED;
}

std::expected<PeerInfo, PeerError> verify_client(HANDLE pipe, const std::filesystem::path& data_dir,
                                                 std::chrono::steady_clock::time_point deadline) {
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(pipe, &pid)) {
        PeerError e;
        e.kind = PeerError::Kind::pid_unavailable;
        e.code = ::GetLastError();
        return std::unexpected(std::move(e));
    }
    ImageLimits limits;
    limits.deadline = deadline;
    return verify_process(pid, data_dir, console_session(), process_cache(), limits);
}

// The client is checked by the digest of the file at its image path. That proves which
// program was started, not what the process does now; what the privileged side accepts
// from any client is decided by the configuration validation of each start, which is the
// real gate.
std::expected<PeerInfo, PeerError> verify_process(std::uint32_t pid,
                                                  const std::filesystem::path& data_dir,
                                                  std::uint32_t console, CheckCache& cache,
                                                  const ImageLimits& limits) {
    PeerError e;
    e.pid = pid;
    DWORD session = 0;
    if (!::ProcessIdToSessionId(pid, &session)) {
        e.kind = PeerError::Kind::session_unavailable;
        e.code = ::GetLastError();
        return std::unexpected(std::move(e));
    }
    if (session != console) {
        e.kind = PeerError::Kind::wrong_session;
        e.session = session;
        e.console_session = console;
        return std::unexpected(std::move(e));
    }
    // SYNCHRONIZE: a delivered start watches the client through this very handle, never
    // through its process id again, which may name another process by then.
    zorl::base::Handle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (!process) {
        e.kind = PeerError::Kind::open_failed;
        e.code = ::GetLastError();
        return std::unexpected(std::move(e));
    }
    std::vector<wchar_t> buffer(32768);
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length)) {
        e.kind = PeerError::Kind::image_path_unavailable;
        e.code = ::GetLastError();
        return std::unexpected(std::move(e));
    }
    const std::size_t image_length = std::min<std::size_t>(length, buffer.size());
    std::wstring_view wide_image(buffer.data(), image_length);
    wide_image = wide_image.substr(0, wide_image.find(L'\0'));
    const std::string image = paths::from_wide(buffer.data(), image_length);
    const auto refuse = [&](std::string_view reason) {
        e.kind = PeerError::Kind::not_allowed;
        e.image_path = image;
        e.reason = std::string(reason);
        return std::unexpected(std::move(e));
    };

    const auto pin = zorl_cli::install::read_pin(data_dir);
    if (!pin) return refuse(not_pinned);

    std::optional<std::uint64_t> creation;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (::GetProcessTimes(process.get(), &created, &exited, &kernel, &user))
        creation =
            (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    const auto accept = [&] {
        return PeerInfo{image, std::string(hash_pin_label), pid, std::move(process)};
    };
    if (creation && cache.contains({image, *pin, *creation, pid})) return accept();

    if (!on_local_fixed_drive(wide_image, limits.drive_type)) return refuse(unreadable_image);
    const auto digest = sha256_file(std::filesystem::path(wide_image), 65536,
                                    DigestBounds{limits.max_bytes, limits.deadline});
    if (!digest) return refuse(unreadable_image);
    if (*digest != *pin) return refuse(digest_mismatch);
    if (creation) cache.add({image, *pin, *creation, pid});
    return accept();
}

}  // namespace zorl_service::peer
