#include "base/job.hpp"

#include <mutex>
#include <utility>

namespace zorl::base::job {

static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);

std::expected<Job, Win32Error> Job::create() {
    Handle created(::CreateJobObjectW(nullptr, nullptr));
    if (!created) return std::unexpected(Win32Error::last());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(created.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits)))
        return std::unexpected(Win32Error::last());
    return Job(std::move(created));
}

std::expected<void, Win32Error> Job::add(HANDLE process) const {
    if (!::AssignProcessToJobObject(handle_.get(), process))
        return std::unexpected(Win32Error::last());
    return {};
}

namespace {

// The job of this process, created once. Its handle is never closed: the system
// closes it when the process ends, and that kills every process in it.
std::expected<const Job*, Win32Error> process_job() {
    static std::mutex mutex;
    static Job* job = nullptr;
    std::lock_guard lock(mutex);
    if (job != nullptr) return job;
    auto created = Job::create();
    if (!created) return std::unexpected(created.error());
    job = new Job(std::move(*created));  // deliberately never destroyed
    return job;
}

}  // namespace

std::expected<void, Win32Error> assign(std::uint32_t pid) {
    const auto job = process_job();
    if (!job) return std::unexpected(job.error());
    Handle process(::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid));
    if (!process) return std::unexpected(Win32Error::last());
    return (*job)->add(process.get());
}

}  // namespace zorl::base::job
