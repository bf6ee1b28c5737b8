// The client's side of the helper pipe: one exchange per connection (open the pipe,
// check that the service the service manager reports as running serves it, write one
// request frame, read one reply frame, close).
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "zorl-tun/error.hpp"
#include "zorl-tun/protocol.hpp"

namespace zorl_tun::pipe_client {

// The failure of one exchange.
struct PipeError {
    enum class Kind {
        unavailable,      // the pipe is missing or cannot be opened; the service status unreadable
        peer_unverified,  // the pipe server is not the running service's process
        io,               // writing or reading failed other than by a time-out
        timeout,          // busy past the connect deadline, or the I/O limit ran out
        protocol,         // the request cannot be written or the reply is no envelope
    };
    Kind kind = Kind::io;
    std::string detail;

    // "Zorl 特权服务不可用", "服务没有正常启动", "连不上 Zorl 特权服务：{detail}",
    // "Zorl 特权服务没有在期限内回复：{detail}", "特权服务返回了无法识别的回复：{detail}".
    std::string text() const;
    bool operator==(const PipeError&) const = default;
};

// The TunClientError of a failed exchange: code, message and
// detail {"detail": text(), "local_code": code text}.
TunClientError to_client_error(const PipeError& error);

// The time limits of one exchange. Both I/O deadlines count from the same instant,
// just before the request is written, so the read limit includes the writing.
struct Limits {
    std::chrono::milliseconds write{5'000};
    std::chrono::milliseconds read_start{90'000};  // the whole reply to a start request
    std::chrono::milliseconds read_other{10'000};  // the whole reply to stop and status
    // The longest single wait for a busy or missing pipe.
    std::chrono::milliseconds wait_slice{200};
};

// The connect limit that every caller passes.
inline constexpr std::chrono::milliseconds connect_limit{5'000};

// The rights the client opens the pipe with: reading and writing its data, reading its
// attributes and waiting on it, which is all that the service's pipe grants the user at the
// console (the service grants this very value). Never GENERIC_WRITE: it holds FILE_APPEND_DATA,
// which on a pipe is the right to make an instance of it, and the open would be refused.
inline constexpr DWORD pipe_access =
    FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// The function through which every open of the pipe goes, with CreateFileW's signature. Each
// open asks it for pipe_access, no sharing, no security attributes, an existing pipe and
// FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION.
using CreateFileFunction = HANDLE(WINAPI*)(LPCWSTR path, DWORD access, DWORD share,
                                           LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                           DWORD flags, HANDLE template_file);

// For tests: puts `stand_in` in the place of CreateFileW for every open of the pipe from now on,
// those retried while it is busy or missing included (null: CreateFileW again), so that a test
// sees what each open really asks of the system. Returns the system's CreateFileW, to which a
// stand-in may pass the call on.
CreateFileFunction set_create_file(CreateFileFunction stand_in);

// One open exchange: the pipe, the event of its overlapped I/O and the two deadlines.
// Reads and writes move at most 64 KiB per call; a broken, disconnected or cancelled
// pipe reads and writes as 0 bytes. A deadline that runs out fails with timed_out,
// "整条请求超过 {limit} ms 未完成" (write) or "整条回复超过 {limit} ms 未完成" (read).
class PipeIo final : public ByteStream {
  public:
    using Clock = std::chrono::steady_clock;

    PipeIo(HANDLE pipe, HANDLE event, std::chrono::milliseconds write_limit,
           std::chrono::milliseconds read_limit);

    std::expected<std::size_t, IoError> read(std::span<char> buffer) override;
    std::expected<std::size_t, IoError> write(std::span<const char> data) override;

  private:
    std::expected<std::size_t, IoError> io(std::span<char> buffer, bool writing);

    HANDLE pipe_;
    HANDLE event_;
    std::chrono::milliseconds write_limit_;
    std::chrono::milliseconds read_limit_;
    Clock::time_point write_deadline_;
    Clock::time_point read_deadline_;
};

// One exchange over the pipe named by the installed identity, with the service named
// there as the only accepted server. Returns the decoded reply envelope.
std::expected<Response, PipeError> transact(const Request& request,
                                            std::chrono::milliseconds connect_limit,
                                            const Limits& limits = {});

}  // namespace zorl_tun::pipe_client
