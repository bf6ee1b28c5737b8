// The job object that ties child processes to this process: when it ends, whether it
// exits or crashes, the system kills every process in the job.
#pragma once

#include <cstdint>
#include <expected>

#include "base/win.hpp"

namespace zorl_tun::job {

// Puts the process `pid` into this process's one job (created on first use with the
// kill-on-job-close limit, and kept open until this process ends). Safe from any thread.
std::expected<void, zorl::base::Win32Error> assign(std::uint32_t pid);

}  // namespace zorl_tun::job
