// Processes: starting a child with only the handles it needs, a child that owns its process
// and thread handles, and the identity checks that make it safe to end a process recorded
// by an earlier run.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/job.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"

namespace zorl::base::process {

// No limit on a wait.
inline constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

// How an end_process call found the process.
enum class Ending {
    exited,      // it ended on its own within the grace period (or had ended before)
    terminated,  // it was terminated; the wait for its end ran (to its end or to the limit)
};

// Ends the open process `process` (SYNCHRONIZE | PROCESS_TERMINATE access): gives it `grace`
// to end on its own, then terminates it and waits up to `limit` for its end. A process that
// ends meanwhile is fine: terminating an ended process fails harmlessly.
Ending end_process(HANDLE process, std::chrono::milliseconds grace = std::chrono::milliseconds(0),
                   std::chrono::milliseconds limit = kForever);

// A child process this process started. It owns the child's process and thread handles;
// destroying it closes them and leaves the child running. A moved-from child owns nothing.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(Handle process, Handle thread, std::uint32_t pid)
        : process_(std::move(process)), thread_(std::move(thread)), pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept
        : process_(std::move(other.process_)),
          thread_(std::move(other.thread_)),
          pid_(std::exchange(other.pid_, 0)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            process_ = std::move(other.process_);
            thread_ = std::move(other.thread_);
            pid_ = std::exchange(other.pid_, 0);
        }
        return *this;
    }

    HANDLE handle() const { return process_.get(); }
    HANDLE thread() const { return thread_.get(); }
    std::uint32_t pid() const { return pid_; }
    // Whether this object owns a process.
    bool valid() const { return process_.valid(); }
    explicit operator bool() const { return valid(); }

    // True while the child runs (false when it has ended, its state cannot be read, or
    // there is none).
    bool running() const;
    // Waits up to `limit` for the child's end; true when it has ended.
    bool wait(std::chrono::milliseconds limit) const;
    // The exit code of an ended child; none while it runs or when it cannot be read.
    std::optional<std::uint32_t> exit_code() const;

    // Ends the child (see end_process). The handles stay open.
    Ending end(std::chrono::milliseconds grace = std::chrono::milliseconds(0),
               std::chrono::milliseconds limit = kForever) const;

    // Puts the child into `job`, so that it ends when the job closes.
    std::expected<void, Win32Error> join(const job::Job& job) const;

    // Closes the thread handle (the child keeps running).
    void close_thread() { thread_.reset(); }
    // Closes both handles without ending the child.
    void reset() {
        process_.reset();
        thread_.reset();
        pid_ = 0;
    }

  private:
    Handle process_;
    Handle thread_;
    std::uint32_t pid_ = 0;
};

// The standard handles a child starts with; a null one is left unset.
struct StdHandles {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

// Starts the program at the full path `application` (never searched for) with
// `command_line` (which names the program first) and the creation `flags`. Of this process's
// handles the child inherits only its standard handles `std_handles` (the non-null ones,
// which must be inheritable and stay open until this returns). The child works in
// `working_dir` when one is given, else in this process's current folder.
std::expected<ChildProcess, Win32Error> start(
    const std::wstring& application, std::wstring command_line, DWORD flags, StdHandles std_handles,
    const std::optional<std::wstring>& working_dir = std::nullopt);

// An anonymous pipe for one output stream of a child: only the write end is inheritable
// (hand it to start, then close it here so that the read ends when the child's output does).
struct OutputPipe {
    Handle read;
    Handle write;
};
std::expected<OutputPipe, Win32Error> output_pipe();

// The null device ("NUL") opened with `access` by an inheritable handle, for the standard
// streams of a child that gets none of ours; an invalid handle on failure (see
// Win32Error::last()).
FileHandle open_null_device(DWORD access);

// One argument quoted for a Windows command line (the rules of the C runtime's parser).
std::wstring quote_argument(std::wstring_view arg);

// What identifies a running program beyond its (reusable) process id.
struct ProcessIdentity {
    std::uint64_t creation_time = 0;  // 100-ns intervals since 1601-01-01 (GetProcessTimes)
    std::string image_path;           // full executable path in Win32 form
    bool operator==(const ProcessIdentity&) const = default;
};

// A process as its starter recorded it.
struct ProcessRecord {
    std::uint32_t pid = 0;
    std::uint64_t creation_time = 0;
    std::string image_path;
};

struct KillOutcome {
    enum class Kind {
        gone,      // the process had already ended
        not_ours,  // the id names another program now (or its identity cannot be read): left alone
        killed,    // terminated; the wait for its end ran (to its end or to the limit)
        failed,    // it lives but could not be terminated
    };
    Kind kind = Kind::gone;
    std::uint32_t error = 0;  // the Win32 code, for failed

    static KillOutcome gone() { return {Kind::gone, 0}; }
    static KillOutcome not_ours() { return {Kind::not_ours, 0}; }
    static KillOutcome killed() { return {Kind::killed, 0}; }
    static KillOutcome failed(std::uint32_t code) { return {Kind::failed, code}; }
    bool operator==(const KillOutcome&) const = default;
};

// The identity of an open process (needs PROCESS_QUERY_LIMITED_INFORMATION access).
std::optional<ProcessIdentity> identity(HANDLE process);

// One process as a snapshot of the running processes lists it.
struct Listed {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;  // the id its parent had when it started (it may be reused since)
    std::wstring image;        // the executable's file name, such as L"sing-box.exe"
};

// The processes running at this moment (a CreateToolhelp32Snapshot), or the snapshot's error.
std::expected<std::vector<Listed>, Win32Error> running();

// The creation time of the process `pid`, or nothing when it cannot be opened or read. A
// process that has ended while its object is still open keeps its creation time; whether
// it still runs is for the caller to ask (is_alive).
std::optional<std::uint64_t> open(std::uint32_t pid);

// True when the recorded process still runs and is still the recorded program
// (same creation time, same executable after path::canonical_eq).
bool is_alive(const ProcessRecord& record);

// Ends the recorded process if it still runs and is still the recorded program; never
// touches another. Returns after the process has ended or `wait` has passed.
KillOutcome terminate(const ProcessRecord& record, std::chrono::milliseconds wait);

}  // namespace zorl::base::process
