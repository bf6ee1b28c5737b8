#include "zorl-tun/windows/job.hpp"

#include <mutex>

namespace zorl_tun::job {
namespace {

static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

using zorl::base::Handle;
using zorl::base::Win32Error;

// The job of this process, created once. Its handle is never closed: the system
// closes it when the process ends, and that kills every process in it.
std::expected<HANDLE, Win32Error> process_job() {
    static std::mutex mutex;
    static HANDLE job = nullptr;
    std::lock_guard lock(mutex);
    if (job != nullptr) return job;
    Handle created(::CreateJobObjectW(nullptr, nullptr));
    if (!created) return std::unexpected(Win32Error::last());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(created.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits)))
        return std::unexpected(Win32Error::last());
    job = created.release();
    return job;
}

}  // namespace

std::expected<void, Win32Error> assign(std::uint32_t pid) {
    const auto job = process_job();
    if (!job) return std::unexpected(job.error());
    Handle process(::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid));
    if (!process) return std::unexpected(Win32Error::last());
    if (!::AssignProcessToJobObject(*job, process.get()))
        return std::unexpected(Win32Error::last());
    return {};
}

}  // namespace zorl_tun::job
