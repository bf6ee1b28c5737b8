// The service's only door: its named pipe. One client at a time is checked, sends one
// request frame within 5 s, gets one reply frame (taken within 5 s) and is disconnected.
// A start whose reply is not delivered within 90 s of the request is rolled back; after a
// delivered start the client process is watched. The pipe's access list follows the user at
// the console: when another user logs on, it names them from then on.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "src/service/service_log.hpp"
#include "src/service/tun_server.hpp"
#include "zorl-tun/protocol.hpp"
#include "zorl-tun/windows/peer.hpp"

namespace zorl_service::pipe_server {

// Set by the service's control handler; the loop ends once it sees it.
std::atomic<bool>& stop_requested();
// The pipe while the loop runs (null otherwise); the control handler cancels its I/O.
std::atomic<HANDLE>& listening_pipe();

// The string SID of the user logged on at the console, or none.
using ConsoleUser = std::function<std::optional<std::wstring>()>;

struct Limits {
    std::chrono::milliseconds first_request{5'000};
    std::chrono::milliseconds flush{5'000};
    std::chrono::milliseconds delivery{90'000};
    std::chrono::milliseconds failed_wait_pause{200};
    // How often the console user is looked up again while the pipe is served.
    std::chrono::milliseconds console_check{1'000};
    ConsoleUser console_user;  // empty: the session's user through WTSQueryUserToken
};

// The user logged on at the console now, or none.
std::optional<std::wstring> console_user_sid();

// What the console user may do with the pipe: exactly what the client opens it with (read and
// write its data, read its attributes and wait on it). Nothing more: no
// FILE_CREATE_PIPE_INSTANCE (the bit of FILE_APPEND_DATA, which would let it serve the pipe's
// name itself), no WRITE_DAC, no WRITE_OWNER.
inline constexpr DWORD client_rights = zorl_tun::pipe_client::pipe_access;

// The pipe's descriptor: owned by LocalSystem (the Administrators when this process is not
// LocalSystem), full access for LocalSystem and the Administrators, `client_rights` for the
// console user `sid` (or INTERACTIVE when there is none).
std::wstring security_descriptor_text(const std::optional<std::wstring>& sid);

// The same for the console user of this moment, with `fallback` set when there is none.
std::wstring security_descriptor_text(bool* fallback);

// The synchronous pipe as a byte stream: at most 64 KiB per call. Reads treat a broken,
// disconnected or cancelled pipe as the end of the stream.
class PipeStream final : public zorl_tun::ByteStream {
  public:
    explicit PipeStream(HANDLE pipe) : pipe_(pipe) {}
    std::expected<std::size_t, zorl_tun::IoError> read(std::span<char> buffer) override;
    std::expected<std::size_t, zorl_tun::IoError> write(std::span<const char> data) override;

  private:
    HANDLE pipe_;
};

// Reads one request frame; a frame not complete within `limit` of `since` (the client's
// connect; the client check's time counts) fails with timed_out ("客户端 {} ms 内没有发送请求").
std::expected<std::string, zorl_tun::IoError> read_request(
    HANDLE pipe, std::chrono::milliseconds limit,
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());

// FlushFileBuffers, cut off after `limit`.
void flush_reply(HANDLE pipe, std::chrono::milliseconds limit);

// Serves `pipe_name` until a stop is requested (success) or the pipe cannot be set up (the
// error text).
std::expected<void, std::string> serve(svclog::ServiceLog& log,
                                       const std::shared_ptr<TunServer>& server,
                                       const std::string& pipe_name, Limits limits = {});

// The same for the identity's pipe.
std::expected<void, std::string> serve(svclog::ServiceLog& log,
                                       const std::shared_ptr<TunServer>& server);

}  // namespace zorl_service::pipe_server
