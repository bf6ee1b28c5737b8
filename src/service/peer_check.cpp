#include "src/service/peer_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/task.hpp"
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

namespace {

std::atomic<int>& left_count() {
    static std::atomic<int> count{0};
    return count;
}

// An impersonation token of the client process's own user, or none.
zorl::base::Handle client_token(HANDLE process) {
    HANDLE primary = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &primary)) return {};
    const zorl::base::Handle owned(primary);
    HANDLE impersonation = nullptr;
    if (!::DuplicateTokenEx(owned.get(), TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr,
                            SecurityImpersonation, TokenImpersonation, &impersonation))
        return {};
    return zorl::base::Handle(impersonation);
}

// The calling thread acts as the token's user for the life of the object. A thread that
// could not be given back its own identity must not run on: the process ends.
class Impersonation {
  public:
    explicit Impersonation(HANDLE token) : active_(::ImpersonateLoggedOnUser(token) != FALSE) {}
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    ~Impersonation() {
        if (active_ && !::RevertToSelf()) std::abort();
    }
    explicit operator bool() const { return active_; }

  private:
    bool active_;
};

zorl::base::FileHandle open_for_reading(const std::wstring& path) {
    return zorl::base::FileHandle(::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

struct ImageRead {
    zorl::base::Handle token;  // the client's, impersonated for the open
    std::wstring path;
    ImageLimits limits;
};

// The digest of the image: opened as the client's user, refused on a remote volume, read
// within the limits.
std::optional<std::string> digest_of(const ImageRead& read) {
    zorl::base::FileHandle file;
    {
        const Impersonation as_client(read.token.get());
        if (!as_client) return std::nullopt;
        file = read.limits.open ? read.limits.open(read.path) : open_for_reading(read.path);
    }
    if (!file) return std::nullopt;
    if (read.limits.on_remote ? read.limits.on_remote(file.get()) : on_remote_volume(file.get()))
        return std::nullopt;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) &&
        static_cast<std::uint64_t>(size.QuadPart) > read.limits.max_bytes)
        return std::nullopt;
    auto digest =
        sha256_from(file.get(), 65536, DigestBounds{read.limits.max_bytes, read.limits.deadline});
    if (!digest) return std::nullopt;
    return std::move(*digest);
}

// One read on a worker of the pool, shared by the worker and the check that waits for it.
struct PendingRead {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool left = false;          // the check stopped waiting at its deadline
    zorl::base::Handle worker;  // the worker's thread while it reads (THREAD_TERMINATE)
    std::optional<std::string> digest;
};

// The read on a worker, waited for until the deadline. A read still running then is left
// behind: its synchronous I/O is cancelled, and it ends by itself, on its own handles.
std::optional<std::string> read_within_deadline(ImageRead read) {
    if (left_count().load() >= max_left_reads) return std::nullopt;
    const auto deadline = read.limits.deadline;
    auto pending = std::make_shared<PendingRead>();
    zorl::base::default_pool().post([pending, read = std::move(read)]() mutable {
        {
            const std::scoped_lock lock(pending->mutex);
            if (pending->left) {
                left_count().fetch_sub(1);
                pending->done = true;
                return;
            }
            pending->worker =
                zorl::base::Handle(::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId()));
        }
        std::optional<std::string> digest;
        try {
            digest = digest_of(read);
        } catch (...) {
            digest.reset();
        }
        const std::scoped_lock lock(pending->mutex);
        // From here on no cancellation reaches this thread's later work.
        pending->worker.reset();
        pending->done = true;
        pending->digest = std::move(digest);
        if (pending->left) left_count().fetch_sub(1);
        pending->ended.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    const auto ended = [&] { return pending->done; };
    if (deadline == std::chrono::steady_clock::time_point::max())
        pending->ended.wait(lock, ended);
    else if (!pending->ended.wait_until(lock, deadline, ended)) {
        pending->left = true;
        left_count().fetch_add(1);
        if (pending->worker) ::CancelSynchronousIo(pending->worker.get());
        return std::nullopt;
    }
    return std::move(pending->digest);
}

}  // namespace

int left_reads() { return left_count().load(); }

bool on_remote_volume(HANDLE file) {
    FILE_REMOTE_PROTOCOL_INFO protocol{};
    if (::GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &protocol, sizeof protocol))
        return true;
    // Not every system answers FileRemoteProtocolInfo (wine does not): the volume's device
    // tells as well.
    struct DeviceInfo {
        ULONG type;
        ULONG characteristics;
    };
    struct StatusBlock {
        void* status;
        ULONG_PTR information;
    };
    using Query = LONG(WINAPI*)(HANDLE, StatusBlock*, void*, ULONG, int);
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryVolumeInformationFile")));
    constexpr int file_fs_device_information = 4;
    constexpr ULONG network_file_system = 0x14;  // FILE_DEVICE_NETWORK_FILE_SYSTEM
    constexpr ULONG remote_device = 0x10;        // FILE_REMOTE_DEVICE
    DeviceInfo device{};
    StatusBlock io{};
    if (query == nullptr ||
        query(file, &io, &device, sizeof device, file_fs_device_information) < 0)
        return true;
    return device.type == network_file_system || (device.characteristics & remote_device) != 0;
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
    auto token = client_token(process.get());
    if (!token) return refuse(unreadable_image);
    const auto digest = read_within_deadline({std::move(token), std::wstring(wide_image), limits});
    if (!digest) return refuse(unreadable_image);
    if (*digest != *pin) return refuse(digest_mismatch);
    if (creation) cache.add({image, *pin, *creation, pid});
    return accept();
}

}  // namespace zorl_service::peer
