// Who may talk to the service over its pipe: a process in the console user's session whose
// executable has the digest that installation pinned. A passed check is remembered for the
// same process, so a running client is hashed once.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/win.hpp"

namespace zorl_service::peer {

// The label of the check that passed.
inline constexpr std::string_view hash_pin_label = "<hash-pin>";

// An accepted client. `process` (PROCESS_QUERY_LIMITED_INFORMATION and SYNCHRONIZE) is
// closed by the pipe server when the connection ends, or handed to the client watch.
struct PeerInfo {
    std::string image_path;
    std::string label;
    std::uint32_t pid = 0;
    zorl::base::Handle process;
};

// A refused client; text() is what the pipe server logs after "拒绝客户端：".
struct PeerError {
    enum class Kind {
        pid_unavailable,
        session_unavailable,
        wrong_session,
        open_failed,
        image_path_unavailable,
        not_allowed,
    };
    Kind kind = Kind::not_allowed;
    std::uint32_t pid = 0;
    std::uint32_t code = 0;             // Win32 code
    std::uint32_t session = 0;          // the client's session (wrong_session)
    std::uint32_t console_session = 0;  // the console's session (wrong_session)
    std::string image_path;             // not_allowed
    std::string reason;                 // not_allowed

    std::string text() const;
};

inline constexpr std::string_view not_pinned = "客户端哈希未钉住（请重新安装服务）";
inline constexpr std::string_view unreadable_image = "读取客户端镜像失败，无法校验哈希";
inline constexpr std::string_view digest_mismatch = "客户端哈希与安装时钉住的值不符";

// The remembered passed checks: at most 16, all dropped when a 17th is added.
class CheckCache {
  public:
    static constexpr std::size_t capacity = 16;
    struct Entry {
        std::string image_path;
        std::string pin;
        std::uint64_t creation = 0;
        std::uint32_t pid = 0;
        bool operator==(const Entry&) const = default;
    };
    bool contains(const Entry& entry) const;
    void add(Entry entry);
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The process-wide cache of verify_client.
CheckCache& process_cache();

// The largest client image the check reads.
inline constexpr std::uint64_t max_image_bytes = 256ull * 1024 * 1024;

// The kind of drive of a volume root such as "C:\" (GetDriveTypeW's answer).
using DriveTypeOf = std::function<unsigned(const std::wstring& root)>;

// Opens a client's image for reading (invalid on failure); runs as the client's user.
using ImageOpener = std::function<zorl::base::FileHandle(const std::wstring& path)>;

// Whether an open file lies on a volume of another machine.
using RemoteTest = std::function<bool(HANDLE file)>;

// What the check may read of a client's image. The service runs as LocalSystem: opening a
// path on a share would authenticate to a host of the client's choosing as the machine and
// let a slow share hold up every request. So only paths on local fixed drives are opened;
// the open runs as the client's own user (links on the way may still lead to a share, where
// the user then logs on as themselves), a file that turns out to be on a remote volume is
// not read, at most `max_bytes` are read, and only until `deadline`: the open and the read
// run on a worker of the task pool, which the check leaves behind at the deadline.
struct ImageLimits {
    DriveTypeOf drive_type;  // empty: GetDriveTypeW
    std::uint64_t max_bytes = max_image_bytes;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    ImageOpener open;      // empty: CreateFileW, shared for everything
    RemoteTest on_remote;  // empty: on_remote_volume
};

// At most this many reads left behind at their deadline may still run; while they do,
// further clients are refused unread, so that a stalling path cannot use up the pool that
// the kernel's log pumps run on.
inline constexpr int max_left_reads = 2;

// How many reads left behind at their deadline still run.
int left_reads();

// Whether `file` lies on another machine: the redirector answers FileRemoteProtocolInfo for
// it, or its volume's device is a network file system or a remote device. A volume whose
// device cannot be read counts as remote.
bool on_remote_volume(HANDLE file);

// The volume root ("X:\") of a drive-letter path, also behind "\\?\"; none for UNC
// paths, "\\?\UNC\", device and volume paths and relative paths.
std::optional<std::wstring> drive_root(std::wstring_view path);

// Whether `path` lies on a drive whose root `drive_type` calls DRIVE_FIXED.
bool on_local_fixed_drive(std::wstring_view path, const DriveTypeOf& drive_type = {});

// The active console session (WTSGetActiveConsoleSessionId; 0xFFFFFFFF when none).
std::uint32_t console_session();

// The check of the process at the other end of the connected pipe `pipe`, against the pin
// in `data_dir`; reading its image ends at `deadline`.
std::expected<PeerInfo, PeerError> verify_client(
    HANDLE pipe, const std::filesystem::path& data_dir,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The same check for the process `pid`, with the console session given. An image that is
// not on a local fixed drive or on a remote volume, cannot be opened as the client's user,
// is larger than the limit or is not read by the deadline is refused as unreadable
// ("读取客户端镜像失败，无法校验哈希").
std::expected<PeerInfo, PeerError> verify_process(std::uint32_t pid,
                                                  const std::filesystem::path& data_dir,
                                                  std::uint32_t console, CheckCache& cache,
                                                  const ImageLimits& limits = {});

}  // namespace zorl_service::peer
