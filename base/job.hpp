// Job objects: a set of processes that the system kills together when the job's last handle
// closes, whether its owner exits or crashes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>

#include "base/win.hpp"
#include "base/win_error.hpp"

namespace zorl::base::job {

// A job object with the kill-on-job-close limit, owned: closing it (destroying the object)
// ends every process in it.
class Job {
  public:
    Job() = default;
    // A new job with the kill-on-job-close limit.
    static std::expected<Job, Win32Error> create();

    // Puts the open process `process` (PROCESS_SET_QUOTA | PROCESS_TERMINATE access) in the job.
    std::expected<void, Win32Error> add(HANDLE process) const;

    HANDLE get() const { return handle_.get(); }
    bool valid() const { return handle_.valid(); }
    explicit operator bool() const { return valid(); }
    // Closes the job now, ending its processes.
    void reset() { handle_.reset(); }

  private:
    explicit Job(Handle handle) : handle_(std::move(handle)) {}
    Handle handle_;
};

// Puts the process `pid` into this process's one job (created on first use with the
// kill-on-job-close limit, and kept open until this process ends). Safe from any thread.
std::expected<void, Win32Error> assign(std::uint32_t pid);

}  // namespace zorl::base::job
